#!/usr/bin/env python3
"""The mimetrace job done with Python's email package, for bench/compare.sh:

    email_trace.py trace FILE         tagged trace of one message
    email_trace.py rebuild FILE...    each message parsed and written back

Same trace shape as gmime_trace.c."""
import sys
from email import policy
from email.parser import BytesParser

out = open(sys.stdout.fileno(), "w", encoding="utf-8", errors="surrogateescape",
           buffering=1 << 16, closefd=False)


def tagged_lines(tag, text):
    if not text:
        return
    if text.endswith("\n"):
        text = text[:-1]
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        out.write("%s:[%s]\n" % (tag, line))


def headers(message, tag):
    for name, value in message.items():
        out.write("%s:[%s: %s]\n" % (tag, name, value))


def walk(message, top):
    if message.is_multipart():
        if top:
            tagged_lines("LINE", message.preamble)
        out.write("\n")
        for child in message.get_payload():
            headers(child, "MHEADER")
            walk(child, False)
            out.write("\n")
    else:
        tagged_lines("LINE" if top else "MLINE", message.get_payload())


def main():
    parser = BytesParser(policy=policy.compat32)
    if sys.argv[1] == "trace":
        with open(sys.argv[2], "rb") as f:
            message = parser.parse(f)
        headers(message, "HEADER")
        out.write("\n")
        walk(message, True)
    else:
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                message = parser.parse(f)
            out.write(path + ":\n")
            out.flush()
            sys.stdout.buffer.write(message.as_bytes())
            sys.stdout.buffer.flush()
    out.flush()


main()
