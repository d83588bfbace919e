#!/bin/sh
# One archive split over processes by GNU parallel at its "From " lines
# gives exactly the records of a single run, whatever their order and the
# offsets (counted from the start of each piece).  Split by --piece instead,
# with the jobs' output kept in order (-k), it gives the single run's
# output byte for byte.
#
# The archive holds every corpus message, each after an envelope line and
# followed by a framing empty line.
#
# Arguments: MIMEJSON CORPUS_DIR.   Exit status 77 means skipped.
set -u
mimejson=$1
corpus=$2
command -v parallel >/dev/null 2>&1 || { echo "SKIP: GNU parallel is not installed"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "SKIP: python3 is not installed"; exit 77; }
[ -d "$corpus" ] || { echo "SKIP: no corpus at $corpus"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-parallel.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# parallel keeps its notes under $HOME.
HOME=$work
export HOME

find "$corpus" -type f ! -path "$corpus/LICENSES/*" ! -name SOURCES.md | LC_ALL=C sort >"$work/names"
[ -s "$work/names" ] || { echo "SKIP: the corpus holds no message"; exit 77; }
while IFS= read -r name; do
    printf 'From corpus@example.org Thu Jan  1 00:00:00 1970\n'
    cat "$name"
    # The message's last line ends, then the framing empty line.
    [ -n "$(tail -c 1 "$name")" ] && printf '\n'
    printf '\n'
done <"$work/names" >"$work/archive.mbox"

if ! "$mimejson" --no-progress "$work/archive.mbox" >"$work/single.jsonl"; then
    echo "FAIL: mimejson failed on the whole archive"
    exit 1
fi
# Small blocks, so that the corpus archive is cut into many pieces.
if ! parallel --will-cite --pipe-part --block 64k --recstart 'From ' -j 2 \
        -a "$work/archive.mbox" "$mimejson" --no-progress >"$work/split.jsonl"; then
    echo "FAIL: mimejson failed on a piece"
    exit 1
fi

if ! parallel --will-cite -k -j 2 "$mimejson" --no-progress --piece {}/13 "$work/archive.mbox" \
        ::: $(seq 13) >"$work/pieces.jsonl"; then
    echo "FAIL: mimejson failed on a piece (--piece)"
    exit 1
fi
if ! cmp -s "$work/single.jsonl" "$work/pieces.jsonl"; then
    echo "FAIL: 13 pieces (--piece) in order differ from the single run"
    exit 1
fi

python3 - "$work/single.jsonl" "$work/split.jsonl" <<'PY'
import json, sys

def records(path):
    out = []
    pieces = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if record["source"]["offset"] == 0:
                pieces += 1
            # Where a record came from is all that differs.
            del record["source"]
            out.append(json.dumps(record, sort_keys=True))
    return sorted(out), pieces

single, _ = records(sys.argv[1])
split, pieces = records(sys.argv[2])
if pieces < 2:
    sys.exit("FAIL: the archive was not split (%d piece)" % pieces)
if not single:
    sys.exit("FAIL: no records")
if single != split:
    missing = set(single) - set(split)
    extra = set(split) - set(single)
    print("FAIL: %d records of the single run missing from the split run, %d extra"
          % (len(missing), len(extra)))
    for r in sorted(missing)[:3]:
        print("  missing:", r[:300])
    for r in sorted(extra)[:3]:
        print("  extra:  ", r[:300])
    sys.exit(1)
print("%d records alike in one run and in %d pieces" % (len(single), pieces))
PY
