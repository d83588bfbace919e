#!/bin/sh
# The shared library exports exactly what mox.h declares with MOX_API: no
# internal call, no C++ library template, and nothing public missing.
#
# Arguments: LIBRARY MOX_H.  Exit status 77 means skipped.
set -u
library=$1 header=$2
command -v nm >/dev/null 2>&1 || { echo "SKIP: nm not found (Debian: binutils)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-exports.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The name before the first "(" of a call, or the last word of a table's
# declaration ("MOX_API extern const mox_content_table mox_encoding_table;").
sed -n 's/^MOX_API //p' "$header" |
    sed -e 's/(.*//' -e 's/\[\];*$//' -e 's/;$//' | awk '{ sub(/^\**/, "", $NF); print $NF }' |
    sort -u >"$work/declared"
# Defined symbols of the dynamic table, less the version node (type A).
nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' |
    sort -u >"$work/exported"

declared=$(wc -l <"$work/declared")
exported=$(wc -l <"$work/exported")
if ! cmp -s "$work/declared" "$work/exported"; then
    echo "exported but not declared with MOX_API (<), declared but not exported (>):"
    diff "$work/exported" "$work/declared"
    echo "FAIL: $library exports $exported symbols, mox.h declares $declared"
    exit 1
fi
[ "$declared" -gt 100 ] || { echo "FAIL: only $declared declarations read from $header"; exit 1; }
echo "$library exports the $exported calls and tables mox.h declares, nothing else"
