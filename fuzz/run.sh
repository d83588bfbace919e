#!/usr/bin/env bash
# Runs fuzz targets for a bounded time, one after the other.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# Without targets every BUILD_DIR/bin/*_fuzz runs.  Seeds come from
# ../shared/corpus when it is there: the messages themselves, and per-target
# seeds cut out of them (header lines, address values, base64 and
# quoted-printable bodies) into BUILD_DIR/fuzz-seeds; message_fuzz also gets
# messages in every multibyte charset, corpus or not.  Each target's working
# corpus lives in BUILD_DIR/fuzz-corpus/<target> and grows between runs.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
shared="$here/../../shared/corpus"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    targets+=("$build/bin/$name")
  done
else
  targets=("$build"/bin/*_fuzz)
fi

cut_seeds=""
if command -v python3 >/dev/null 2>&1; then
  rm -rf "$build/fuzz-seeds"
  python3 "$here/seeds.py" "$shared" "$build/fuzz-seeds" >/dev/null
  cut_seeds="$build/fuzz-seeds"
fi

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ ! -x "$target" ]; then
    echo "!! no fuzz target $target"
    status=1
    continue
  fi
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=()
  if [ -d "$shared" ]; then
    seeds=("$shared")
  fi
  if [ -n "$cut_seeds" ] && [ -d "$cut_seeds/$name" ]; then
    seeds+=("$cut_seeds/$name")
  fi
  case "$name" in
    message_fuzz) max_len=65536 ;;
    *) max_len=8192 ;;
  esac
  echo "== $name: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -max_len="$max_len" \
      -dict="$here/mail.dict" -print_final_stats=1 -artifact_prefix="$build/" \
      "$work" "${seeds[@]}" 2>"$build/$name.log"; then
    echo "!! $name found a problem; see $build/$name.log"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$build/$name.log" | tail -n 2
  fi
done
exit $status
