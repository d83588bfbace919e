#!/usr/bin/env bash
# Shows that mimetrace streams: its peak resident memory on a 1 GB multipart
# message is the same as on a 10 MB one, and under 8 MB on both.
#
# Usage: bench/stream_memory.sh [path/to/mimetrace]
# Default program: build/bin/mimetrace (make).  Needs GNU time (/usr/bin/time)
# and python3; about 1 GB of free space in the temporary directory.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
mimetrace=${1:-$here/build/bin/mimetrace}
limit_kb=8192

if [[ ! -x $mimetrace ]]; then
    echo "no mimetrace at $mimetrace (run make first, or pass its path)" >&2
    exit 2
fi
if ! /usr/bin/time -v true >/dev/null 2>&1; then
    echo "GNU time (/usr/bin/time -v) is needed" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A multipart/mixed message of the given size: text parts, base64 parts and
# every tenth part a nested multipart/alternative, then the closing line.
generate() {
    python3 - "$1" "$2" <<'EOF'
import sys

path, size = sys.argv[1], int(sys.argv[2])
b64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\n"
text = "The quick brown fox jumps over the lazy dog, again and again and again.\n"

def part(i):
    if i % 10 == 9:
        return ("--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
                "--inner\nContent-Type: text/plain\n\n" + text * 20 +
                "--inner\nContent-Type: text/html\n\n<p>" + text * 20 +
                "--inner--\n")
    if i % 2:
        return ("--outer\nContent-Type: application/octet-stream; name=\"blob%d.bin\"\n"
                "Content-Transfer-Encoding: base64\n"
                "Content-Disposition: attachment; filename=\"blob%d.bin\"\n\n" % (i, i) +
                b64 * 40)
    return "--outer\nContent-Type: text/plain; charset=us-ascii\n\n" + text * 40

chunk = "".join(part(i) for i in range(200))
head = ("From: bench@example.org\nSubject: streaming\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\n\npreamble\n")
with open(path, "w") as f:
    f.write(head)
    written = len(head)
    while written < size:
        f.write(chunk)
        written += len(chunk)
    f.write("--outer--\nepilogue\n")
EOF
}

peak_kb() {
    /usr/bin/time -v "$mimetrace" "$1" 2>"$work/time.txt" >/dev/null
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

status=0
declare -A peaks
for run in 10MB:10000000 1GB:1000000000; do
    name=${run%%:*}
    size=${run##*:}
    file=$work/$name.eml
    generate "$file" "$size"
    actual=$(stat -c %s "$file")
    start=$(date +%s.%N)
    kb=$(peak_kb "$file")
    end=$(date +%s.%N)
    peaks[$name]=$kb
    printf '%-5s message: %11d bytes, mimetrace peak RSS %6d kB, %.1f s\n' \
        "$name" "$actual" "$kb" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    if ((kb >= limit_kb)); then
        echo "  over the limit of $limit_kb kB" >&2
        status=1
    fi
    rm -f "$file"
done

diff=$((peaks[1GB] - peaks[10MB]))
echo "difference 1GB - 10MB: ${diff#-} kB"
# Page-granular noise aside, a streaming reader's peak does not grow with
# the input: allow a few pages.
if ((${diff#-} > 256)); then
    echo "peak resident memory grows with the message size" >&2
    status=1
fi
exit $status
