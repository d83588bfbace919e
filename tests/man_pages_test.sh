#!/bin/sh
# Every program has a manual page, and every page renders without a warning
# and has a NAME line that whatis can index.
#
# Arguments: DOCS_DIR PROGRAM...   Exit status 77 means skipped.
set -u
docs=$1
shift
status=0
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-man.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

for program in "$@"; do
    if [ ! -f "$docs/$program.1" ]; then
        echo "FAIL: program $program has no manual page $program.1"
        status=1
    fi
done
[ -f "$docs/mox.3" ] || { echo "FAIL: no library page mox.3"; status=1; }

if ! command -v man >/dev/null 2>&1; then
    echo "SKIP: man is not installed; the pages were not rendered"
    [ "$status" -eq 0 ] && exit 77
    exit "$status"
fi

pages=0
for page in "$docs"/*.[1-8]; do
    [ -f "$page" ] || continue
    pages=$((pages + 1))
    for width in 80 60; do
        if ! LC_ALL=C MANWIDTH=$width man --warnings -l "$page" >"$work/out" 2>"$work/err"; then
            echo "FAIL: $page does not render:"
            cat "$work/err"
            status=1
        elif [ -s "$work/err" ]; then
            echo "FAIL: $page renders with warnings at width $width:"
            cat "$work/err"
            status=1
        elif [ ! -s "$work/out" ]; then
            echo "FAIL: $page renders empty"
            status=1
        fi
    done
    if command -v lexgrog >/dev/null 2>&1 && ! lexgrog "$page" >/dev/null 2>&1; then
        echo "FAIL: $page has no NAME section that whatis can read"
        status=1
    fi
done
[ "$pages" -gt 0 ] || { echo "FAIL: no manual pages in $docs"; status=1; }
[ "$status" -eq 0 ] && echo "$pages manual pages render without warnings"
exit "$status"
