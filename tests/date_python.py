#!/usr/bin/env python3
"""What Python's email.utils.parsedate_to_datetime makes of date values:
"<RFC 3339><TAB><seconds since the epoch>", or "error" when it raises.  A
result without zone (Python's answer for "-0000") is written with "-00:00"
and its time taken as UTC, which is what "-0000" means.

    date_python.py TABLE         one line per case of the date table
    date_python.py --corpus DIR  one line per Date field of every message
                                 below DIR (LICENSES/ and SOURCES.md left
                                 out): "<file><TAB><value in hex><TAB>" and
                                 the result, the value raw but unfolded"""
import datetime
import email.policy
import email.utils
import re
import sys

from corpus_messages import corpus_messages


def unescape(text):
    def one(m):
        s = m.group(0)
        return {"\\t": "\t", "\\r": "\r", "\\n": "\n", "\\\\": "\\"}.get(s) or chr(int(s[2:], 16))
    raw = re.sub(r"\\x[0-9a-fA-F]{2}|\\[trn\\]", one, text)
    # \xHH stands for a byte: rebuild the bytes, then read them as the
    # email package reads a header it got as bytes.
    return raw.encode("latin-1").decode("utf-8", "surrogateescape")


def python_reading(value):
    try:
        dt = email.utils.parsedate_to_datetime(value)
    except Exception:
        return "error"
    if dt.tzinfo is None:
        text = dt.isoformat() + "-00:00"
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    else:
        text = dt.isoformat()
    return "%s\t%d" % (text, int(dt.timestamp()))


def table(path):
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("#") or line == "":
            continue
        print(python_reading(unescape(line.split("\t")[0])))


def corpus(top):
    for rel, msg in corpus_messages(top):
        for name, value in msg.raw_items():
            if name.lower() != "date":
                continue
            raw = re.sub(r"\r?\n(?=[ \t])", "", value).encode("ascii", "surrogateescape")
            text = raw.decode("ascii", "surrogateescape")
            print("%s\t%s\t%s" % (rel, raw.hex(), python_reading(text)))


if sys.argv[1] == "--corpus":
    corpus(sys.argv[2])
else:
    table(sys.argv[1])
