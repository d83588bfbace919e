#!/usr/bin/env bash
# Shows that no line decides the memory: the peak resident memory of each
# program (and the growth of the Python package's peak in decoded()) on
# messages whose body is one line of 50 MB, read from a file and through a
# pipe.  The decoded readings (mimejson, mimeextract, Python decoded()) take
# such a line in pieces and must stay under 16 MB; mimetrace hands out whole
# lines and holds the line once: under 60 MB.  mimejson --bodies holds the
# decoded body value and the record that shows it: its figure is printed,
# not checked (--max-body bounds it).  Nor are the figures of the message
# without headers read through a descriptor: whether its first line is a
# header field is known only at a colon, so a line of name characters is
# held whole (in memory it is looked at in place, and mimetrace reads it as
# the header it is to a strict reader).
#
# Usage: bench/long_line_memory.sh
# Environment: MOX_BUILD_DIR (default build/: the programs in bin/; the
# Python package in python/ when it was built there, else its figure is
# skipped), LINE_BYTES (50000000).  Needs GNU time (/usr/bin/time) and
# python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$here/build}
bin=$build/bin
bytes=${LINE_BYTES:-50000000}
decoded_limit_kb=16384
whole_limit_kb=61440

for program in mimejson mimeextract mimetrace; do
    if [[ ! -x $bin/$program ]]; then
        echo "no $program in $bin (run make first, or set MOX_BUILD_DIR)" >&2
        exit 2
    fi
done
if ! /usr/bin/time -f %M true >/dev/null 2>&1; then
    echo "GNU time (/usr/bin/time) is needed" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line of `bytes` bytes in a plain message; the same length of base64
# in a part of a multipart; quoted-printable with an "=XX" now and then; and
# a message with no header at all.
python3 - "$work" "$bytes" <<'EOF'
import sys

work, n = sys.argv[1], int(sys.argv[2])
head = b"From: a@b.c\nSubject: long\n"
with open(work + "/plain.eml", "wb") as f:
    f.write(head + b"Content-Type: text/plain\n\n" + b"x" * n + b"\n")
with open(work + "/base64.eml", "wb") as f:
    f.write(head + b"Content-Type: multipart/mixed; boundary=BB\n\n--BB\n"
            b"Content-Transfer-Encoding: base64\n\n" + b"QUJD" * (n // 4) + b"\n--BB--\n")
with open(work + "/qp.eml", "wb") as f:
    f.write(head + b"Content-Type: text/plain; charset=utf-8\n"
            b"Content-Transfer-Encoding: quoted-printable\n\n" +
            (b"x" * 1000 + b"=C3=A9") * (n // 1006) + b"\n")
with open(work + "/headerless.eml", "wb") as f:
    f.write(b"x" * n + b"\n")
EOF

status=0
# Prints a figure and checks it against a limit (0: none).
report() { # kb limit label
    local verdict=""
    if (($2 > 0 && $1 > $2)); then
        verdict="  over the limit of $2 kB"
        status=1
    fi
    printf '%-52s %8d kB%s\n' "$3" "$1" "$verdict"
}
peak() { # limit label command...
    local limit=$1 label=$2
    shift 2
    /usr/bin/time -o "$work/time" -f %M "$@" >/dev/null 2>&1 || true
    report "$(tail -1 "$work/time")" "$limit" "$label"
}
peak_piped() { # limit label file command... : the file through a pipe
    local limit=$1 label=$2 file=$3
    shift 3
    cat "$file" | /usr/bin/time -o "$work/time" -f %M "$@" >/dev/null 2>&1 || true
    report "$(tail -1 "$work/time")" "$limit" "$label"
}
# The growth of the interpreter's peak while the body is decoded (the
# interpreter and the package alone take some megabytes before), and the
# peak itself.
python_growth() { # file message|part
    PYTHONPATH=$build/python /usr/bin/python3 -c '
import resource, sys
import mox
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with mox.open(sys.argv[1]) as message:
    if sys.argv[2] == "part":
        total = sum(len(chunk) for part in message.parts() for chunk in part.decoded())
    else:
        total = sum(len(chunk) for chunk in message.decoded())
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(after - before, after)
' "$@"
}

echo "peak resident memory, one body line of $bytes bytes:"
for kind in plain base64 qp headerless; do
    file=$work/$kind.eml
    out=$work/out-$kind
    mkdir -p "$out"
    limit=$decoded_limit_kb
    whole=$whole_limit_kb
    if [[ $kind == headerless ]]; then
        echo "(without headers, through a descriptor: not checked)"
        limit=0
        whole=0
    fi
    peak $decoded_limit_kb "mimejson $kind.eml" "$bin/mimejson" "$file"
    peak_piped $limit "mimejson - (pipe) $kind.eml" "$file" "$bin/mimejson" -
    peak 0 "mimejson --bodies $kind.eml (not checked)" "$bin/mimejson" --bodies "$file"
    peak $decoded_limit_kb "mimejson --max-body 1000 $kind.eml" \
        "$bin/mimejson" --max-body 1000 "$file"
    peak $limit "mimeextract -d DIR $kind.eml" "$bin/mimeextract" -d "$out" "$file"
    rm -rf "${out:?}"/*
    peak_piped $limit "mimeextract -d DIR - (pipe) $kind.eml" \
        "$file" "$bin/mimeextract" -d "$out" -
    rm -rf "$out"
    peak $whole "mimetrace $kind.eml" "$bin/mimetrace" "$file"
    if [[ -d $build/python/mox ]]; then
        where=message
        [[ $kind == base64 ]] && where=part
        read -r growth kb < <(python_growth "$file" "$where")
        report "$growth" $limit "python decoded() $kind.eml, growth (peak $kb)"
    fi
done
if [[ ! -d $build/python/mox ]]; then
    echo "(no Python package in $build/python: its figures are skipped)"
fi
exit $status
