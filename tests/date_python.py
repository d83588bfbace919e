#!/usr/bin/env python3
"""Reads the date table (tests/data/dates.txt) and prints, for each case in
order, what Python's email.utils.parsedate_to_datetime makes of its input:
"<RFC 3339><TAB><seconds since the epoch>", or "error" when it raises.  A
result without zone (Python's answer for "-0000") is written with "-00:00"
and its time taken as UTC, which is what "-0000" means."""
import datetime
import email.utils
import re
import sys


def unescape(text):
    def one(m):
        s = m.group(0)
        return {"\\t": "\t", "\\r": "\r", "\\n": "\n", "\\\\": "\\"}.get(s) or chr(int(s[2:], 16))
    raw = re.sub(r"\\x[0-9a-fA-F]{2}|\\[trn\\]", one, text)
    # \xHH stands for a byte: rebuild the bytes, then read them as the
    # email package reads a header it got as bytes.
    return raw.encode("latin-1").decode("utf-8", "surrogateescape")


def main():
    for line in open(sys.argv[1], encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("#") or line == "":
            continue
        value = unescape(line.split("\t")[0])
        try:
            dt = email.utils.parsedate_to_datetime(value)
        except Exception:
            print("error")
            continue
        if dt.tzinfo is None:
            text = dt.isoformat() + "-00:00"
            dt = dt.replace(tzinfo=datetime.timezone.utc)
        else:
            text = dt.isoformat()
        print("%s\t%d" % (text, int(dt.timestamp())))


main()
