#!/usr/bin/env python3
"""Decoded leaf payloads of messages, as Python's email package sees them.

usage: mimeextract_payloads.py OUTDIR MESSAGE...

For the K-th message (K counting from 1) writes the decoded payload of every
leaf part (walk() order, parts that are not multipart) to OUTDIR/K/N, N
counting from 1, and prints one line per leaf: "K N content-type".  One
process serves every message: starting Python per message costs more than
the parsing.
"""
import email
import email.policy
import os
import sys


def extract(path, outdir, number):
    # From bytes, not from a file: reading a file turns CR LF and a lone CR
    # into LF before the parser sees them, and a part's bytes are its own.
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    os.mkdir(outdir)
    index = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        index += 1
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        with open(os.path.join(outdir, str(index)), "wb") as out:
            out.write(payload)
        # One word, as mimeextract lists it: a malformed type can hold
        # white space and line breaks.
        ctype = "".join(c if " " < c != "\x7f" else "?" for c in part.get_content_type())
        print(number, index, ctype)


def main():
    if len(sys.argv) < 3:
        print("usage: mimeextract_payloads.py OUTDIR MESSAGE...", file=sys.stderr)
        return 2
    for number, path in enumerate(sys.argv[2:], start=1):
        extract(path, os.path.join(sys.argv[1], str(number)), number)
    return 0


if __name__ == "__main__":
    sys.exit(main())
