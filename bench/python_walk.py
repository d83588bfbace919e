#!/usr/bin/python3
"""Walks the headers and body lines of the large benchmark message from
Python with mox and with the standard library's email package
(email.message_from_binary_file), and prints both speeds and their ratio.

    bench/python_walk.py                   the 200 MB message (bench/make_corpus.py big)
    SCALE=0.05 RUNS=3 bench/python_walk.py    a quick run

Environment: SCALE (1), RUNS (3: the median is reported), MOX_BUILD_DIR
(build-bench: the package is built there with -DMOX_PYTHON=ON when it is
not importable yet), KEEP=1 keeps the generated message.  Run with Debian's
/usr/bin/python3, whose pybind11 the package is built against.  Exit status
1 when mox is less than 5 times as fast as the email package.
"""
import email
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from python_package import build_package

ROOT = pathlib.Path(__file__).resolve().parents[1]
GOAL = 5.0


def import_mox():
    sys.path.insert(0, str(build_package()))
    import mox
    return mox


def walk_mox(mox, path):
    """Every header (name and value) and every body line, top level and parts."""
    headers = lines = size = 0
    with mox.open(path) as message:
        for header in message.headers():
            header.name, header.value
            headers += 1
        for line in message.lines():
            size += len(line)
            lines += 1
        for part in message.parts():
            for header in part.headers():
                header.name, header.value
                headers += 1
            for line in part.lines():
                size += len(line)
                lines += 1
    return headers, lines, size


def walk_email(path):
    """The same with the email package: the message is parsed whole, then
    its headers and the lines of every payload are walked."""
    headers = lines = size = 0
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f)
    for part in message.walk():
        for name, value in part.items():
            headers += 1
        if part.is_multipart():
            payload = part.preamble or ""
        else:
            payload = part.get_payload()
        for line in payload.splitlines():
            size += len(line)
            lines += 1
    return headers, lines, size


def timed(runs, job, *args):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = job(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    scale = float(os.environ.get("SCALE", "1"))
    runs = int(os.environ.get("RUNS", "3"))
    mox = import_mox()
    work = tempfile.mkdtemp(prefix="mox-python-walk.")
    path = os.path.join(work, "big.eml")
    try:
        size = max(int(200e6 * scale), 1000000)
        print("generating a %d MB message" % (size // 1000000), file=sys.stderr)
        subprocess.run([sys.executable, str(ROOT / "bench" / "make_corpus.py"), "big", path, str(size)],
                       check=True)
        mib = os.path.getsize(path) / (1 << 20)
        print("walking %.1f MiB, %d runs each (median)" % (mib, runs), file=sys.stderr)
        t_mox, r_mox = timed(runs, walk_mox, mox, path)
        t_email, r_email = timed(runs, walk_email, path)
    finally:
        if os.environ.get("KEEP"):
            print("message kept: %s" % path, file=sys.stderr)
        else:
            os.remove(path)
            os.rmdir(work)
    print("%-34s %9s %9s %9s %12s" % ("walk of headers and body lines", "seconds", "MiB/s", "headers", "lines"))
    print("%-34s %9.3f %9.1f %9d %12d" % ("mox (Python)", t_mox, mib / t_mox, r_mox[0], r_mox[1]))
    print("%-34s %9.3f %9.1f %9d %12d" % ("email.message_from_binary_file", t_email, mib / t_email,
                                          r_email[0], r_email[1]))
    ratio = t_email / t_mox
    ok = ratio >= GOAL
    print("%s mox walk from Python: %.2fx the email package (goal %.1fx)" % ("PASS" if ok else "FAIL", ratio, GOAL))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
