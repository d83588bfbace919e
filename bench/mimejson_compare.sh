#!/usr/bin/env bash
# Times mimejson on mail archives and checks its goals:
#   - the 20,000 small messages as one mbox: against the Python reference
#     (tests/reference/mail_records.py, the same fields from Python's email
#     package), at least 20x faster and at least 300 MiB/s;
#   - peak resident memory on an mbox of 100 MB attachments, about 1 GB and
#     about 200 MB, read as a file and from a pipe: at most 16 MB,
#     and flat with the archive's size;
#   - the archive (five times over) split over 2 processes by GNU parallel,
#     each reading its own part of the file (mimejson --piece K/2): at least
#     1.7x the speed of one process.  Shown beside it: the same with the
#     records gathered in order by parallel (-k), and the split that
#     parallel feeds through pipes (--pipe-part cut at "From " lines), with
#     the same feeding into `cat`: the share of the time that parallel's own
#     reader takes.  On a machine busy with other work the 2 processes do
#     not get 2 cores: read the figures with the load in mind.
#
#   bench/mimejson_compare.sh                 full size
#   SCALE=0.05 RUNS=3 bench/mimejson_compare.sh   a quick run (sizes times SCALE)
#
# Environment: SCALE (1), RUNS (5; the Python reference at most 3),
# MOX_BUILD_DIR (build-bench, configured Release), KEEP=1 keeps the work
# directory.  Missing packages are installed from Debian when run as root.
# Exit status 1 when a goal is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
scale=${SCALE:-1}
runs=${RUNS:-5}
slow_runs=$((runs < 3 ? runs : 3))

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
command -v parallel >/dev/null || need+=(parallel)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target mimejson >/dev/null
mimejson=$build/bin/mimejson
# One thread for the timings: the goals are those of one process (and the
# split below is over processes); bench/mimejson_jobs.sh times the threads.
one="$mimejson -j 1"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-mimejson.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi
# parallel keeps its notes under $HOME.
export HOME=$work

size() { python3 -c "import sys; print(max(int(float(sys.argv[1]) * float(sys.argv[2])), int(sys.argv[3])))" "$@"; }
count=$(size 20000 "$scale" 100)
large_bytes=$(size 1e9 "$scale" 200000000)
gen() { python3 "$root/bench/make_corpus.py" "$@"; }

echo "generating an mbox of $count messages" >&2
gen mbox "$work/archive.mbox" "$count"
archive_bytes=$(stat -c %s "$work/archive.mbox")
cd "$work"

# Both sides must give the same records before their speeds mean anything.
"$mimejson" --no-progress archive.mbox >ours.jsonl
python3 "$root/tests/reference/mail_records.py" archive.mbox >reference.jsonl
python3 - ours.jsonl reference.jsonl <<'PY'
import json, sys
ours = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
ref = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
if len(ours) != len(ref):
    sys.exit("mimejson wrote %d records, the reference %d" % (len(ours), len(ref)))
for a, b in zip(ours, ref):
    for f in sorted(set(a) | set(b)):
        if a.get(f) != b.get(f):
            sys.exit("records differ in %s: %r / %r" % (f, a.get(f), b.get(f)))
print("%d records alike, every field" % len(ours), file=sys.stderr)
PY

median() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"; }
# time LABEL RUNS COMMAND: median wall time in seconds (hyperfine, through
# a shell so that pipes work).
time_of() {
  local label=$1 n=$2
  shift 2
  echo "  $label" >&2
  hyperfine --warmup 1 --runs "$n" --export-json "$work/t.json" --command-name "$label" \
    "$*" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  median "$work/t.json"
}
echo "timing ($runs runs each)" >&2
t_ours=$(time_of "mimejson (file)" "$runs" "$one --no-progress archive.mbox >/dev/null")
t_pipe=$(time_of "mimejson (pipe)" "$runs" "cat archive.mbox | $one --no-progress >/dev/null")
t_python=$(time_of "mail_records.py" "$slow_runs" "python3 $root/tests/reference/mail_records.py archive.mbox >/dev/null")
# The split is timed on the archive five times over, so that parallel's own
# start (a Perl program) weighs little against the work it shares out.
for _ in 1 2 3 4 5; do cat archive.mbox; done >archive5.mbox
t_single5=$(time_of "mimejson (file, 5 times the archive)" "$runs" "$one --no-progress archive5.mbox >/dev/null")
t_split=$(time_of "parallel -j 2" "$runs" \
  "parallel --will-cite --pipe-part --block -1 --recstart 'From ' -j 2 -a archive5.mbox $one --no-progress >/dev/null")
t_split_one=$(time_of "parallel -j 1" "$runs" \
  "parallel --will-cite --pipe-part --block -1 --recstart 'From ' -j 1 -a archive5.mbox $one --no-progress >/dev/null")
# What parallel itself costs: the same split with a reader that does
# nothing but read its piece (the floor under the split's time).
t_split_feed=$(time_of "parallel -j 2, cat" "$runs" \
  "parallel --will-cite --pipe-part --block -1 --recstart 'From ' -j 2 -a archive5.mbox 'cat >/dev/null'")
# The split without the feeding: each job reads its own part of the file
# (--piece) and writes where one process writes; then with the records
# gathered in archive order by parallel (-k), which holds each job's output
# in a file until the job ends.
t_pieces=$(time_of "parallel -j 2 --piece" "$runs" \
  "parallel --will-cite -j 2 $one --no-progress --piece {}/2 archive5.mbox '>/dev/null' ::: 1 2")
t_pieces_k=$(time_of "parallel -j 2 -k --piece" "$runs" \
  "parallel --will-cite -k -j 2 $one --no-progress --piece {}/2 archive5.mbox ::: 1 2 >/dev/null")
rm -f archive5.mbox

echo "peak memory on mboxes of 100 MB attachments, ~$((large_bytes / 1000000)) MB and ~200 MB" >&2
peak_of() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
memory=$work/memory.tsv
: >"$memory"
for bytes in "$large_bytes" 200000000; do
  gen attachments "$work/big.mbox" "$bytes"
  real=$(stat -c %s "$work/big.mbox")
  printf 'file\t%s\t%s\n' "$real" "$(peak_of "$mimejson" --no-progress "$work/big.mbox")" >>"$memory"
  printf 'pipe\t%s\t%s\n' "$real" "$(cat "$work/big.mbox" | peak_of "$mimejson" --no-progress)" >>"$memory"
  rm -f "$work/big.mbox"
done

python3 - "$archive_bytes" "$count" "$t_ours" "$t_pipe" "$t_python" "$t_single5" "$t_split" "$t_split_one" "$t_split_feed" "$t_pieces" "$t_pieces_k" "$memory" <<'PY'
import sys
size, count = int(sys.argv[1]), int(sys.argv[2])
ours, pipe, python, single5, split, split_one, split_feed, pieces, pieces_k = map(
    float, sys.argv[3:12])
memory = [l.rstrip("\n").split("\t") for l in open(sys.argv[12])]
mib = size / (1 << 20)
print("mbox of %d messages, %.1f MiB" % (count, mib))
print("%-34s %10s %10s %12s" % ("program", "median s", "MiB/s", "messages/s"))
for label, t in (("mimejson FILE", ours), ("mimejson < pipe", pipe),
                 ("mail_records.py (Python email)", python)):
    print("%-34s %10.3f %10.1f %12.0f" % (label, t, mib / t, count / t))
print("the archive five times over:")
for label, t in (("mimejson FILE", single5),
                 ("parallel -j 2 --pipe-part mimejson", split),
                 ("parallel -j 1 --pipe-part mimejson", split_one),
                 ("parallel -j 2 mimejson --piece", pieces),
                 ("parallel -j 2 -k mimejson --piece", pieces_k)):
    print("%-34s %10.3f %10.1f %12.0f" % (label, t, 5 * mib / t, 5 * count / t))
print("%-34s %10.3f %10.1f   (parallel's own feeding)" % ("parallel -j 2 --pipe-part cat", split_feed,
                                                         5 * mib / split_feed))
print()
print("peak resident memory (KiB)")
for mode, real, kib in memory:
    print("  %-5s %6d MB archive: %6s KiB" % (mode, int(real) // 1000000, kib))
failed = []
def goal(ok, text):
    print(("PASS " if ok else "FAIL ") + text)
    if not ok:
        failed.append(text)
print()
goal(python / ours >= 20, "mimejson %.1fx the Python reference (goal 20x)" % (python / ours))
goal(mib / ours >= 300, "mimejson %.0f MiB/s (goal 300 MiB/s)" % (mib / ours))
goal(single5 / pieces >= 1.7, "2 processes (--piece) %.2fx one mimejson (goal 1.7x; "
     "%.2fx through parallel's output with -k, %.2fx fed by --pipe-part)"
     % (single5 / pieces, single5 / pieces_k, single5 / split))
peaks = {}
for mode, real, kib in memory:
    peaks.setdefault(mode, []).append(int(kib))
for mode, p in peaks.items():
    goal(max(p) <= 16 * 1024 and max(p) - min(p) <= 1024,
         "%s input: peak %d KiB, %d KiB apart between the archive sizes (goal 16 MiB, flat)"
         % (mode, max(p), max(p) - min(p)))
sys.exit(1 if failed else 0)
PY
