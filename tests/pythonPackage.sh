#!/usr/bin/env bash
# The Python package as a user installs it from the source tree, offline,
# with Debian's build tools: pip builds and installs the module for the
# interpreter that runs it, and python3 -m build (where present) makes a
# wheel of it. Usage: pythonPackage.sh SOURCE PYTHON
set -euo pipefail
source="$1" python="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QUILLON_PYTHON_BUILD="$work/build" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PYTHONDONTWRITEBYTECODE=1
# Away from any module a build left in the folder the test starts in.
source="$(cd "$source" && pwd)"
cd "$work"
"$python" -m pip install -q --no-build-isolation --no-deps --target "$work/site" "$source"
module=("$work"/site/quillon*.so)
[ -f "${module[0]}" ] || { echo "pip installed no module: $(ls "$work/site")" >&2; exit 1; }
PYTHONPATH="$work/site" "$python" - "$work/site" <<'CHECK'
import sys, numpy as np, quillon
assert quillon.__file__.startswith(sys.argv[1]), quillon.__file__
y = quillon.resample(np.zeros((96000, 2), np.float32), 96000)
assert y.shape == (44100, 2) and y.dtype == np.float32, (y.shape, y.dtype)
print("pip installed quillon", quillon.__version__, "for", sys.executable)
CHECK
if "$python" -c "import build" 2>/dev/null; then
  "$python" -m build --no-isolation --wheel --outdir "$work/dist" "$source" >/dev/null
  wheel=("$work"/dist/quillon-*.whl)
  # The listing is read whole: grep -q would stop reading it at the first
  # match, and the lister's broken pipe would fail the pipeline.
  listing="$("$python" -m zipfile -l "${wheel[0]}")"
  grep -q "quillon.cpython.*\.so" <<<"$listing" || { echo "no module in $wheel" >&2; exit 1; }
  echo "python3 -m build made $(basename "${wheel[0]}")"
else
  echo "no python3-build for $python: the wheel is not made"
fi
