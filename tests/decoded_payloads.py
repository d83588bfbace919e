#!/usr/bin/env python3
"""Python's decoding of the body of every leaf part of every message.

    tests/decoded_payloads.py CORPUS_DIR

One line per leaf part, tab-separated: the message's path below
CORPUS_DIR, the part's number in Python's walk, its Content-Transfer-Encoding
value ("-" when absent; white space inside as "_"), the encoded body and
get_payload(decode=True), each in hex after an "x"; then the part's file
name (get_filename() with its RFC 2047 words decoded, as the reference
script reads it) in UTF-8 hex after an "x", and get_content_charset(), each
"-" when Python finds none.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference"))
import mail_records  # noqa: E402

from corpus_messages import corpus_messages  # noqa: E402


def main():
    corpus = sys.argv[1]
    for rel, message in corpus_messages(corpus):
        for number, part in enumerate(message.walk()):
            if part.is_multipart():
                continue
            # The body as read; get_payload(decode=False) would convert
            # 8-bit text to its charset first.
            raw = part._payload
            if not isinstance(raw, str):
                continue
            raw = raw.encode("ascii", "surrogateescape")
            decoded = part.get_payload(decode=True)
            cte = str(part.get("content-transfer-encoding", "")).strip() or "-"
            cte = "_".join(cte.split())
            name = part.get_filename()
            if name is not None:
                name = "x" + mail_records.clean(mail_records.decode_words(
                    mail_records.clean(name))).encode("utf-8").hex()
            charset = part.get_content_charset()
            sys.stdout.write("%s\t%d\t%s\tx%s\tx%s\t%s\t%s\n" % (
                rel, number, cte, raw.hex(), decoded.hex(), name or "-",
                mail_records.clean(charset) or "-"))


if __name__ == "__main__":
    main()
