#!/bin/sh
# Runs the Python package's tests:
#   run.sh PYTHON PACKAGE_DIR TEST_DIR WALKER [TEST_FILE ...]
# Exit status 77 (a skip for ctest) when the interpreter has no pytest.
python=$1
package=$2
tests=$3
walker=$4
shift 4
if ! "$python" -c "import pytest" 2>/dev/null; then
  echo "SKIPPED: pytest is missing for $python (Debian: python3-pytest)"
  exit 77
fi
cd "$tests" || exit 1
PYTHONPATH=$package MOX_WALK=$walker exec "$python" -m pytest -q -p no:cacheprovider "$@"
