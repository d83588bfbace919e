#!/bin/sh
# Holds the shared library's interface against the baseline kept in abi/
# (one file per SONAME, written by abidw from the public header's types).
#
#   abi_check.sh LIBRARY SOURCE_DIR           check (a ctest test)
#   abi_check.sh --update LIBRARY SOURCE_DIR  refresh (make abi-baseline)
#
# An incompatible change (a call or table removed, a record's layout or a
# signature changed) fails both: it needs a new SONAME (MOX_SOVERSION in
# CMakeLists.txt), whose baseline is then written anew.  A compatible one
# (a call added) passes the check, which shows it, and may be recorded.
# Exit status 77 means skipped (abigail-tools not installed).
set -u
update=0
if [ "${1:-}" = "--update" ]; then
    update=1
    shift
fi
library=$1
source=$(cd "$2" && pwd) || exit 1 # abidw matches the header by its whole path

for tool in abidw abidiff readelf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool not found (Debian: abigail-tools, binutils)"
        exit 77
    fi
done

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -n "$soname" ] || { echo "FAIL: $library has no SONAME"; exit 1; }
baseline=$source/abi/$soname.abi

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-abi.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Only what the public header declares; nothing of the machine the dump
# was made on (paths, source lines), so that the file is the same anywhere.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
    --drop-private-types --header-file "$source/lib/mox.h" \
    --out-file "$work/current.abi" "$library" || { echo "FAIL: abidw $library"; exit 1; }

if [ ! -f "$baseline" ]; then
    if [ "$update" = 1 ]; then
        cp "$work/current.abi" "$baseline" && echo "written: $baseline (new SONAME $soname)"
        exit $?
    fi
    echo "FAIL: no baseline for $soname: run make abi-baseline and commit abi/$soname.abi"
    exit 1
fi

# abidiff's status is a bit field: 1 error, 2 usage, 4 a change, 8 an
# incompatible change (a symbol gone).  With the calls and tables added
# left out, any change that remains breaks callers built against the
# baseline: a layout or a signature changed, or a symbol removed.
compare() {
    abidiff --no-show-locs --suppressions "$source/abi/suppressions" "$@" \
        "$baseline" "$work/current.abi" >"$work/report" 2>&1
    status=$?
    if [ $((status & 3)) -ne 0 ]; then
        cat "$work/report"
        echo "FAIL: abidiff could not compare $baseline with $library"
        exit 1
    fi
}
compare --no-added-syms
if [ $((status & 12)) -ne 0 ]; then
    cat "$work/report"
    echo "FAIL: incompatible change of the interface of $soname."
    echo "Keep it compatible (add, never change or remove), or raise MOX_SOVERSION"
    echo "in CMakeLists.txt and run make abi-baseline in the same commit."
    exit 1
fi
if [ "$update" = 1 ]; then
    cp "$work/current.abi" "$baseline" && echo "written: $baseline"
    exit $?
fi
compare
if [ $((status & 4)) -ne 0 ]; then
    cat "$work/report"
    echo "compatible changes against $baseline (make abi-baseline records them)"
fi
echo "ABI of $soname: compatible with abi/$soname.abi"
