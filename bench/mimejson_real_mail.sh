#!/usr/bin/env bash
# Times mimejson on real mail: every message of ../shared/corpus (other mail
# libraries' test suites: many headers, short bodies, dozens of charsets)
# written into one mbox, over and over to about 200 MB.  Generated archives
# show only the best case; this is the figure a real archive gets.
#
# With BASELINE=COMMIT the same is timed for mimejson built at that commit,
# the two run in turn, and the ratio printed; with RATIO=R as well, the
# status is 1 when this tree is less than R times as fast.
#
#   bench/mimejson_real_mail.sh
#   BASELINE=395e215 RATIO=1.3 bench/mimejson_real_mail.sh
#
# Environment: CORPUS (../shared/corpus), SIZE (200000000 bytes), RUNS (10),
# MOX_BUILD_DIR (build-bench, configured Release), KEEP=1 keeps the work
# directory.  Skipped (status 0) when the corpus is absent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${CORPUS:-$root/../shared/corpus}
build=${MOX_BUILD_DIR:-$root/build-bench}
target=${SIZE:-200000000}
runs=${RUNS:-10}

if [ ! -d "$corpus" ]; then
  echo "SKIP: no corpus at $corpus: real-mail timing not run" >&2
  exit 0
fi

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-real-mail.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target mimejson >/dev/null
ours=$build/bin/mimejson

baseline=
if [ -n "${BASELINE:-}" ]; then
  echo "building mimejson at $BASELINE" >&2
  mkdir "$work/baseline"
  git -C "$root" archive "$BASELINE" | tar -x -C "$work/baseline"
  cmake -S "$work/baseline" -B "$work/baseline/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/baseline/build" -j 2 --target mimejson >/dev/null
  baseline=$work/baseline/build/bin/mimejson
fi

# One pass over the corpus as mbox messages (mboxrd: a line that begins
# ">*From " gains a '>'), then passes until the target size.
python3 - "$corpus" "$target" "$work/real.mbox" <<'PY'
import os, re, sys
corpus, target, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
quote = re.compile(rb"^(>*From )", re.M)
one = bytearray()
count = 0
for folder, dirs, files in sorted(os.walk(corpus)):
    dirs.sort()
    if "LICENSES" in folder.split(os.sep):
        continue
    for name in sorted(files):
        if name.endswith(".md"):
            continue
        data = open(os.path.join(folder, name), "rb").read()
        if not data.endswith(b"\n"):
            data += b"\n"
        one += b"From corpus@example.org Thu Jan  1 00:00:00 1970\n"
        one += quote.sub(rb">\1", data) + b"\n"
        count += 1
passes = max(1, target // len(one))
with open(path, "wb") as out:
    for _ in range(passes):
        out.write(one)
print("%d corpus messages, %d passes, %d messages, %.1f MiB"
      % (count, passes, count * passes, passes * len(one) / (1 << 20)), file=sys.stderr)
PY
bytes=$(stat -c %s "$work/real.mbox")

# One thread (-j 1): the cost of the work, comparable with a baseline
# built before mimejson had threads; bench/mimejson_jobs.sh times them.
commands=("$ours -j 1 --no-progress $work/real.mbox >/dev/null")
names=("mimejson (this tree)")
if [ -n "$baseline" ]; then
  commands+=("$baseline --no-progress $work/real.mbox >/dev/null")
  names+=("mimejson ($BASELINE)")
fi
args=()
for i in "${!commands[@]}"; do
  args+=(--command-name "${names[$i]}" "${commands[$i]}")
done
hyperfine --warmup 2 --runs "$runs" --export-json "$work/t.json" "${args[@]}" >&2

python3 - "$work/t.json" "$bytes" "${RATIO:-}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2]) / (1 << 20)
print("real mail, %.1f MiB" % size)
print("%-34s %10s %10s %10s" % ("program", "median s", "user s", "MiB/s"))
for r in results:
    print("%-34s %10.3f %10.3f %10.0f" % (r["command"], r["median"], r["user"], size / r["median"]))
if len(results) == 2:
    ratio = results[1]["median"] / results[0]["median"]
    print("this tree is %.2fx as fast as %s" % (ratio, results[1]["command"]))
    want = sys.argv[3]
    if want and ratio < float(want):
        print("GOAL MISSED: at least %sx" % want)
        sys.exit(1)
PY
