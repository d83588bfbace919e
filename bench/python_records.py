#!/usr/bin/python3
"""Times mox.records over the 20,000 small messages as one mbox (the
archive bench/mimejson_compare.sh uses) against the Python reference
tests/reference/mail_records.py, after checking that both give the same
records, and prints both speeds and their ratio.

    bench/python_records.py                    20,000 messages
    SCALE=0.05 RUNS=3 bench/python_records.py  a quick run

Each side runs as a program of its own, interpreter start included: mox
turning every message into a dict (mox.records), then the same writing
each record as a JSON line (Records.next_json, what the reference writes).
mox.record called once per message, each given as bytes, is timed too.

Environment: SCALE (1), RUNS (5: the median is reported; the reference at
most 3), MOX_BUILD_DIR (build-bench: the package is built there with
-DMOX_PYTHON=ON when it is not importable yet), KEEP=1 keeps the archive.
Run with Debian's /usr/bin/python3.  Exit status 1 when mox.records is less
than 15 times as fast as the reference.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from python_package import build_package

ROOT = pathlib.Path(__file__).resolve().parents[1]
GOAL = 15.0

DICTS = """
import sys, mox
for record in mox.records(sys.argv[1]):
    pass
"""
LINES = """
import sys, mox
out = sys.stdout.buffer
with mox.records(sys.argv[1]) as found:
    for line in iter(found.next_json, None):
        out.write(line + b"\\n")
"""
EACH = """
import mailbox, sys, mox
messages = [m.as_bytes(unixfrom=False) for m in mailbox.mbox(sys.argv[1], create=False)]
start = __import__("time").perf_counter()
for data in messages:
    mox.record(data)
print(__import__("time").perf_counter() - start)
"""


def run(command, env, out=subprocess.DEVNULL):
    start = time.perf_counter()
    done = subprocess.run(command, env=env, check=True, stdout=out)
    return time.perf_counter() - start, done.stdout


def median_of(runs, command, env):
    return statistics.median(run(command, env)[0] for _ in range(runs))


def main():
    scale = float(os.environ.get("SCALE", "1"))
    runs = int(os.environ.get("RUNS", "5"))
    env = dict(os.environ, PYTHONPATH=str(build_package()))
    work = tempfile.mkdtemp(prefix="mox-python-records.")
    archive = os.path.join(work, "archive.mbox")
    reference = [sys.executable, str(ROOT / "tests" / "reference" / "mail_records.py"), archive]
    try:
        count = max(int(20000 * scale), 100)
        print("generating an mbox of %d messages" % count, file=sys.stderr)
        subprocess.run([sys.executable, str(ROOT / "bench" / "make_corpus.py"), "mbox", archive,
                        str(count)], check=True)
        mib = os.path.getsize(archive) / (1 << 20)

        # The same records on both sides before their speeds mean anything.
        ours = run([sys.executable, "-c", LINES, archive], env, subprocess.PIPE)[1]
        theirs = run(reference, env, subprocess.PIPE)[1]
        ours = [json.loads(line) for line in ours.splitlines()]
        theirs = [json.loads(line) for line in theirs.splitlines()]
        if len(ours) != len(theirs):
            sys.exit("mox wrote %d records, the reference %d" % (len(ours), len(theirs)))
        for a, b in zip(ours, theirs):
            for field in sorted(set(a) | set(b)):
                if a.get(field) != b.get(field):
                    sys.exit("records differ in %s: %r / %r" % (field, a.get(field), b.get(field)))
        print("%d records alike, every field" % len(ours), file=sys.stderr)

        print("timing, %d runs each (the reference %d)" % (runs, min(runs, 3)), file=sys.stderr)
        t_dicts = median_of(runs, [sys.executable, "-c", DICTS, archive], env)
        t_lines = median_of(runs, [sys.executable, "-c", LINES, archive], env)
        t_each = statistics.median(
            float(run([sys.executable, "-c", EACH, archive], env, subprocess.PIPE)[1])
            for _ in range(runs))
        t_reference = median_of(min(runs, 3), reference, env)
    finally:
        if os.environ.get("KEEP"):
            print("archive kept: %s" % archive, file=sys.stderr)
        else:
            os.remove(archive)
            os.rmdir(work)
    print("mbox of %d messages, %.1f MiB" % (count, mib))
    print("%-44s %9s %9s %12s" % ("records", "median s", "MiB/s", "messages/s"))
    for label, t in (("mox.records -> dicts (whole program)", t_dicts),
                     ("mox.records -> JSON lines (whole program)", t_lines),
                     ("mox.record per message, bytes (loop only)", t_each),
                     ("tests/reference/mail_records.py", t_reference)):
        print("%-44s %9.3f %9.1f %12.0f" % (label, t, mib / t, count / t))
    ratio = t_reference / t_dicts
    ok = ratio >= GOAL
    print("%s mox.records from Python: %.1fx the reference (goal %.0fx)" %
          ("PASS" if ok else "FAIL", ratio, GOAL))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
