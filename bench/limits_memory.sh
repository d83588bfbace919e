#!/usr/bin/env bash
# Shows that the parser's limits (mox_set_limit, mimejson --limit) bound
# what one hostile message makes a reader hold: the peak resident memory of
# mimejson and of the bare walk (walk_mbox) on messages built to make an
# unbounded reader grow (one 64 MiB body line, one 64 MiB header line, a
# million header fields, 100000 parts, multiparts nested 1000 deep) stays
# under 32 MB with the defaults, and the same runs with every limit lifted
# are shown beside them.
#
# Usage: bench/limits_memory.sh
# Programs from $MOX_BUILD_DIR/bin (default build-bench: make bench).
# Needs GNU time (/usr/bin/time) and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${MOX_BUILD_DIR:-$here/build-bench}/bin
limit_kb=32768
for p in mimejson walk_mbox; do
    if [[ ! -x $bin/$p ]]; then
        echo "no $p in $bin (run make bench, or set MOX_BUILD_DIR)" >&2
        exit 2
    fi
done
if ! /usr/bin/time -v true >/dev/null 2>&1; then
    echo "GNU time (/usr/bin/time -v) is needed" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
big = 64 << 20
with open(w + "/body-line.eml", "wb") as f:
    f.write(b"Subject: one long body line\n\n" + b"y" * big + b"\n")
with open(w + "/header-line.eml", "wb") as f:
    f.write(b"Subject: " + b"z" * big + b"\n\nbody\n")
with open(w + "/fields.eml", "wb") as f:
    f.write(b"X-Field: value\n" * 1000000 + b"\nbody\n")
with open(w + "/parts.eml", "wb") as f:
    f.write(b"Content-Type: multipart/mixed; boundary=b\n\n")
    f.write(b"--b\n\npart\n" * 100000 + b"--b--\n")
with open(w + "/depth.eml", "wb") as f:
    for i in range(1000):
        f.write(b"Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n" % (i, i))
    f.write(b"\ndeep\n")
PY

lift=(--limit header-bytes=0 --limit fields=0 --limit field-bytes=0 --limit parts=0
      --limit depth=0 --limit line-bytes=0)
peak() { # program args...: peak resident KB
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}
status=0
printf '%-18s %12s %12s %14s\n' message "walk_mbox KB" "mimejson KB" "lifted: KB"
for m in body-line header-line fields parts depth; do
    f=$work/$m.eml
    walk=$(peak "$bin/walk_mbox" "$f")
    json=$(peak "$bin/mimejson" --no-progress "$f")
    lifted=$(peak "$bin/mimejson" --no-progress "${lift[@]}" "$f")
    printf '%-18s %12s %12s %14s\n' "$m" "$walk" "$json" "$lifted"
    if (( walk > limit_kb || json > limit_kb )); then
        echo "FAIL: $m takes more than $limit_kb KB with the default limits" >&2
        status=1
    fi
done
exit $status
