#!/usr/bin/env bash
# Times mimeextract against ripmime and munpack on messages with large
# attachments and prints a table: mean wall time (hyperfine) and peak
# resident memory (/usr/bin/time -v).  The messages hold a short text part,
# a base64 attachment of SIZES megabytes (pseudo-random bytes) and a
# quoted-printable text attachment of a tenth of that, so peak memory at
# the different sizes shows whether it grows with the attachment.  Each
# program's decoded attachment is checked against the original bytes.
#
#   bench/extract_compare.sh             # builds into build/ (Release) first
#   MOX_BUILD_DIR=/some/build RUNS=5 SIZES="10 100" bench/extract_compare.sh
#
# Peers: ripmime and munpack (Debian packages ripmime, mpack); hyperfine for
# timing.  Missing packages are installed from Debian when run as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build}
runs=${RUNS:-5}
sizes=${SIZES:-10 100}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v ripmime >/dev/null || need+=(ripmime)
command -v munpack >/dev/null || need+=(mpack)
command -v python3 >/dev/null || need+=(python3)
[ -x /usr/bin/time ] || need+=(time)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target mimeextract >/dev/null
mimeextract=$build/bin/mimeextract

work=$(mktemp -d "${TMPDIR:-/tmp}/extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Deterministic messages: base64 in 76-character CR LF lines, as mailers
# write it, and quoted-printable mail-like text with soft line breaks.
python3 - $sizes <<'EOF'
import base64, quopri, random, sys
rng = random.Random(20261212)
words = [b"the", b"message", b"body", b"caf\xc3\xa9", b"na\xc3\xafve", b"\xe2\x82\xac100",
         b"a=b", b"tab\there", b"Gr\xc3\xbc\xc3\x9fe", b"quoted", b"printable", b"line"]
for mb in map(int, sys.argv[1:]):
    data = rng.randbytes(mb * 1000 * 1000)
    open(f"attachment-{mb}.bin", "wb").write(data)
    text = []
    size = 0
    while size < mb * 100 * 1000:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(1, 30))) + b"\n"
        text.append(line)
        size += len(line)
    text = b"".join(text)
    open(f"notes-{mb}.txt", "wb").write(text)
    b64 = base64.encodebytes(data).replace(b"\n", b"\r\n")
    qp = quopri.encodestring(text).replace(b"\n", b"\r\n")
    with open(f"message-{mb}.eml", "wb") as f:
        f.write(b"From: bench@example.com\r\nTo: you@example.com\r\n"
                b"Subject: large attachment\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=\"b-1\"\r\n\r\n"
                b"preamble\r\n--b-1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                b"See the attachments.\r\n--b-1\r\n"
                b"Content-Type: application/octet-stream; name=\"attachment.bin\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n"
                b"Content-Disposition: attachment; filename=\"attachment.bin\"\r\n\r\n")
        f.write(b64)
        f.write(b"--b-1\r\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
                b"Content-Transfer-Encoding: quoted-printable\r\n"
                b"Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n")
        f.write(qp)
        f.write(b"--b-1--\r\n")
EOF

cmd_mimeextract() { echo "'$mimeextract' -d out '$work/message-$1.eml'"; }
cmd_ripmime() { echo "ripmime -i '$work/message-$1.eml' -d out"; }
cmd_munpack() { echo "munpack -q -t -C out '$work/message-$1.eml'"; }

fresh() { rm -rf out && mkdir out; }

# Every program must give back the attachment's bytes.
for mb in $sizes; do
  for tool in mimeextract ripmime munpack; do
    fresh
    eval "$(cmd_$tool "$mb")" >/dev/null 2>&1 || true
    if ! cmp -s "out/attachment.bin" "attachment-$mb.bin"; then
      echo "$tool: attachment of message-$mb.eml not decoded correctly" >&2
      exit 1
    fi
  done
  # The text attachment too, its line breaks CR LF as in the message; MIME
  # gives its last line break to the boundary.
  fresh
  eval "$(cmd_mimeextract "$mb")"
  if ! cmp -s "out/notes.txt" <(perl -pe 's/\n/\r\n/' "notes-$mb.txt" | head -c -2); then
    echo "mimeextract: text attachment of message-$mb.eml not decoded correctly" >&2
    exit 1
  fi
done

peak_kb() {
  fresh
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}'
}

printf '%-12s %8s %12s %12s %14s\n' program "MB" "mean s" "stddev s" "peak RSS KiB"
for mb in $sizes; do
  for tool in mimeextract ripmime munpack; do
    cmd=$(cmd_$tool "$mb")
    hyperfine --runs "$runs" --warmup 1 --prepare 'rm -rf out && mkdir out' \
      --export-json "time.json" --style none "$cmd" >/dev/null 2>&1
    read -r mean stddev < <(python3 -c 'import json; r = json.load(open("time.json"))["results"][0]; print("%.3f %.3f" % (r["mean"], r["stddev"] or 0))')
    printf '%-12s %8s %12s %12s %14s\n' "$tool" "$mb" "$mean" "$stddev" "$(peak_kb "$cmd")"
  done
done
