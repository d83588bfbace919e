#!/usr/bin/env python3
"""An mbox of real mail for the benchmarks: every message of the corpus once
as an mbox message (mboxrd: a line that begins ">*From " gains a '>'), then
that pass over and over until the target size.

    real_mail_mbox.py CORPUS TARGET_BYTES OUT
"""
import os
import re
import sys


def main():
    corpus, target, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    quote = re.compile(rb"^(>*From )", re.M)
    one = bytearray()
    count = 0
    for folder, dirs, files in sorted(os.walk(corpus)):
        dirs.sort()
        if "LICENSES" in folder.split(os.sep):
            continue
        for name in sorted(files):
            if name.endswith(".md"):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if not data.endswith(b"\n"):
                data += b"\n"
            one += b"From corpus@example.org Thu Jan  1 00:00:00 1970\n"
            one += quote.sub(rb">\1", data) + b"\n"
            count += 1
    passes = max(1, target // len(one))
    with open(path, "wb") as out:
        for _ in range(passes):
            out.write(one)
    print("%d corpus messages, %d passes, %d messages, %.1f MiB"
          % (count, passes, count * passes, passes * len(one) / (1 << 20)), file=sys.stderr)


if __name__ == "__main__":
    main()
