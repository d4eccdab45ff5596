#!/usr/bin/env bash
# Builds Debian's libsndfile, the version installed here, from its source
# package (Debian's patches applied) with the fuzz configuration's sanitizers
# and coverage, as a static library in PREFIX (PREFIX/lib/libsndfile.a and its
# pkg-config file). The fuzzers then reach into the CAF and Wave64 parsers the
# program hands files to, which the system's uninstrumented library hides.
# Built again only for another installed version or another recipe (this file).
#   fuzz/sndfile.sh PREFIX
# The source comes through apt from deb.debian.org with lists of its own under
# PREFIX: the system's sources and lists are not touched. Nothing that fails
# here is skipped: no download, no build.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
prefix="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$prefix.work"
version="$(dpkg-query -W -f='${Version}' "libsndfile1-dev:$(dpkg --print-architecture)" 2>/dev/null)" ||
  { echo "$0: libsndfile1-dev is not installed (tools/setup.sh)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "$0: dpkg-source is missing (tools/setup.sh dpkg-dev)" >&2; exit 1; }

# A build of the same version by the same recipe stands.
stamp="$version $(cat "$here/sndfile.sh" "$here/sndfile.ignorelist" | sha256sum | cut -c1-16)"
[ "$(cat "$prefix/stamp" 2>/dev/null)" != "$stamp" ] || exit 0
echo "== libsndfile $version from Debian's source, instrumented (in $prefix)"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache" "$work/apt/sources"
: >"$work/apt/sources/none.list"
cat >"$work/apt/sources/debian.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt=(apt-get -qq -o "Dir::Etc::sourcelist=$work/apt/sources/none.list" -o "Dir::Etc::sourceparts=$work/apt/sources"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")
# apt's unprivileged downloader cannot write into a folder of root's.
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
cd "$work"
if ! "${apt[@]}" update || ! "${apt[@]}" source --download-only "libsndfile1-dev=$version"; then
  echo "$0: could not download Debian's source of libsndfile $version from deb.debian.org" >&2
  echo "$0: (the fuzz smoke needs it; an older installed version: apt-get install --only-upgrade libsndfile1-dev)" >&2
  exit 1
fi
dpkg-source -x libsndfile_*.dsc source >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }

# The fuzz configuration's flags (fuzz/CMakeLists.txt), but for the shifts of
# the ALAC decoder (fuzz/sndfile.ignorelist): it sign-extends a sample by
# shifting it into the sign bit and back ((v << s) >> s, on every negative
# sample of a valid file), which C leaves undefined and both compilers define
# as intended, and ALAC frames carry no checksum, so a damaged one sets shifts
# of 32 bits and more and predictions beyond 32 bits, and decodes to noise
# whatever they give. What a file's
# header sets is checked before libsndfile sees it (its cookie, wav/soundInput.cpp);
# the memory of the decoder stays under AddressSanitizer. Only the library: no
# programs, no codecs of other libraries (FLAC, Vorbis, Opus, MPEG), which the
# program never has libsndfile read.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -fsanitize-ignorelist=$here/sndfile.ignorelist"
CC=clang-14 CFLAGS="$flags" cmake -S source -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF \
  -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -Wno-dev >build.log 2>&1 || { tail -n 20 build.log >&2; exit 1; }
cmake --build build -j"${JOBS:-2}" >>build.log 2>&1 || { tail -n 20 build.log >&2; exit 1; }
cmake --install build >>build.log 2>&1
echo "$stamp" >"$prefix/stamp"
# The source stays for the fuzzers' reports, which name its lines.
rm -rf "$work/apt" "$work/build"
