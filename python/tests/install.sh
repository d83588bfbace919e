#!/bin/sh
# Installs the package as a user would, offline, into a fresh virtual
# environment over Debian's Python packages, from a copy of the source tree,
# then walks a message with it from outside the tree:
#   install.sh PYTHON SOURCE_DIR
# Exit status 77 (a skip for ctest) when venv or ensurepip is missing.
set -eu
python=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-python-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! "$python" -c "import setuptools, wheel, pybind11" 2>/dev/null; then
  echo "SKIPPED: $python lacks setuptools, wheel or pybind11 (Debian: python3-setuptools python3-wheel python3-pybind11)"
  exit 77
fi
if ! "$python" -m venv --system-site-packages "$work/ENV" >"$work/venv.log" 2>&1; then
  cat "$work/venv.log"
  echo "SKIPPED: $python cannot create a virtual environment (Debian: python3-venv)"
  exit 77
fi
mkdir "$work/src"
cp -R "$source/lib" "$source/python" "$source/CMakeLists.txt" "$work/src/"
rm -rf "$work/src/python/build" "$work/src/python"/*.egg-info
cd "$work/src"
# Nothing may come from anywhere but this tree and the system's packages.
env -u PIP_FIND_LINKS PIP_CONFIG_FILE=/dev/null \
  "$work/ENV/bin/pip" install --no-build-isolation --no-index ./python >"$work/pip.log" 2>&1 || {
  cat "$work/pip.log"
  exit 1
}
cd "$work"
"$work/ENV/bin/python" - "$source/examples/sample.eml" <<'PY'
import os, sys
import mox
assert os.path.dirname(mox.__file__).startswith(sys.prefix), mox.__file__
here = os.path.dirname(mox.__file__)
assert {"py.typed", "__init__.pyi"} <= set(os.listdir(here)), os.listdir(here)
with mox.open(sys.argv[1]) as message:
    items = list(message.walk())
    assert items[0][0] == "header" and any(kind == "part_line" for kind, _ in items)
print("installed in %s: walked %d items" % (here, len(items)))
PY
