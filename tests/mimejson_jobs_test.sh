#!/bin/sh
# mimejson -j N writes byte for byte what one job writes: the corpus as one
# archive (cut into many ranges: a range is at most a sixteenth of a job's
# share of the file), with and without the options that change the records,
# in 2, 3 and 4 threads, in pieces (--piece) run with threads, and through a
# pipe; and the corpus as a list of files (one range each) with a name that
# cannot be read among them, its error record in its place.
#
# Arguments: MIMEJSON CORPUS_DIR.   Exit status 77 means skipped.
set -u
mimejson=$1
corpus=$2
[ -d "$corpus" ] || { echo "SKIP: no corpus at $corpus"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-jobs.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

find "$corpus" -type f ! -path "$corpus/LICENSES/*" ! -name SOURCES.md | LC_ALL=C sort >"$work/names"
[ -s "$work/names" ] || { echo "SKIP: the corpus holds no message"; exit 77; }
while IFS= read -r name; do
    printf 'From corpus@example.org Thu Jan  1 00:00:00 1970\n'
    cat "$name"
    [ -n "$(tail -c 1 "$name")" ] && printf '\n'
    printf '\n'
done <"$work/names" >"$work/archive.mbox"
archive=$work/archive.mbox
count=$(grep -c '^From ' "$archive")

status=0
fail() {
    echo "FAIL: $*"
    status=1
}
# run OUT ARGS...: mimejson ARGS into OUT; it must succeed and say nothing.
run() {
    out=$1
    shift
    if ! "$mimejson" --no-progress "$@" >"$out" 2>"$out.err"; then
        fail "mimejson $* failed: $(head -c 500 "$out.err")"
    elif [ -s "$out.err" ]; then
        fail "mimejson $* wrote on standard error: $(head -c 500 "$out.err")"
    fi
}

for options in "" "--headers --bodies" "--bodies --max-body 100 --attached --groups" "--unquote"; do
    # shellcheck disable=SC2086 # the options are words
    run "$work/one.jsonl" -j 1 $options "$archive"
    lines=$(wc -l <"$work/one.jsonl")
    [ "$lines" -eq "$count" ] || fail "$lines records of $count messages ($options)"
    for jobs in 2 3 4; do
        # shellcheck disable=SC2086
        run "$work/jobs.jsonl" -j "$jobs" $options "$archive"
        cmp -s "$work/one.jsonl" "$work/jobs.jsonl" || fail "-j $jobs differs from -j 1 ($options)"
    done
    : >"$work/pieces.jsonl"
    for k in 1 2 3; do
        # shellcheck disable=SC2086
        run "$work/piece.jsonl" -j 2 --piece "$k/3" $options "$archive"
        cat "$work/piece.jsonl" >>"$work/pieces.jsonl"
    done
    cmp -s "$work/one.jsonl" "$work/pieces.jsonl" || fail "3 pieces with -j 2 differ from -j 1 ($options)"
    # shellcheck disable=SC2086
    if ! cat "$archive" | "$mimejson" --no-progress -j 2 $options >"$work/pipe.jsonl"; then
        fail "mimejson -j 2 failed on a pipe ($options)"
    fi
    sed "s|\"file\":\"$archive\"|\"file\":\"-\"|" "$work/one.jsonl" >"$work/one-renamed.jsonl"
    cmp -s "$work/one-renamed.jsonl" "$work/pipe.jsonl" || fail "a pipe with -j 2 differs from the file ($options)"
done

# The files one by one, a name that cannot be read in the middle: the same
# records and the same error record in its place, whatever the threads.
{
    head -n 100 "$work/names"
    echo "$work/no such file"
    tail -n +101 "$work/names"
} >"$work/list"
for jobs in 1 4; do
    "$mimejson" --no-progress -j "$jobs" --headers --bodies --files-from "$work/list" \
        >"$work/files-$jobs.jsonl" 2>"$work/files-$jobs.err"
    [ $? -eq 1 ] || fail "-j $jobs: the unreadable name does not give status 1"
    grep -q "no such file at 0: No such file or directory" "$work/files-$jobs.err" ||
        fail "-j $jobs: no note of the unreadable name: $(head -c 300 "$work/files-$jobs.err")"
done
cmp -s "$work/files-1.jsonl" "$work/files-4.jsonl" || fail "the list of files with -j 4 differs from -j 1"
[ "$(sed -n 101p "$work/files-4.jsonl" | grep -c '"error":')" -eq 1 ] ||
    fail "the error record is not the 101st line"

[ $status -eq 0 ] && echo "$count messages: -j 1, 2, 3, 4, pieces and a pipe write the same records"
exit $status
