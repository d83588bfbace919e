#!/usr/bin/env bash
# The shared library costs no speed: the same programs linked with
# libmox.so.0 and with libmox.a, timed side by side on real mail, where
# calls into the library are most frequent (a call per header field, per
# body line and per part).
#
#   bench/shared_static.sh
#   ARCHIVE=/tmp/real.mbox TOLERANCE=1.05 bench/shared_static.sh
#
# Environment: ARCHIVE (default: the real-mail corpus ../shared/corpus as
# one mbox, repeated to SIZE bytes, 200000000), RUNS (10), MOX_BUILD_DIR
# (build-bench: the shared build; the static one is MOX_BUILD_DIR-static),
# TOLERANCE (1.05): the status is 1 when a shared row's fastest run is slower
# than its static one's by more than that factor.  Skipped (status 0) with neither an
# archive nor the corpus.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${CORPUS:-$root/../shared/corpus}
build=${MOX_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-10}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-shared.XXXXXX")
trap 'rm -rf "$work"' EXIT

archive=${ARCHIVE:-}
if [ -z "$archive" ]; then
  if [ ! -d "$corpus" ]; then
    echo "SKIP: no ARCHIVE and no corpus at $corpus: shared and static not timed" >&2
    exit 0
  fi
  archive=$work/real.mbox
  python3 "$root/bench/real_mail_mbox.py" "$corpus" "${SIZE:-200000000}" "$archive"
fi

targets=(mimejson walk_mbox)
for variant in shared static; do
  dir=$build
  flag=ON
  if [ $variant = static ]; then
    dir=$build-static
    flag=OFF
  fi
  echo "building (Release, MOX_SHARED=$flag) in $dir" >&2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON -DMOX_SHARED=$flag >/dev/null
  cmake --build "$dir" -j 2 --target "${targets[@]}" >/dev/null
done
# The bench build links walk_mbox with the library the build chose.
for variant in "$build" "$build-static"; do
  if readelf -d "$variant/bin/mimejson" | grep -q 'NEEDED.*libmox'; then
    [ "$variant" = "$build" ] || { echo "FAIL: $variant/bin/mimejson is linked shared" >&2; exit 1; }
  else
    [ "$variant" = "$build-static" ] || { echo "FAIL: $variant/bin/mimejson is linked static" >&2; exit 1; }
  fi
done

args=()
for row in "walk|bin/walk_mbox $archive" "mimejson -j 1|bin/mimejson --no-progress -j 1 $archive" \
  "mimejson -j 1 --bodies|bin/mimejson --no-progress -j 1 --bodies $archive"; do
  name=${row%%|*}
  command=${row#*|}
  args+=(--command-name "$name, shared" "$build/$command >/dev/null 2>&1")
  args+=(--command-name "$name, static" "$build-static/$command >/dev/null 2>&1")
done
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/t.json" "${args[@]}" >&2 ||
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/t.json" "${args[@]}" >&2

python3 - "$work/t.json" "$(stat -c %s "$archive")" "${TOLERANCE:-1.05}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2]) / (1 << 20)
tolerance = float(sys.argv[3])
print("shared against static library, %.1f MiB of real mail" % size)
# The fastest run of each is the one least disturbed by the rest of the
# machine: the ratio is read from those, the medians shown beside them.
print("%-24s %16s %16s %14s" % ("program", "shared min/med", "static min/med", "shared/static"))
missed = False
for shared, static in zip(results[0::2], results[1::2]):
    name = shared["command"].rsplit(", ", 1)[0]
    ratio = shared["min"] / static["min"]
    print("%-24s %7.3f/%-8.3f %7.3f/%-8.3f %14.3f"
          % (name, shared["min"], shared["median"], static["min"], static["median"], ratio))
    missed |= ratio > tolerance
if missed:
    print("GOAL MISSED: the shared library within %.2fx of the static one" % tolerance)
    sys.exit(1)
PY
