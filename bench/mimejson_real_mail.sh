#!/usr/bin/env bash
# Times reading real mail: every message of ../shared/corpus (other mail
# libraries' test suites: many headers, short bodies, dozens of charsets)
# written into one mbox, over and over to about 200 MB.  Generated archives
# show only the best case; this is the figure a real archive gets.
#
# Side by side, over the same archive:
#   walk            bench/tools/walk_mbox: the bare walk (every entity,
#                   header record and body line pulled, nothing written),
#                   the floor under every program below
#   mimejson        the records, one JSON line per message
#   mimejson --bodies   the same with each text body decoded into it
#   python mox      mox.records from Python, a dict per message
#   python email    Python's email package: each message parsed
#                   (mailbox.mbox, email.message_from_binary_file, policy
#                   default), every part walked, its raw headers listed and
#                   its payload decoded (headers are not parsed further: the
#                   package's header registry stops with an exception on
#                   some of this mail)
# The C programs are timed RUNS times, the Python ones PY_RUNS times; the
# table gives the median, the user time and MiB/s.
#
# With BASELINE=COMMIT the walk and mimejson built at that commit are timed
# beside this tree's and the ratio printed; with RATIO=R as well, the status
# is 1 when this tree's mimejson is less than R times as fast.
#
#   bench/mimejson_real_mail.sh
#   BASELINE=395e215 RATIO=1.3 bench/mimejson_real_mail.sh
#   PYTHON=0 RUNS=5 bench/mimejson_real_mail.sh   the C programs only
#
# Environment: CORPUS (../shared/corpus), SIZE (200000000 bytes), RUNS (10),
# PY_RUNS (2), PYTHON (1; 0 leaves out the Python rows), MOX_BUILD_DIR
# (build-bench, configured Release), KEEP=1 keeps the work directory.
# Skipped (status 0) when the corpus is absent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${CORPUS:-$root/../shared/corpus}
build=${MOX_BUILD_DIR:-$root/build-bench}
target=${SIZE:-200000000}
runs=${RUNS:-10}
py_runs=${PY_RUNS:-2}
python=${PYTHON:-1}
# Debian's interpreter: the one the package is built against.
py=/usr/bin/python3

if [ ! -d "$corpus" ]; then
  echo "SKIP: no corpus at $corpus: real-mail timing not run" >&2
  exit 0
fi

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
. "$root/bench/install_missing.sh"
install_missing "${need[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-real-mail.XXXXXX")
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work" >&2
fi

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target mimejson walk_mbox >/dev/null
ours=$build/bin/mimejson
walk=$build/bin/walk_mbox

base_json=
base_walk=
if [ -n "${BASELINE:-}" ]; then
  echo "building mimejson and walk_mbox at $BASELINE" >&2
  mkdir "$work/baseline"
  git -C "$root" archive "$BASELINE" | tar -x -C "$work/baseline"
  cmake -S "$work/baseline" -B "$work/baseline/build" -DCMAKE_BUILD_TYPE=Release \
    -DMOX_BENCH=ON >/dev/null
  cmake --build "$work/baseline/build" -j 2 --target mimejson >/dev/null
  base_json=$work/baseline/build/bin/mimejson
  # Older trees have no walk_mbox: then only mimejson is compared.
  if cmake --build "$work/baseline/build" -j 2 --target walk_mbox >/dev/null 2>&1; then
    base_walk=$work/baseline/build/bin/walk_mbox
  fi
fi

# The corpus as an mbox, repeated to the target size.
python3 "$root/bench/real_mail_mbox.py" "$corpus" "$target" "$work/real.mbox"
mbox=$work/real.mbox
bytes=$(stat -c %s "$mbox")

# name <TAB> command, one a line, for each group timed.  mimejson runs in
# one thread (-j 1): the cost of the work, comparable with a baseline built
# before it had threads, and beside it with a thread per processor (its
# default; bench/mimejson_jobs.sh times -j 1 against -j 2 on its own).
c_rows=("walk	$walk $mbox"
  "mimejson	$ours -j 1 --no-progress $mbox >/dev/null"
  "mimejson --bodies	$ours -j 1 --no-progress --bodies $mbox >/dev/null"
  "mimejson, -j $(nproc)	$ours --no-progress $mbox >/dev/null")
if [ -n "$base_walk" ]; then
  c_rows+=("walk ($BASELINE)	$base_walk $mbox")
fi
if [ -n "$base_json" ]; then
  c_rows+=("mimejson ($BASELINE)	$base_json --no-progress $mbox >/dev/null"
    "mimejson --bodies ($BASELINE)	$base_json --no-progress --bodies $mbox >/dev/null")
fi
py_rows=()
if [ "$python" != 0 ]; then
  package=$(cd "$root/bench" && MOX_BUILD_DIR=$build "$py" -c \
    'from python_package import build_package; print(build_package())')
  cat >"$work/records.py" <<'PY'
import sys, mox
for record in mox.records(sys.argv[1]):
    pass
PY
  cat >"$work/email_package.py" <<'PY'
import email.policy, mailbox, sys
from email import message_from_binary_file

def parse(f):
    return message_from_binary_file(f, policy=email.policy.default)

for message in mailbox.mbox(sys.argv[1], factory=parse, create=False):
    for part in message.walk():
        for name, value in part.raw_items():
            pass
        if not part.is_multipart():
            part.get_payload(decode=True)
PY
  py_rows=("python mox.records	PYTHONPATH=$package $py $work/records.py $mbox"
    "python email	$py $work/email_package.py $mbox")
fi

time_rows() { # json-file runs warmup rows...
  local out=$1 n=$2 warm=$3
  shift 3
  local args=() row
  for row in "$@"; do
    args+=(--command-name "${row%%	*}" "${row#*	}")
  done
  hyperfine --warmup "$warm" --runs "$n" --export-json "$out" "${args[@]}" >&2
}
time_rows "$work/c.json" "$runs" 2 "${c_rows[@]}"
jsons=("$work/c.json")
if [ "${#py_rows[@]}" -gt 0 ]; then
  time_rows "$work/py.json" "$py_runs" 0 "${py_rows[@]}"
  jsons+=("$work/py.json")
fi

python3 - "$bytes" "${BASELINE:-}" "${RATIO:-}" "${jsons[@]}" <<'PY'
import json, sys
size = int(sys.argv[1]) / (1 << 20)
baseline, want = sys.argv[2], sys.argv[3]
results = [r for path in sys.argv[4:] for r in json.load(open(path))["results"]]
by_name = {r["command"]: r for r in results}
walk = by_name["walk"]["median"]
print("real mail, %.1f MiB" % size)
print("%-34s %9s %9s %9s %9s" % ("program", "median s", "user s", "MiB/s", "x walk"))
for r in results:
    print("%-34s %9.3f %9.3f %9.0f %9.2f"
          % (r["command"], r["median"], r["user"], size / r["median"], r["median"] / walk))
status = 0
if baseline:
    for name in ("walk", "mimejson", "mimejson --bodies"):
        old = by_name.get("%s (%s)" % (name, baseline))
        if old is not None:
            ratio = old["median"] / by_name[name]["median"]
            print("%s: this tree is %.2fx as fast as %s" % (name, ratio, baseline))
            if name == "mimejson" and want and ratio < float(want):
                print("GOAL MISSED: at least %sx" % want)
                status = 1
sys.exit(status)
PY
