#!/bin/sh
# Builds the Debian packages (debian/) from a copy of the tracked files of
# the source tree, checks them with lintian, runs their autopkgtests with
# the null runner (as root), and compares the packaged programs with this
# build's on every corpus message: stdout, stderr and exit status.
#
#   debian_package_test.sh SOURCE_DIR BIN_DIR
#
# BIN_DIR is the build's bin/ (the programs to compare against); the corpus
# is SOURCE_DIR/../shared/corpus.  Exit status 77 (a skip for ctest) when
# dpkg-buildpackage or lintian is missing; without root or autopkgtest
# only the install half is skipped, and the packaged programs are compared
# from the .debs unpacked with dpkg -x.
set -u
source=$(cd "$1" && pwd) || exit 1
bin=$(cd "$2" && pwd) || exit 1
corpus=$source/../shared/corpus
packages="libmox0 libmox-dev mox-tools python3-mox"
programs="addrdump bodydump mimetrace paramdump refold b64decode qpdecode b64encode mimejson"

for tool in dpkg-buildpackage lintian git; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (Debian: dpkg-dev devscripts lintian)"
        exit 77
    fi
done

fail() {
    echo "FAIL: $*"
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-debian.XXXXXX") || exit 1
installed=no
cleanup() {
    if [ "$installed" = yes ]; then
        # shellcheck disable=SC2086 # a list of package names
        apt-get purge -y -qq $packages >"$work/purge.log" 2>&1 || cat "$work/purge.log"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# A PATH of the system's own programs: an interpreter of another Python on
# PATH (pyenv's, say) would otherwise build the extension without Debian's
# pybind11, or run the tests against another Python.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset LD_LIBRARY_PATH PYTHONPATH

# The tracked files of the working tree, so that uncommitted changes are
# built too (a tracked file deleted from the tree is left out).
tree=$work/src/libmox
mkdir -p "$tree"
(cd "$source" && git ls-files -z | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$tree" -xf - || fail "cannot copy the source tree"
[ -f "$tree/debian/control" ] || fail "no debian/control among the tracked files"

# The source package (for lintian's checks of debian/), then the binaries.
version=$(cd "$tree" && dpkg-parsechangelog -S Version) || fail "debian/changelog"
upstream=${version%-*}
tar -C "$work/src" --exclude=libmox/debian -cJf "$work/src/libmox_$upstream.orig.tar.xz" libmox
(cd "$work/src" && dpkg-source -b libmox) >"$work/source.log" 2>&1 || {
    cat "$work/source.log"
    fail "dpkg-source -b"
}
echo "building the packages (log: dpkg-buildpackage -us -uc -b)"
(cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"
    fail "dpkg-buildpackage -us -uc -b"
}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$work/src/libmox_${version}_$arch.changes
[ -f "$changes" ] || fail "no $changes"

lintian --fail-on error,warning "$work/src/libmox_$version.dsc" "$changes" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log"
    fail "lintian found errors or warnings"
}
echo "lintian: no errors or warnings"

debs=""
mkdir "$work/unpacked"
for package in $packages; do
    deb=$work/src/${package}_${version}_$arch.deb
    [ -f "$deb" ] || fail "not built: $deb"
    debs="$debs $deb"
    dpkg -x "$deb" "$work/unpacked" || fail "dpkg -x $deb"
done

# No packaged program or library carries a search path of its own: the
# library is in the system's libdir (lintian lets $ORIGIN paths pass).
find "$work/unpacked" -type f \( -perm -u+x -o -name '*.so*' \) | LC_ALL=C sort >"$work/elf"
while IFS= read -r file; do
    if readelf -d "$file" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)'; then
        fail "${file#"$work/unpacked"} has a search path"
    fi
done <"$work/elf"
[ "$(grep -c '/usr/bin/' "$work/elf")" -gt 0 ] || fail "no programs in mox-tools"

# The autopkgtests install the packages on this machine (the null runner):
# only as root, and only when none of them is installed already, so that
# the purge at the end leaves the machine as it was.
tools=""
if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED (install half): not root; the programs are compared from the unpacked .debs"
elif ! command -v autopkgtest >/dev/null 2>&1; then
    echo "SKIPPED (install half): autopkgtest is not installed; the programs are compared from the unpacked .debs"
elif dpkg-query -W -f '${db:Status-Status}\n' $packages 2>/dev/null | grep -qv '^not-installed$'; then
    echo "SKIPPED (install half): a libmox package is installed already; the programs are compared from the unpacked .debs"
else
    installed=yes
    echo "autopkgtest (null runner) on the built packages"
    # shellcheck disable=SC2086 # a list of files
    autopkgtest -B $debs "$work/src/libmox_$version.dsc" -- null >"$work/autopkgtest.log" 2>&1
    status=$?
    sed -n '/@@@@ summary/,$p' "$work/autopkgtest.log" | grep -E '^[^ ]+ +(PASS|FAIL|SKIP|FLAKY)'
    [ "$status" = 0 ] || {
        cat "$work/autopkgtest.log"
        fail "autopkgtest exited with status $status"
    }
    for package in $packages; do
        [ "$(dpkg-query -W -f '${Version}' "$package" 2>/dev/null)" = "$version" ] ||
            fail "$package $version is not installed after autopkgtest"
    done
    tools=/usr/bin
    tools_libs=""
fi
if [ -z "$tools" ]; then
    tools=$work/unpacked/usr/bin
    tools_libs=$work/unpacked/usr/lib/$multiarch
fi

# The packaged programs against this build's, on every corpus message.  Both
# are run by their bare name from PATH, so that argv[0], which some
# messages on stderr name, is the same; the build's programs find their
# library by their RUNPATH, the unpacked ones by LD_LIBRARY_PATH.
if [ ! -d "$corpus" ]; then
    echo "SKIPPED (comparison): no corpus at $corpus"
    exit 0
fi
mkdir "$work/run" "$work/a" "$work/b"
find "$corpus" -type f ! -path "$corpus/LICENSES/*" ! -path "$corpus/SOURCES.md" | LC_ALL=C sort >"$work/messages"
[ -s "$work/messages" ] || fail "no messages in $corpus"

# Runs one command line with the programs of one side: SIDE OUT_DIR ARG...
run_side() {
    side=$1 out=$2
    shift 2
    if [ "$side" = build ]; then
        (cd "$work/run" && env PATH="$bin:$PATH" timeout 120 "$@" >"$out/stdout" 2>"$out/stderr" </dev/null)
    elif [ -n "$tools_libs" ]; then
        (cd "$work/run" && env PATH="$tools:$PATH" LD_LIBRARY_PATH="$tools_libs" \
            timeout 120 "$@" >"$out/stdout" 2>"$out/stderr" </dev/null)
    else
        (cd "$work/run" && env PATH="$tools:$PATH" timeout 120 "$@" >"$out/stdout" 2>"$out/stderr" </dev/null)
    fi
    echo $? >"$out/status"
}

comparisons=0 differ=0
while IFS= read -r message; do
    for command in $programs "mimeextract -l" "rebuild 0" "rebuild 1"; do
        # shellcheck disable=SC2086 # the program and its options
        run_side build "$work/a" $command "$message"
        # shellcheck disable=SC2086
        run_side package "$work/b" $command "$message"
        comparisons=$((comparisons + 1))
        for stream in stdout stderr status; do
            if ! cmp -s "$work/a/$stream" "$work/b/$stream"; then
                differ=$((differ + 1))
                echo "DIFFERS ($stream): $command $message"
                break
            fi
        done
    done
done <"$work/messages"

# The packaged programs are the ones run: /usr/bin's come from mox-tools,
# and the unpacked ones load the unpacked library.
if [ -n "$tools_libs" ]; then
    LD_LIBRARY_PATH=$tools_libs ldd "$tools/mimetrace" | grep -q "libmox\.so\.0 => $tools_libs/" ||
        fail "the unpacked mimetrace does not load the unpacked libmox.so.0"
else
    dpkg -S /usr/bin/mimetrace | grep -q '^mox-tools:' || fail "/usr/bin/mimetrace is not mox-tools'"
fi
echo "packaged programs ($tools) against $bin: $comparisons comparisons, $differ differ"
[ "$differ" = 0 ] || fail "$differ of $comparisons runs differ"
