#!/bin/sh
# tests/abi_check.sh tells compatible from incompatible changes: a small
# stand-in library (two records, three calls) is recorded as a baseline,
# then each change of the table below is built and checked against it.
# The records' names are real ones, so the suppressions of abi/ apply as
# they do to libmox: mox_header is the library's to grow at its end,
# mox_date (filled in by callers' own variables) is not.
#
# Arguments: SOURCE_DIR CC.  Exit status 77 means skipped.
set -u
source=$1 cc=$2
for tool in abidw abidiff readelf; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool not found (Debian: abigail-tools)"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-abi-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/lib" "$work/src/abi"
cp "$source/tests/abi_check.sh" "$work/"
cp "$source/abi/suppressions" "$work/src/abi/"

# The stand-in, its parts switched by macros: HEADER_TAIL and HEADER_MIDDLE
# add a member to mox_header, DATE_TAIL one to mox_date, ADD_CALL a call,
# NO_COUNT removes one, WIDE_COUNT changes a parameter's type.
cat >"$work/src/lib/mox.h" <<'HEADER'
#include <stdint.h>
typedef struct mox_header {
    char *name;
#ifdef HEADER_MIDDLE
    int flags;
#endif
    char *value;
#ifdef HEADER_TAIL
    int flags;
#endif
} mox_header;
typedef struct mox_date {
    int year;
#ifdef DATE_TAIL
    int zone;
#endif
} mox_date;
mox_header *mox_header_parse(const char *line);
int mox_date_parse(const char *text, mox_date *date);
#ifndef NO_COUNT
#ifdef WIDE_COUNT
int mox_count(int64_t n);
#else
int mox_count(int n);
#endif
#endif
#ifdef ADD_CALL
int mox_added(void);
#endif
HEADER
cat >"$work/src/lib/mox.c" <<'SOURCE'
#include <stdlib.h>
#include "mox.h"
mox_header *mox_header_parse(const char *line) { (void)line; return calloc(1, sizeof(mox_header)); }
int mox_date_parse(const char *text, mox_date *date) { (void)text; date->year = 2000; return 1; }
#ifndef NO_COUNT
#ifdef WIDE_COUNT
int mox_count(int64_t n) { return (int)n; }
#else
int mox_count(int n) { return n; }
#endif
#endif
#ifdef ADD_CALL
int mox_added(void) { return 0; }
#endif
SOURCE

build() { # OUT [-DMACRO]
    out=$1
    shift
    "$cc" -g -O0 -shared -fPIC -Wl,-soname,libmox.so.0 "$@" "$work/src/lib/mox.c" -o "$out" ||
        { echo "FAIL: building the stand-in $*"; exit 1; }
}

build "$work/base.so"
sh "$work/abi_check.sh" --update "$work/base.so" "$work/src" >/dev/null ||
    { echo "FAIL: the baseline could not be written"; exit 1; }
[ -f "$work/src/abi/libmox.so.0.abi" ] || { echo "FAIL: no baseline written"; exit 1; }

failed=0
# change (macro, or "none")   expected verdict
while read -r macro expected; do
    flags=""
    [ "$macro" = none ] || flags="-D$macro"
    # shellcheck disable=SC2086 # no flag or one
    build "$work/changed.so" $flags
    if sh "$work/abi_check.sh" "$work/changed.so" "$work/src" >"$work/log" 2>&1; then
        verdict=pass
    else
        verdict=fail
    fi
    if [ "$verdict" = "$expected" ]; then
        echo "ok: $macro: $verdict"
    else
        cat "$work/log"
        echo "FAIL: $macro: the check gave $verdict, not $expected"
        failed=1
    fi
done <<'TABLE'
none          pass
ADD_CALL      pass
HEADER_TAIL   pass
HEADER_MIDDLE fail
DATE_TAIL     fail
NO_COUNT      fail
WIDE_COUNT    fail
TABLE

# An incompatible change is never recorded over the baseline of its SONAME.
build "$work/changed.so" -DNO_COUNT
cp "$work/src/abi/libmox.so.0.abi" "$work/before.abi"
if sh "$work/abi_check.sh" --update "$work/changed.so" "$work/src" >/dev/null 2>&1; then
    echo "FAIL: --update recorded an incompatible change"
    failed=1
elif ! cmp -s "$work/before.abi" "$work/src/abi/libmox.so.0.abi"; then
    echo "FAIL: --update refused but changed the baseline"
    failed=1
else
    echo "ok: --update refuses an incompatible change"
fi
exit $failed
