#!/usr/bin/env bash
# Times b64decode, qpdecode and b64encode against other implementations on
# ~100 MB inputs and prints a table: mean and median wall time, mean CPU
# time and peak resident memory (GNU time %M), each program beside its
# peers, the programs of a job run in turn so that they share the load of a
# busy machine alike.
#
# b64decode and qpdecode read a regular file twice and write as they decode,
# so their peak must stay small whatever the size of the file: the status is
# 1 when it passes 16 MiB.  With BASELINE=COMMIT (or BASELINE_BIN=DIR, a
# directory of programs already built) the same tools of that build are
# timed beside them, and the status is 1 unless this tree is faster (mean
# CPU time and median wall time).
#
#   bench/codec_compare.sh
#   BASELINE=b22bac2 bench/codec_compare.sh
#   BASELINE_BIN=/some/old/build/bin RUNS=5 bench/codec_compare.sh
#
# Environment: MOX_BUILD_DIR (build-bench, configured Release), RUNS (10),
# SIZE_MB (100), KEEP=1 keeps the work directory.  Peers: coreutils base64,
# python3 -m quopri, and qprint when installed.
# Missing packages are installed from Debian when run as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-10}
size_mb=${SIZE_MB:-100}
peak_limit_kib=16384

need=()
command -v python3 >/dev/null || need+=(python3)
command -v base64 >/dev/null || need+=(coreutils)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/codec-bench.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target b64decode b64encode qpdecode >/dev/null
bin=$build/bin

base=${BASELINE_BIN:-}
base_name=${BASELINE:-$base}
if [ -z "$base" ] && [ -n "${BASELINE:-}" ]; then
  echo "building b64decode and qpdecode at $BASELINE" >&2
  mkdir "$work/baseline"
  git -C "$root" archive "$BASELINE" | tar -x -C "$work/baseline"
  cmake -S "$work/baseline" -B "$work/baseline/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/baseline/build" -j 2 --target b64decode qpdecode >/dev/null
  base=$work/baseline/build/bin
fi

cd "$work"
# Deterministic inputs: the base64 of 75 MB of pseudo-random bytes in
# 76-column lines (~100 MB), mail-like text (ASCII and UTF-8 words, "=" and
# TABs) encoded as quoted-printable (~100 MB), and 100 MB of random bytes
# for the encoder.
echo "generating ~$size_mb MB inputs in $work" >&2
python3 - "$size_mb" <<'EOF'
import quopri, random, sys
mb = int(sys.argv[1])
rng = random.Random(20261212)
with open("random.bin", "wb") as f:             # b64encode input
    f.write(rng.randbytes(mb * 1000 * 1000))
with open("random75.bin", "wb") as f:           # base64 of it is ~100 MB
    f.write(rng.randbytes(mb * 750 * 1000))
words = [b"the", b"message", b"body", b"caf\xc3\xa9", b"na\xc3\xafve", b"\xe2\x82\xac100",
         b"a=b", b"tab\there", b"Gr\xc3\xbc\xc3\x9fe", b"quoted", b"printable", b"line"]
lines = []
size = 0
while size < 4 * 1000 * 1000:
    line = b" ".join(rng.choice(words) for _ in range(rng.randint(1, 24))) + b"\n"
    lines.append(line)
    size += len(line)
block = quopri.encodestring(b"".join(lines))
with open("text.qp", "wb") as f:
    for _ in range(max(1, mb * 1000 * 1000 // len(block))):
        f.write(block)
EOF
base64 -w 76 random75.bin >random.b64

# The tools must agree with their peers (and the baseline with this tree)
# before their speed means anything.
agree() { # what, then two commands whose outputs must be the same
  local what=$1 a=$2 b=$3
  cmp -s <(eval "$a") <(eval "$b") || { echo "$what: outputs differ" >&2; exit 1; }
}
agree "b64decode and base64 -d" "'$bin/b64decode' random.b64" "base64 -d random.b64"
agree "b64decode and the input" "'$bin/b64decode' random.b64" "cat random75.bin"
agree "b64encode round trip" "'$bin/b64encode' random.bin | '$bin/b64decode' /dev/stdin" "cat random.bin"
agree "qpdecode and quopri" "'$bin/qpdecode' text.qp" "python3 -m quopri -d text.qp"
if [ -n "$base" ]; then
  agree "b64decode and the baseline" "'$bin/b64decode' random.b64" "'$base/b64decode' random.b64"
  agree "qpdecode and the baseline" "'$bin/qpdecode' text.qp" "'$base/qpdecode' text.qp"
fi

rows=$work/rows.tsv
: >"$rows"
# job JOB INPUT then ROLE|LABEL|COMMAND... arguments: the commands of one job
# run in turn, round after round (one round to warm up, then RUNS), so that
# whatever else the machine does falls on all of them alike.  Each run's
# wall time and CPU time (user + system, from wait4) are kept; then the peak
# resident memory of one more run under GNU time.
job() {
  local name=$1 input=$2
  shift 2
  echo "  $name: $*" >&2
  python3 - "$name" "$input" "$runs" "$@" >>"$rows" <<'PY'
import os, statistics, subprocess, sys, time
name, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = [a.split("|", 2) for a in sys.argv[4:]]
walls = [[] for _ in entries]
cpus = [[] for _ in entries]
devnull = os.open(os.devnull, os.O_WRONLY)
for round_ in range(runs + 1):
    for i, (role, label, command) in enumerate(entries):
        start = time.perf_counter()
        child = subprocess.Popen(command.split() + [path], stdout=devnull)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("%s failed" % command)
        if round_ > 0:
            walls[i].append(wall * 1000)
            cpus[i].append((usage.ru_utime + usage.ru_stime) * 1000)
for i, (role, label, command) in enumerate(entries):
    peak = subprocess.run(["/usr/bin/time", "-f", "%M"] + command.split() + [path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          check=True).stderr.strip().splitlines()[-1]
    print("\t".join([name, role, label, str(os.path.getsize(path)),
                     "%.1f" % statistics.mean(walls[i]), "%.1f" % statistics.median(walls[i]),
                     "%.1f" % statistics.mean(cpus[i]), peak]))
PY
}

echo "timing ($runs rounds)" >&2
b64=("ours|b64decode|$bin/b64decode")
qp=("ours|qpdecode|$bin/qpdecode")
if [ -n "$base" ]; then
  b64+=("baseline|b64decode ($base_name)|$base/b64decode")
  qp+=("baseline|qpdecode ($base_name)|$base/qpdecode")
fi
b64+=("peer|base64 -d|base64 -d")
qp+=("peer|python3 -m quopri -d|python3 -m quopri -d")
if command -v qprint >/dev/null; then
  qp+=("peer|qprint -d|qprint -d")
fi
job b64decode random.b64 "${b64[@]}"
job qpdecode text.qp "${qp[@]}"
job b64encode random.bin "ours|b64encode|$bin/b64encode" "peer|base64 -w 76|base64 -w 76"

python3 - "$rows" "$peak_limit_kib" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
limit = int(sys.argv[2])
ours = {job: r for r in rows for job in [r[0]] if r[1] == "ours"}
print("%-10s %-34s %6s | %9s %9s %9s | %9s %8s" %
      ("job", "program", "input", "mean ms", "median ms", "cpu ms", "peak KiB", "vs ours"))
job_before = None
failed = []
for job, role, label, size, mean, median, cpu, peak in rows:
    if job_before is not None and job != job_before:
        print()
    job_before = job
    # vs ours: how many times longer than this tree it takes (median wall)
    versus = float(median) / float(ours[job][5])
    print("%-10s %-34s %4dMB | %9s %9s %9s | %9s %7.2fx" %
          (job, label, int(size) // 1000000, mean, median, cpu, peak, versus))
print()
for job in ("b64decode", "qpdecode"):
    peak = int(ours[job][7])
    ok = peak <= limit
    print("%s %s peak memory: %d KiB on %d MB (limit %d KiB)" %
          ("PASS" if ok else "FAIL", job, peak, int(ours[job][3]) // 1000000, limit))
    if not ok:
        failed.append(job + " memory")
    for _, role, label, _, mean, median, cpu, _ in (r for r in rows if r[0] == job):
        if role != "baseline":
            continue
        faster = float(ours[job][5]) < float(median) and float(ours[job][6]) < float(cpu)
        print("%s %s faster than %s: median %s ms vs %s ms, cpu %s ms vs %s ms" %
              ("PASS" if faster else "FAIL", job, label, ours[job][5], median, ours[job][6], cpu))
        if not faster:
            failed.append(job + " speed")
sys.exit(1 if failed else 0)
EOF
