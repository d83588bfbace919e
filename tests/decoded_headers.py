#!/usr/bin/env python3
"""Python's reading of the header words and parameters of every message.

    tests/decoded_headers.py CORPUS_DIR

One line per item, tab-separated: the message's path below CORPUS_DIR, the
kind ("words" for Subject, From, To and Cc; "param" for Content-Disposition
filename and Content-Type name and charset), the parameter name ("-" for
words), the input in hex and Python's decoded text in hex ("-" when Python
finds no such parameter).  Words: str(make_header(decode_header(value)));
parameters: collapse_rfc2231_value(part.get_param(...)).  Both are given
the value unfolded, as the library's parser hands it out.
"""
import email
import email.header
import re
import sys
from email.header import decode_header, make_header
from email.utils import collapse_rfc2231_value

from corpus_messages import corpus_messages

WORDS = ("subject", "from", "to", "cc")
PARAMS = (("content-disposition", "filename"), ("content-type", "name"),
          ("content-type", "charset"))


def unfold(value):
    """RFC 5322 unfolding: a line break before white space goes."""
    return re.sub(r"\r?\n(?=[ \t])", "", value)


def raw(value):
    return value.encode("utf-8", "surrogateescape")


def main():
    corpus = sys.argv[1]
    out = sys.stdout
    for rel, message in corpus_messages(corpus):
        for part in message.walk():
            for key, value in part.items():
                if key.lower() not in WORDS or isinstance(value, email.header.Header):
                    continue
                value = unfold(value)
                try:
                    want = raw(str(make_header(decode_header(value)))).hex()
                except Exception:
                    continue  # Python gives up; nothing to compare
                out.write("%s\twords\t-\t%s\t%s\n" % (rel, raw(value).hex(), want))
            for header, param in PARAMS:
                value = part.get(header)
                if value is None or isinstance(value, email.header.Header):
                    continue
                got = part.get_param(param, header=header)
                want = "-" if got is None else raw(collapse_rfc2231_value(got)).hex()
                line = header + ": " + unfold(value)
                out.write("%s\tparam\t%s\t%s\t%s\n" % (rel, param, raw(line).hex(), want))


if __name__ == "__main__":
    main()
