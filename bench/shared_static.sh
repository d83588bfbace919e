#!/usr/bin/env bash
# The shared library costs no speed: the same programs linked with
# libmox.so.0 and with libmox.a, timed side by side on real mail, where
# calls into the library are most frequent (a call per header field, per
# body line and per part).
#
#   bench/shared_static.sh
#   ARCHIVE=/tmp/real.mbox TOLERANCE=1.05 bench/shared_static.sh
#
# Environment: ARCHIVE (default: the real-mail corpus ../shared/corpus as
# one mbox, repeated to SIZE bytes, 200000000), RUNS (10), MOX_BUILD_DIR
# (build-bench: the shared build; the static one is MOX_BUILD_DIR-static),
# TOLERANCE (1.05): the status is 1 when a shared row's fastest run is slower
# than its static one's by more than that factor.  Skipped (status 0) with neither an
# archive nor the corpus.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-10}

need=()
command -v python3 >/dev/null || need+=(python3)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-shared.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$root/bench/real_mail_archive.sh"
real_mail_archive "$work" "shared and static"

targets=(mimejson walk_mbox)
for variant in shared static; do
  dir=$build
  flag=ON
  if [ $variant = static ]; then
    dir=$build-static
    flag=OFF
  fi
  echo "building (Release, MOX_SHARED=$flag) in $dir" >&2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON -DMOX_SHARED=$flag >/dev/null
  cmake --build "$dir" -j 2 --target "${targets[@]}" >/dev/null
done
# The bench build links walk_mbox with the library the build chose.
for variant in "$build" "$build-static"; do
  if readelf -d "$variant/bin/mimejson" | grep -q 'NEEDED.*libmox'; then
    [ "$variant" = "$build" ] || { echo "FAIL: $variant/bin/mimejson is linked shared" >&2; exit 1; }
  else
    [ "$variant" = "$build-static" ] || { echo "FAIL: $variant/bin/mimejson is linked static" >&2; exit 1; }
  fi
done

# The two builds of a row run in turns (shared, static, then static,
# shared, ...), so that a change in the machine's load falls on both alike;
# the fastest run of each is the one least disturbed, and the ratio is read
# from those, the medians shown beside them.
python3 - "$build" "$build-static" "$archive" "$runs" "${TOLERANCE:-1.05}" <<'PY'
import os, statistics, subprocess, sys, time
shared_dir, static_dir, archive, runs, tolerance = sys.argv[1:6]
runs, tolerance = int(runs), float(tolerance)
rows = [("walk", ["bin/walk_mbox", archive]),
        ("mimejson -j 1", ["bin/mimejson", "--no-progress", "-j", "1", archive]),
        ("mimejson -j 1 --bodies", ["bin/mimejson", "--no-progress", "-j", "1", "--bodies", archive])]

def run(directory, argv):
    start = time.perf_counter()
    child = subprocess.Popen([os.path.join(directory, argv[0])] + argv[1:],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed" % argv[0])
    return elapsed

size = os.path.getsize(archive) / (1 << 20)
print("shared against static library, %.1f MiB of real mail, %d runs each in turns" % (size, runs))
print("%-24s %16s %16s %14s" % ("program", "shared min/med", "static min/med", "shared/static"))
missed = False
for name, argv in rows:
    times = {shared_dir: [], static_dir: []}
    run(shared_dir, argv), run(static_dir, argv)  # warm-up
    for i in range(runs):
        order = (shared_dir, static_dir) if i % 2 == 0 else (static_dir, shared_dir)
        for directory in order:
            times[directory].append(run(directory, argv))
    shared, static = times[shared_dir], times[static_dir]
    ratio = min(shared) / min(static)
    print("%-24s %7.3f/%-8.3f %7.3f/%-8.3f %14.3f"
          % (name, min(shared), statistics.median(shared), min(static), statistics.median(static), ratio))
    missed |= ratio > tolerance
if missed:
    print("GOAL MISSED: the shared library within %.2fx of the static one" % tolerance)
    sys.exit(1)
PY
