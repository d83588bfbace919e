#!/usr/bin/env bash
# Times b64decode, b64encode and qpdecode against other implementations on
# ~100 MB inputs and prints a table: mean wall and CPU time (hyperfine),
# speed-ups, and peak resident memory (/usr/bin/time -v).  Also shows that b64encode's
# peak memory does not grow with the size of the file.
#
#   bench/codec_compare.sh            # builds into build/ (Release) first
#   MOX_BUILD_DIR=/some/build RUNS=5 bench/codec_compare.sh
#
# Peers: coreutils base64, qprint, python3 (quopri); hyperfine for timing.
# Missing packages are installed from Debian when run as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build}
runs=${RUNS:-10}
size_mb=${SIZE_MB:-100}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v qprint >/dev/null || need+=(qprint)
command -v python3 >/dev/null || need+=(python3)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target b64decode b64encode qpdecode >/dev/null
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/codec-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Deterministic inputs: pseudo-random bytes, and mail-like text (ASCII words,
# UTF-8 words, "=" and TABs) encoded as quoted-printable.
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
base64 -w 76 random75.bin > random.b64
head -c 1000 random.bin > small.bin

# The tools must agree with their peers before their speed means anything.
"$bin/b64decode" random.b64 | cmp -s - random75.bin || { echo "b64decode output differs" >&2; exit 1; }
"$bin/b64encode" random.bin > encoded.txt
"$bin/b64decode" encoded.txt | cmp -s - random.bin || { echo "b64encode round trip differs" >&2; exit 1; }
rm -f encoded.txt
qprint -d text.qp > qprint.out
"$bin/qpdecode" text.qp | cmp -s - qprint.out || { echo "qpdecode output differs" >&2; exit 1; }
rm -f qprint.out

times() { # hyperfine means in ms for one command: wall, then user + system
  hyperfine -N --warmup 1 --runs "$runs" --output=null --export-json t.json "$1" >/dev/null 2>&1
  python3 -c 'import json; r = json.load(open("t.json"))["results"][0]
print("%.1f %.1f" % (r["mean"] * 1000, (r["user"] + r["system"]) * 1000))'
}
peak() { # maximum resident set size in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
}
mb() { echo $(( $(stat -c %s "$1") / 1000000 )); }
ratio() { python3 -c "print('%.2fx' % ($1 / $2))"; }

# Wall time is what a user waits for; CPU time (user + system) is steadier
# on a machine that other work shares.
printf '%-10s %-22s %6s | %9s %9s %7s | %9s %9s %7s | %9s %9s\n' \
  tool peer input "wall ms" "peer" speedup "cpu ms" "peer" speedup "peak KiB" "peer"
row() { # tool, input, peer command (words)
  local tool=$1 input=$2
  shift 2
  local ours peer
  read -r ours_wall ours_cpu < <(times "$bin/$tool $input")
  read -r peer_wall peer_cpu < <(times "$* $input")
  printf '%-10s %-22s %4sMB | %9s %9s %7s | %9s %9s %7s | %9s %9s\n' "$tool" "$*" "$(mb "$input")" \
    "$ours_wall" "$peer_wall" "$(ratio "$peer_wall" "$ours_wall")" \
    "$ours_cpu" "$peer_cpu" "$(ratio "$peer_cpu" "$ours_cpu")" \
    "$(peak "$bin/$tool" "$input")" "$(peak "$@" "$input")"
}
row b64decode random.b64 base64 -d
row b64encode random.bin base64 -w 76
row qpdecode text.qp qprint -d
row qpdecode text.qp python3 -m quopri -d

echo
echo "b64encode peak memory: $(peak "$bin/b64encode" small.bin) KiB on $(stat -c %s small.bin) bytes," \
     "$(peak "$bin/b64encode" random.bin) KiB on $(mb random.bin) MB"
