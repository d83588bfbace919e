#!/bin/sh
# Installs libmox from a build tree into a temporary prefix, then builds the
# examples against it twice, found with find_package and with pkg-config,
# and runs each on the sample message.
#
# Arguments: CMAKE BUILD_DIR SOURCE_DIR CC CXX "COMPILE FLAGS" "LINK FLAGS"
# PROGRAM...  (the flags are the build's own: a sanitized library needs
# sanitized programs).  Exit status 77 means skipped.
set -u
cmake=$1 build=$2 source=$3 cc=$4 cxx=$5 flags=$6 link_flags=$7
shift 7

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-install.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$source/examples/sample.eml
expected=$source/examples/sample.parts

fail() {
    echo "FAIL: $*"
    exit 1
}

# Runs a command quietly; shows its output when it fails.
quiet() {
    "$@" >"$work/log" 2>&1 || {
        cat "$work/log"
        fail "$*"
    }
}

# Both examples must print the expected listing, from a file and from
# standard input.
check_examples() {
    for program in "$@"; do
        "$program" "$sample" >"$work/out" 2>&1 || fail "$program exited with status $?"
        cmp -s "$work/out" "$expected" || {
            diff "$expected" "$work/out"
            fail "$program: listing differs from $expected"
        }
        "$program" <"$sample" >"$work/out" 2>&1 || fail "$program (standard input) exited with status $?"
        cmp -s "$work/out" "$expected" || fail "$program (standard input): listing differs"
    done
}

quiet "$cmake" --install "$build" --prefix "$prefix"

for file in include/mox.h include/mox.hpp share/man/man3/mox.3; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
for program in "$@"; do
    [ -x "$prefix/bin/$program" ] || fail "program not installed: bin/$program"
    [ -f "$prefix/share/man/man1/$program.1" ] || fail "manual page not installed: $program.1"
done
library=$(find "$prefix" -name libmox.a | head -n 1)
config=$(find "$prefix" -name mox-config.cmake | head -n 1)
pc=$(find "$prefix" -name mox.pc | head -n 1)
[ -n "$library" ] || fail "libmox.a not installed"
[ -n "$config" ] || fail "mox-config.cmake not installed"
[ -n "$pc" ] || fail "mox.pc not installed"

# find_package, as a CMake project would use it.
quiet "$cmake" -S "$source/examples" -B "$work/find" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
found=$(sed -n 's/^mox_DIR:PATH=//p' "$work/find/CMakeCache.txt")
[ "$found" = "$(dirname "$config")" ] || fail "find_package found mox in '$found', not in the test prefix"
quiet "$cmake" --build "$work/find"
check_examples "$work/find/parts" "$work/find/parts++"
echo "find_package: both examples built and ran"

# pkg-config, as a Makefile would use it; only this prefix is searched.
if ! command -v pkg-config >/dev/null 2>&1; then
    echo "SKIP: pkg-config is not installed; the pkg-config half was not run"
    exit 77
fi
PKG_CONFIG_PATH=$(dirname "$pc")
PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
[ "$(pkg-config --modversion mox)" != "" ] || fail "pkg-config does not know mox"
cflags=$(pkg-config --cflags mox) || fail "pkg-config --cflags mox"
libs=$(pkg-config --libs --static mox) || fail "pkg-config --libs mox"
# shellcheck disable=SC2086 # the flags are lists of words
quiet "$cc" -std=c11 $flags $cflags "$source/examples/parts.c" $link_flags $libs -o "$work/parts"
# shellcheck disable=SC2086
quiet "$cxx" -std=c++20 $flags $cflags "$source/examples/parts.cpp" $link_flags $libs -o "$work/parts++"
check_examples "$work/parts" "$work/parts++"
echo "pkg-config: both examples built and ran"
