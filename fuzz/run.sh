#!/usr/bin/env bash
# Runs every fuzz target for a bounded time.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# Seeds come from ../shared/corpus when it is there; each target's working
# corpus lives in BUILD_DIR/fuzz-corpus/<target> and grows between runs.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
shared="$here/../../shared/corpus"

status=0
for target in "$build"/bin/*_fuzz; do
  name=$(basename "$target")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=()
  if [ -d "$shared" ]; then
    seeds=("$shared")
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
