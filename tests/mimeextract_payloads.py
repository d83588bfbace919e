#!/usr/bin/env python3
"""Decoded leaf payloads of a message, as Python's email package sees them.

usage: mimeextract_payloads.py MESSAGE OUTDIR

Writes the decoded payload of every leaf part (walk() order, parts that are
not multipart) to OUTDIR/N, N counting from 1, and prints one line per leaf:
"N content-type transfer-encoding" (lower case, "-" for no encoding).
"""
import email
import email.policy
import os
import sys


def main():
    if len(sys.argv) != 3:
        print("usage: mimeextract_payloads.py MESSAGE OUTDIR", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    index = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        index += 1
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        with open(os.path.join(sys.argv[2], str(index)), "wb") as out:
            out.write(payload)
        cte = part.get("Content-Transfer-Encoding")
        cte = str(cte).strip().lower() if cte is not None else "-"
        print(index, part.get_content_type(), cte.split()[0] if cte.split() else "-")
    return 0


if __name__ == "__main__":
    sys.exit(main())
