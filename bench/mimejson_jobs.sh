#!/usr/bin/env bash
# Times mimejson -j 1 against -j 2 (and -j N for N processors when N > 2) on
# one archive, after checking that they write the same bytes: how far the
# threads speed up a run on one machine.
#
#   bench/mimejson_jobs.sh
#   ARCHIVE=/tmp/real.mbox RATIO=1.7 bench/mimejson_jobs.sh
#
# Environment: ARCHIVE (default: the real-mail corpus ../shared/corpus as
# one mbox, repeated to SIZE bytes, 200000000), OPTIONS (extra options of
# mimejson, e.g. "--bodies"), RUNS (10), MOX_BUILD_DIR (build-bench,
# configured Release), RATIO: the status is 1 when -j 2 is less than RATIO
# times as fast as -j 1.  Skipped (status 0) with neither an archive nor the
# corpus.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-10}
options=${OPTIONS:-}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-jobs.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$root/bench/real_mail_archive.sh"
real_mail_archive "$work" "threads"

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target mimejson >/dev/null
ours=$build/bin/mimejson

cores=$(nproc 2>/dev/null || echo 2)
jobs=(1 2)
[ "$cores" -gt 2 ] && jobs+=("$cores")
# shellcheck disable=SC2086 # the options are words
for j in "${jobs[@]}"; do
  "$ours" --no-progress -j "$j" $options "$archive" >"$work/j$j.jsonl"
  if ! cmp -s "$work/j1.jsonl" "$work/j$j.jsonl"; then
    echo "FAIL: -j $j writes other bytes than -j 1" >&2
    exit 1
  fi
done

args=()
for j in "${jobs[@]}"; do
  args+=(--command-name "jobs=$j" "$ours --no-progress -j $j $options $archive >/dev/null")
done
hyperfine --warmup 1 --runs "$runs" --export-json "$work/t.json" "${args[@]}" >&2

python3 - "$work/t.json" "$(stat -c %s "$archive")" "${RATIO:-}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2]) / (1 << 20)
print("mimejson threads, %.1f MiB" % size)
print("%-8s %10s %10s %10s %10s" % ("jobs", "median s", "user s", "MiB/s", "speed-up"))
one = results[0]["median"]
for r in results:
    print("%-8s %10.3f %10.3f %10.0f %10.2f"
          % (r["command"], r["median"], r["user"], size / r["median"], one / r["median"]))
want = sys.argv[3]
if want and one / results[1]["median"] < float(want):
    print("GOAL MISSED: -j 2 at least %sx as fast as -j 1" % want)
    sys.exit(1)
PY
