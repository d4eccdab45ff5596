# `cpack -G DEB` in the build folder makes the Debian packages of a build, for
# /usr, split as Debian splits a library:
#   quillon            the two programs and their man pages
#   libquillon0.19     the shared library (its package name carries the SONAME)
#   libquillon-dev     the header, the static library, pkg-config and CMake files
#   python3-quillon    the Python module (when it is built)
# each with a -dbgsym package (.ddeb) holding the symbols that CPack strips from
# what it ships, and with its copyright file and changelog. dpkg-shlibdeps
# finds what each binary needs at run time.
set(QUILLON_LIBRARY_PACKAGE libquillon${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(QUILLON_MAINTAINER "Quillon developers <quillon@example.org>" CACHE STRING
    "Maintainer of the Debian packages, and the author of their changelog entry")
set(QUILLON_PACKAGE_COMPONENTS program library development)
if(QUILLON_PYTHON)
  list(APPEND QUILLON_PACKAGE_COMPONENTS python)
endif()
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quillon)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${QUILLON_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquillon-dev)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quillon)

# Every package's /usr/share/doc/<package>: the copyright file and the changelog
# Debian asks of a native package, compressed as Debian compresses it. They are
# the packages' alone (a plain `cmake --install` leaves them out).
string(TIMESTAMP QUILLON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT debian/changelog.gz COMMAND gzip -9n -c debian/changelog > debian/changelog.gz
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debianChangelog ALL DEPENDS debian/changelog.gz)
foreach(component IN LISTS QUILLON_PACKAGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR Quillon)
set(CPACK_PACKAGE_CONTACT "${QUILLON_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLON_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "exact linear-phase resampler of 48 to 384 kHz masters to 44.1 kHz
Quillon turns PCM WAV, AIFF and FLAC masters at 48 to 384 kHz into 44.1 kHz
files for CD mastering, through very long linear-phase filters in an exact
polyphase resampler whose delay is compensated: the output starts with the
input's first sample and has exactly the frames that belong to it.

The output is 16-bit (optionally with shaped TPDF dither), packed 24-bit,
32-bit integer, or 32 or 64-bit float, in a WAV, AIFF or FLAC file. The
package holds the program quillon and quillon-filters, which measures the
built-in filters.")

# The paragraph Debian's library packages share.
set(aboutLibrary "libquillon resamples planar double-precision streams at 44.1 to 384 kHz to
44.1, 48, 88.2, 96, 176.4 or 192 kHz through very long linear-phase filters
in an exact polyphase resampler whose delay is compensated, and meters their
peaks and loudness.
")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The shared library's folder is the system's: ld.so learns of it when the package comes and goes.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers)
# The shlibs file that lets dpkg-shlibdeps find this package for programs linked with the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "exact linear-phase audio resampling (shared library)
${aboutLibrary}
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static library needs FFTW and libbz2 at link time, and the CMake package finds them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${QUILLON_LIBRARY_PACKAGE} (= ${PROJECT_VERSION}), libfftw3-dev, libbz2-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "exact linear-phase audio resampling (development files)
${aboutLibrary}
This package holds the header, the static library, a pkg-config file and
the CMake package (find_package(Quillon)).")

if(QUILLON_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The module is built for one version of Python and one ABI of numpy: the
  # interpreter's own, and the ABI the installed numpy declares.
  math(EXPR nextMinor "${Python3_VERSION_MINOR} + 1")
  set(python "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${nextMinor})")
  if(EXISTS /usr/share/numpy3/versions)
    file(STRINGS /usr/share/numpy3/versions numpyAbi REGEX "^abi [0-9]+$")
    file(STRINGS /usr/share/numpy3/versions numpyApi REGEX "^api-min-version ")
    string(REPLACE "abi " "" numpyAbi "${numpyAbi}")
    string(REPLACE "api-min-version " "" numpyApi "${numpyApi}")
    string(APPEND python ", python3-numpy (>= ${numpyApi}), python3-numpy-abi${numpyAbi}")
  else()
    string(APPEND python ", python3-numpy")
  endif()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${python}")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "exact linear-phase audio resampling (Python module)
The module quillon resamples numpy arrays at 44.1 to 384 kHz to 44.1 to
192 kHz through very long linear-phase filters in an exact polyphase
resampler whose delay is compensated: quillon.resample(x, 96000) for a whole
signal, quillon.Resampler for streams.")
endif()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/mendPackages.cmake)
include(CPack)
