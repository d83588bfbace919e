#!/usr/bin/env bash
# mimecompose against its peers, then its throughput and memory on large
# bodies; prints a table.
#
# 1. The same message (From, To, Subject and one attachment of SIZE_MB
#    random bytes) written by mimecompose, by Python's email package
#    (EmailMessage, add_attachment, BytesGenerator) and by mpack
#    (mpack -s SUBJECT -o OUT FILE), side by side with hyperfine, each
#    output written to a file and checked first: mimeextract must give the
#    attachment back from every one.  Must hold: mimecompose at least 10
#    times faster than Python (mean wall time) and faster than mpack.
# 2. The writer (bench/tools/write_body.c), then mimecompose, with an
#    attachment of BIG_MB random bytes (base64) and with a text body of
#    BIG_MB mostly-ASCII UTF-8 text (quoted-printable, checked on a sample
#    of the same text), written to /dev/null so that the disk is not timed:
#    the best of RUNS wall times gives the throughput and GNU time the peak
#    resident memory.  Must hold: the writer's base64 >= 1 GiB/s and
#    quoted-printable >= 500 MiB/s, mimecompose's base64 >= 1 GiB/s, peak
#    <= 8 MiB for all (mimecompose's quoted-printable figure, which
#    includes its own UTF-8 check of the text, is shown).
#
#   bench/compose_compare.sh
#   SIZE_MB=20 BIG_MB=200 RUNS=3 bench/compose_compare.sh     (a quick run)
#
# Environment: MOX_BUILD_DIR (build-bench, configured Release), RUNS (5),
# SIZE_MB (100), BIG_MB (1024), KEEP=1 keeps the work directory (in TMPDIR,
# /tmp by default: it needs about 3 * BIG_MB + 4 * SIZE_MB of space).
# Missing packages (mpack, hyperfine, time) are installed from Debian when
# run as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-5}
size_mb=${SIZE_MB:-100}
big_mb=${BIG_MB:-1024}
peak_limit_kib=8192

need=()
command -v python3 >/dev/null || need+=(python3)
command -v mpack >/dev/null || need+=(mpack)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/compose-bench.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target mimecompose mimeextract write_body >/dev/null
bin=$build/bin
cd "$work"

echo "generating a $size_mb MB attachment, a $big_mb MiB one and $big_mb MiB of text" >&2
head -c $((size_mb * 1000 * 1000)) /dev/urandom >attachment.bin
head -c $((big_mb * 1024 * 1024)) /dev/urandom >big.bin
python3 - "$big_mb" <<'EOF'
import random, sys
mib = int(sys.argv[1])
rng = random.Random(20261214)
# Mail-like text: ASCII words, a few UTF-8 ones, "=" and TABs, lines of up
# to ~100 characters.
words = ["the", "message", "body", "report", "numbers", "quarter", "line", "mail", "a=b",
         "tab\there", "café", "Grüße", "€100", "naïve", "and", "of", "to", "with"]
weights = [8, 6, 6, 5, 5, 4, 6, 5, 1, 1, 1, 1, 1, 1, 9, 9, 9, 6]
lines, size = [], 0
while size < 4 * 1024 * 1024:
    line = " ".join(rng.choices(words, weights, k=rng.randint(1, 16))) + "\n"
    lines.append(line)
    size += len(line.encode())
block = "".join(lines).encode()
with open("sample.txt", "wb") as f:
    f.write(block)
with open("big.txt", "wb") as f:
    for _ in range(mib * 1024 * 1024 // len(block)):
        f.write(block)
EOF

cat >python_compose.py <<'EOF'
import sys
from email.generator import BytesGenerator
from email.message import EmailMessage
from email.policy import SMTP
path, out = sys.argv[1], sys.argv[2]
message = EmailMessage()
message["From"] = "ada@example.org"
message["To"] = "bob@example.org"
message["Subject"] = "subj"
with open(path, "rb") as f:
    message.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                           filename="attachment.bin")
with open(out, "wb") as f:
    BytesGenerator(f, policy=SMTP).flatten(message)
EOF

compose="$bin/mimecompose --from ada@example.org --to bob@example.org --subject subj"
ours="$compose --attach attachment.bin --crlf >out-ours.eml"
python="python3 python_compose.py attachment.bin out-python.eml"
mpack="mpack -s subj -o out-mpack.eml attachment.bin"

# Every program's message must give the attachment back before its time
# means anything.
for who in ours python mpack; do
  eval "${!who}"
  rm -rf "back-$who" && mkdir "back-$who"
  "$bin/mimeextract" -d "back-$who" "out-$who.eml" >/dev/null
  got=$(find "back-$who" -type f -size +0 -name '*.bin' | head -n 1)
  if [ -z "$got" ] || ! cmp -s "$got" attachment.bin; then
    echo "the message of $who does not give the attachment back" >&2
    exit 1
  fi
done
big_encoding=$($compose --text sample.txt | grep -m 1 -i '^Content-Transfer-Encoding:' || true)
case $big_encoding in
*quoted-printable*) ;;
*)
  echo "the text is not sent as quoted-printable: $big_encoding" >&2
  exit 1
  ;;
esac

echo "timing ($runs runs each)" >&2
hyperfine --style basic --warmup 1 --runs "$runs" --export-json times.json \
  --prepare "rm -f out-ours.eml out-python.eml out-mpack.eml && sync" \
  -n mimecompose "$ours" -n "python3 email" "$python" -n mpack "$mpack" >&2

# Throughput and memory on the large bodies.
measure() { # NAME BYTES COMMAND...: best wall time of RUNS and the largest peak
  local name=$1 bytes=$2
  shift 2
  local best="" peak=0 line wall kib
  for _ in $(seq "$runs"); do
    line=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -n 1)
    wall=${line% *}
    kib=${line#* }
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best=$wall; fi
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  printf '%s\t%s\t%s\t%s\n' "$name" "$bytes" "$best" "$peak" >>large.tsv
}
: >large.tsv
# The writer itself (bench/tools/write_body.c), then mimecompose, which
# reads a text body once more before, to check that it is UTF-8.
measure base64 "$(stat -c %s big.bin)" "$bin/write_body" big.bin
measure quoted-printable "$(stat -c %s big.txt)" "$bin/write_body" big.txt text
# shellcheck disable=SC2086
measure "mimecompose-base64" "$(stat -c %s big.bin)" $compose --attach big.bin
# shellcheck disable=SC2086
measure "mimecompose-qp" "$(stat -c %s big.txt)" $compose --text big.txt

python3 - times.json large.tsv "$peak_limit_kib" "$size_mb" <<'EOF'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
limit = int(sys.argv[3])
failed = []
ours = times["mimecompose"]
print("%-16s %10s %10s %10s %10s" % ("%d MB attachment" % int(sys.argv[4]), "mean ms", "median ms",
                                      "user ms", "vs ours"))
for name, r in times.items():
    print("%-16s %10.1f %10.1f %10.1f %9.1fx" % (name, r["mean"] * 1000, r["median"] * 1000,
                                                r["user"] * 1000, r["mean"] / ours["mean"]))
print()
print("%-18s %10s %10s %12s %10s" % ("large body", "MiB", "best s", "MiB/s", "peak KiB"))
rates = {}
peaks = {}
for line in open(sys.argv[2]):
    name, size, wall, peak = line.split()
    mib = int(size) / 1048576
    rate = mib / max(float(wall), 0.01)
    rates[name], peaks[name] = rate, int(peak)
    print("%-18s %10.0f %10.2f %12.0f %10s" % (name, mib, float(wall), rate, peak))
print()
checks = [
    ("mimecompose >= 10x faster than Python's email package",
     times["python3 email"]["mean"] >= 10 * ours["mean"],
     "%.1fx" % (times["python3 email"]["mean"] / ours["mean"])),
    ("mimecompose faster than mpack", times["mpack"]["mean"] > ours["mean"],
     "%.1fx" % (times["mpack"]["mean"] / ours["mean"])),
    ("writer base64 >= 1024 MiB/s", rates["base64"] >= 1024, "%.0f MiB/s" % rates["base64"]),
    ("writer quoted-printable >= 500 MiB/s", rates["quoted-printable"] >= 500,
     "%.0f MiB/s" % rates["quoted-printable"]),
    ("mimecompose base64 >= 1024 MiB/s", rates["mimecompose-base64"] >= 1024,
     "%.0f MiB/s" % rates["mimecompose-base64"]),
    ("mimecompose peak <= %d KiB" % limit,
     max(peaks["mimecompose-base64"], peaks["mimecompose-qp"]) <= limit,
     "%d KiB" % max(peaks["mimecompose-base64"], peaks["mimecompose-qp"])),
    ("base64 peak <= %d KiB" % limit, peaks["base64"] <= limit, "%d KiB" % peaks["base64"]),
    ("quoted-printable peak <= %d KiB" % limit, peaks["quoted-printable"] <= limit,
     "%d KiB" % peaks["quoted-printable"]),
]
for what, ok, figure in checks:
    print("%s %s: %s" % ("PASS" if ok else "FAIL", what, figure))
    if not ok:
        failed.append(what)
sys.exit(1 if failed else 0)
EOF
