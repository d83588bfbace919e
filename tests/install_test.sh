#!/bin/sh
# Installs libmox from a build tree into a temporary prefix, then builds the
# examples against it, found with find_package and with pkg-config, each
# linked with the shared library and with the static one, and runs each on
# the sample message; the installed programs run too, finding the shared
# library from where they are.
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

# A program linked with the shared library (OFF) loads the installed
# libmox.so.0; one linked with the static library (ON) needs none.
check_linked() {
    needed=$(readelf -d "$1" | grep -c 'NEEDED.*\[libmox\.so\.0\]')
    if [ "$2" = OFF ]; then
        [ "$needed" = 1 ] || fail "$1 is not linked with libmox.so.0"
        LD_TRACE_LOADED_OBJECTS=1 "$1" | grep -q "libmox.so.0 => $libdir/libmox.so.0" ||
            fail "$1 does not load the installed libmox.so.0"
    else
        [ "$needed" = 0 ] || fail "$1 is linked with libmox.so.0, not with libmox.a"
    fi
}

quiet "$cmake" --install "$build" --prefix "$prefix"

for file in include/mox.h include/mox.hpp share/man/man3/mox.3; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
for program in "$@"; do
    [ -x "$prefix/bin/$program" ] || fail "program not installed: bin/$program"
    [ -f "$prefix/share/man/man1/$program.1" ] || fail "manual page not installed: $program.1"
done
libdir=$(dirname "$(find "$prefix" -name libmox.a | head -n 1)")
config=$(find "$prefix" -name mox-config.cmake | head -n 1)
[ "$libdir" != . ] || fail "libmox.a not installed"
[ -n "$config" ] || fail "mox-config.cmake not installed"
for file in libmox.so libmox.so.0 pkgconfig/mox.pc pkgconfig/mox-static.pc; do
    [ -e "$libdir/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$libdir/libmox.so")" = libmox.so.0 ] || fail "libmox.so does not point to libmox.so.0"

# An installed program runs with no help from the environment.
env -u LD_LIBRARY_PATH "$prefix/bin/mimejson" --version >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "installed mimejson does not run"; }

# find_package, as a CMake project would use it: mox::mox, then
# mox::mox_static.
for static in OFF ON; do
    quiet "$cmake" -S "$source/examples" -B "$work/find-$static" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DMOX_STATIC=$static \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
    found=$(sed -n 's/^mox_DIR:PATH=//p' "$work/find-$static/CMakeCache.txt")
    [ "$found" = "$(dirname "$config")" ] || fail "find_package found mox in '$found', not in the test prefix"
    quiet "$cmake" --build "$work/find-$static"
    check_linked "$work/find-$static/parts" $static
    check_examples "$work/find-$static/parts" "$work/find-$static/parts++"
done
echo "find_package: both examples built and ran, linked with each library"

# pkg-config, as a Makefile would use it; only this prefix is searched.
if ! command -v pkg-config >/dev/null 2>&1; then
    echo "SKIP: pkg-config is not installed; the pkg-config half was not run"
    exit 77
fi
PKG_CONFIG_PATH=$libdir/pkgconfig
PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
for module in mox mox-static; do
    [ "$(pkg-config --modversion $module)" != "" ] || fail "pkg-config does not know $module"
    cflags=$(pkg-config --cflags $module) || fail "pkg-config --cflags $module"
    libs=$(pkg-config --libs $module) || fail "pkg-config --libs $module"
    # shellcheck disable=SC2086 # the flags are lists of words
    quiet "$cc" -std=c11 $flags $cflags "$source/examples/parts.c" $link_flags $libs -o "$work/parts"
    # shellcheck disable=SC2086
    quiet "$cxx" -std=c++20 $flags $cflags "$source/examples/parts.cpp" $link_flags $libs -o "$work/parts++"
    static=OFF
    [ $module = mox-static ] && static=ON
    # A program built with pkg-config finds the shared library as any
    # program does: here through LD_LIBRARY_PATH.
    LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    export LD_LIBRARY_PATH
    check_linked "$work/parts" $static
    check_examples "$work/parts" "$work/parts++"
done
echo "pkg-config: both examples built and ran, linked with each library"
