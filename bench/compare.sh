#!/usr/bin/env bash
# Times the programs side by side with other mail and codec implementations
# on a generated corpus and prints one table: median wall time (hyperfine),
# MiB/s, peak resident memory (GNU time) and the speed relative to the
# fastest peer of the same job.  Then checks the goals and shows that peak
# memory does not grow with the input.
#
#   bench/compare.sh                 full size: ~200 MB message, 20,000 small
#                                    messages, ~100 MB codec inputs, 1 GB
#   SCALE=0.05 RUNS=3 bench/compare.sh   a quick run (sizes times SCALE)
#
# Environment: SCALE (1), RUNS (5; Python peers at most 3), MOX_BUILD_DIR
# (build-bench, configured Release), KEEP=1 keeps the work directory.
# Peers: GMime and mimetic through small programs of our own (bench/peers/),
# Python's email package, coreutils base64, qprint, Python's quopri; cat and
# wc -l as floors.  Missing packages are installed from Debian when run as
# root.  Exit status 1 when a goal is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
scale=${SCALE:-1}
runs=${RUNS:-5}
slow_runs=$((runs < 3 ? runs : 3))

# ---------------------------------------------------------------- tools
need=()
pkg-config --exists gmime-3.0 2>/dev/null || need+=(libgmime-3.0-dev)
[ -f /usr/include/mimetic/mimetic.h ] || need+=(libmimetic-dev)
command -v qprint >/dev/null || need+=(qprint)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target mimetrace rebuild bodydump paramdump refold addrdump \
  b64decode b64encode qpdecode >/dev/null
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-compare.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi

peers=$work/peers
mkdir -p "$peers"
# shellcheck disable=SC2046
gcc -O2 -o "$peers/gmime_trace" "$root/bench/peers/gmime_trace.c" $(pkg-config --cflags --libs gmime-3.0)
g++ -O2 -o "$peers/mimetic_trace" "$root/bench/peers/mimetic_trace.cpp" -lmimetic
python_trace="python3 $root/bench/peers/email_trace.py"

# ---------------------------------------------------------------- corpus
size() { python3 -c "import sys; print(max(int(float(sys.argv[1]) * float(sys.argv[2])), int(sys.argv[3])))" "$@"; }
big_bytes=$(size 200e6 "$scale" 1000000)
small_count=$(size 20000 "$scale" 100)
codec_bytes=$(size 100e6 "$scale" 1000000)
memory_bytes=$(size 1e9 "$scale" 20000000)

corpus=$work/corpus
mkdir -p "$corpus/small"
gen() { python3 "$root/bench/make_corpus.py" "$@"; }
echo "generating the corpus in $corpus" >&2
gen big "$corpus/big.eml" "$big_bytes"
gen small "$corpus/small" "$small_count"
gen codec "$corpus" "$codec_bytes"

# The tools must agree with their peers before their speed means anything.
cd "$corpus"
"$bin/b64decode" random.b64 | cmp -s - <(base64 -d -i random.b64) || { echo "b64decode differs from base64 -d" >&2; exit 1; }
"$bin/b64encode" random.bin | "$bin/b64decode" /dev/stdin | cmp -s - random.bin || { echo "b64encode round trip differs" >&2; exit 1; }
"$bin/qpdecode" text.qp | cmp -s - <(qprint -d text.qp) || { echo "qpdecode differs from qprint -d" >&2; exit 1; }

# ---------------------------------------------------------------- timing
rows=$work/rows.tsv
: >"$rows"
bytes_of() { stat -c %s "$@" | awk '{ s += $1 } END { print s }'; }

# measure GROUP ROLE LABEL BYTES RUNS COMMAND...: median wall time and peak
# resident memory of one command, run from the corpus directory.
measure() {
  local group=$1 role=$2 label=$3 bytes=$4 n=$5
  shift 5
  echo "  $group: $label" >&2
  hyperfine -N --warmup 1 --runs "$n" --export-json "$work/t.json" --command-name "$label" \
    "$*" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  local times peak
  times=$(python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))["results"][0]; print("%s\t%s" % (r["median"], r["user"] + r["system"]))' "$work/t.json")
  peak=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$group" "$role" "$label" "$times" "$bytes" "$peak" >>"$rows"
}

echo "timing ($runs runs each)" >&2
big=$(bytes_of big.eml)
measure trace ours "mimetrace" "$big" "$runs" "$bin/mimetrace" big.eml
measure trace peer "GMime trace" "$big" "$runs" "$peers/gmime_trace" trace big.eml
measure trace peer "mimetic trace" "$big" "$runs" "$peers/mimetic_trace" trace big.eml
measure trace peer "Python email trace" "$big" "$slow_runs" $python_trace trace big.eml
measure trace floor "cat" "$big" "$runs" cat big.eml
measure trace floor "wc -l" "$big" "$runs" wc -l big.eml

# Every program gets all the small messages in one process: xargs passes
# the list (a single argument may not exceed 128 KiB, the whole command
# line may) and runs the program once as long as it fits in -s bytes.
cd "$corpus/small"
ls >"$work/small.list"
small_bytes=$(xargs -a "$work/small.list" stat -c %s | awk '{ s += $1 } END { print s }')
all=(xargs -s 1000000 -a "$work/small.list")
measure rebuild ours "rebuild 0 (descriptor)" "$small_bytes" "$runs" "${all[@]}" "$bin/rebuild" 0
measure rebuild ours "rebuild 1 (memory)" "$small_bytes" "$runs" "${all[@]}" "$bin/rebuild" 1
measure rebuild peer "GMime rebuild" "$small_bytes" "$runs" "${all[@]}" "$peers/gmime_trace" rebuild
measure rebuild peer "mimetic rebuild" "$small_bytes" "$runs" "${all[@]}" "$peers/mimetic_trace" rebuild
measure rebuild peer "Python email rebuild" "$small_bytes" "$slow_runs" "${all[@]}" $python_trace rebuild
measure rebuild floor "cat" "$small_bytes" "$runs" "${all[@]}" cat
cd "$corpus"

b64=$(bytes_of random.b64)
measure b64decode ours "b64decode" "$b64" "$runs" "$bin/b64decode" random.b64
measure b64decode peer "base64 -d -i" "$b64" "$runs" base64 -d -i random.b64
bin_bytes=$(bytes_of random.bin)
measure b64encode ours "b64encode" "$bin_bytes" "$runs" "$bin/b64encode" random.bin
measure b64encode peer "base64 -w 76" "$bin_bytes" "$runs" base64 -w 76 random.bin
qp=$(bytes_of text.qp)
measure qpdecode ours "qpdecode" "$qp" "$runs" "$bin/qpdecode" text.qp
measure qpdecode peer "qprint -d" "$qp" "$runs" qprint -d text.qp
measure qpdecode peer "python3 -m quopri -d" "$qp" "$slow_runs" python3 -m quopri -d text.qp
measure qpdecode floor "cat" "$qp" "$runs" cat text.qp

# ---------------------------------------------------------------- memory
# Peak resident memory on a 10 MB and on a large input, one at a time so
# that the large files never sit on disk together.
echo "peak memory on 10 MB and $((memory_bytes / 1000000)) MB inputs" >&2
memory=$work/memory.tsv
: >"$memory"
peak_of() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
for which in small large; do
  bytes=$([ "$which" = small ] && echo 10000000 || echo "$memory_bytes")
  gen big "$work/mem.eml" "$bytes"
  for program in mimetrace bodydump paramdump refold addrdump; do
    printf '%s\t%s\t%s\n' "$program" "$which" "$(peak_of "$bin/$program" "$work/mem.eml")" >>"$memory"
  done
  printf '%s\t%s\t%s\n' rebuild "$which" "$(peak_of "$bin/rebuild" 0 "$work/mem.eml")" >>"$memory"
  rm -f "$work/mem.eml"
  gen repeat "$work/mem.bin" "$bytes"
  printf '%s\t%s\t%s\n' b64encode "$which" "$(peak_of "$bin/b64encode" "$work/mem.bin")" >>"$memory"
  rm -f "$work/mem.bin"
done

# ---------------------------------------------------------------- report
python3 - "$rows" "$memory" "$memory_bytes" <<'EOF'
import sys

rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
memory = [line.rstrip("\n").split("\t") for line in open(sys.argv[2])]
large_mb = int(sys.argv[3]) // 1000000

best = {}
for group, role, label, median, cpu, size, peak in rows:
    if role == "peer":
        best[group] = min(best.get(group, float("inf")), float(median))

# cpu s: mean user + system time, for reading the medians on a busy machine.
print("%-10s %-24s %-5s %10s %8s %10s %10s %9s" %
      ("job", "program", "role", "median s", "cpu s", "MiB/s", "peak MiB", "vs peer"))
ratio = {}
group_before = None
for group, role, label, median, cpu, size, peak in rows:
    if group_before is not None and group != group_before:
        print()
    group_before = group
    seconds = float(median)
    speed = int(size) / seconds / (1 << 20)
    versus = best[group] / seconds
    if role == "ours":
        ratio.setdefault(group, versus)
    print("%-10s %-24s %-5s %10.3f %8.3f %10.1f %10.1f %8.2fx" %
          (group, label, role, seconds, float(cpu), speed, int(peak) / 1024, versus))

print()
print("peak resident memory, KiB: 10 MB input / %d MB input" % large_mb)
peaks = {}
for program, which, kib in memory:
    peaks.setdefault(program, {})[which] = int(kib)
for program, p in peaks.items():
    print("  %-10s %8d %8d" % (program, p["small"], p["large"]))

failed = []
goals = [("trace", "mimetrace on the large message", 1.5),
         ("rebuild", "rebuild (descriptor) over the small messages", 2.0),
         ("b64decode", "b64decode", 2.0), ("b64encode", "b64encode", 1.2),
         ("qpdecode", "qpdecode", 2.0)]
print()
for group, what, goal in goals:
    ok = ratio[group] >= goal
    print("%s %s: %.2fx the fastest peer (goal %.1fx)" % ("PASS" if ok else "FAIL", what, ratio[group], goal))
    if not ok:
        failed.append(what)
for program, p in peaks.items():
    grows = abs(p["large"] - p["small"]) > 256
    over = program in ("mimetrace", "b64encode") and p["large"] > 8192
    ok = not grows and not over
    print("%s %s peak memory: %d KiB on %d MB, %d KiB on 10 MB%s" %
          ("PASS" if ok else "FAIL", program, p["large"], large_mb, p["small"],
           " (limit 8192 KiB)" if program in ("mimetrace", "b64encode") else ""))
    if not ok:
        failed.append(program + " memory")
sys.exit(1 if failed else 0)
EOF
