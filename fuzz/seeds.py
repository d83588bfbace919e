#!/usr/bin/env python3
"""Cuts per-target fuzz seeds out of a directory of raw messages.

    fuzz/seeds.py CORPUS_DIR OUT_DIR

Writes OUT_DIR/<target>/<n> files: logical header lines (header_fuzz,
refold_fuzz, json_fuzz), address header values (address_fuzz), dates of
Date, Resent-Date and Received fields (date_fuzz), runs of base64 and
quoted-printable body lines (base64_fuzz, qp_fuzz, and behind a mode byte
transfer_decoder_fuzz), values with encoded words (encoded_words_fuzz) and
lines with RFC 2231 parameters (param_decode_fuzz).  Whole messages need no
cutting: the fuzz runner hands the corpus to message_fuzz as it is.

Whether or not CORPUS_DIR is there, message_fuzz also gets a message for
every multibyte charset: a Subject in encoded words and text parts in that
charset, as they stand, in base64 and in quoted-printable, each also cut
inside a character and with bytes the charset does not map.
"""
import base64
import hashlib
import quopri
import os
import re
import sys

ADDRESS = {b"to", b"from", b"cc", b"bcc", b"reply-to", b"sender", b"return-path",
           b"delivered-to", b"resent-to", b"resent-from", b"resent-cc"}
MAX_SEEDS = 3000      # per target
LINES_PER_SEED = 24   # body lines per codec seed


def logical_blocks(lines):
    """Yields (header lines of a block, body lines up to the next block)."""
    i = 0
    n = len(lines)
    while i < n:
        headers = []
        while i < n and lines[i] not in (b"", b"\r"):
            line = lines[i].rstrip(b"\r")
            if headers and line[:1] in (b" ", b"\t"):
                headers[-1] += line[1:]
            elif b":" in line:
                headers.append(line)
            else:
                break
            i += 1
        i += 1
        body = []
        while i < n and not lines[i].startswith(b"--"):
            body.append(lines[i])
            i += 1
        if i < n:
            i += 1  # the boundary line; a part's header block follows
        yield headers, body


# Mail label and Python codec of each multibyte charset, with a text in it.
MULTIBYTE = [
    ("gb2312", "gbk", "中文邮件，请查收。"),
    ("gbk", "gbk", "中文郵件"),
    ("gb18030", "gb18030", "中文邮件 €"),
    ("hz-gb-2312", "hz", "中文邮件"),
    ("big5", "big5", "繁體中文郵件"),
    ("big5-hkscs", "big5hkscs", "繁體中文 香港"),
    ("shift_jis", "shift_jis", "日本語のメール"),
    ("windows-31j", "cp932", "日本語のメール①"),
    ("shift_jisx0213", "shift_jisx0213", "日本語のメール"),
    ("euc-jp", "euc_jp", "日本語のメール"),
    ("euc-jisx0213", "euc_jis_2004", "日本語のメール"),
    ("iso-2022-jp", "iso2022_jp", "日本語のメール"),
    ("iso-2022-jp-2", "iso2022_jp_2", "日本語のメール"),
    ("euc-kr", "euc_kr", "한국어 메일"),
    ("ks_c_5601-1987", "cp949", "한국어 메일 똠방각하"),
    ("iso-2022-kr", "iso2022_kr", "한국어 메일"),
    ("johab", "johab", "한국어 메일"),
    ("utf-8", "utf-8", "Grüße, 日本語, 한국어 😀"),
    ("utf-7", "utf-7", "Grüße, 日本語"),
    ("utf-16", "utf-16", "Grüße, 日本語"),
    ("utf-16le", "utf-16-le", "Grüße, 日本語"),
    ("utf-32", "utf-32", "Grüße 😀"),
]
DAMAGE = b"\xa2\xe8\x80\xff"  # pairs and bytes many of them do not map


def charset_messages():
    """Yields a message for each multibyte charset."""
    for label, codec, text in MULTIBYTE:
        good = text.encode(codec)
        cut = good[:-1]  # a character cut short
        bad = good[:len(good) // 2] + DAMAGE + good[len(good) // 2:]
        word = base64.b64encode(good).decode()
        parts = [
            b"Content-Type: text/plain; charset=" + label.encode() + b"\n"
            b"Content-Transfer-Encoding: 8bit\n\n" + good + b"\n" + bad + b"\n",
            b"Content-Type: text/plain; charset=\"" + label.encode() + b"\"\n"
            b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(bad + cut),
            b"Content-Type: text/plain; charset=" + label.encode() + b"\n"
            b"Content-Transfer-Encoding: quoted-printable\n\n" + quopri.encodestring(cut),
        ]
        yield (b"Subject: =?" + label.encode() + b"?B?" + word.encode() + b"?=\n"
               b"MIME-Version: 1.0\n"
               b"Content-Type: multipart/mixed; boundary=\"b\"\n\n"
               + b"".join(b"--b\n" + part + b"\n" for part in parts) + b"--b--\n")


def main():
    corpus, out = sys.argv[1], sys.argv[2]
    seeds = {t: {} for t in ("header_fuzz", "refold_fuzz", "address_fuzz",
                             "base64_fuzz", "qp_fuzz", "date_fuzz", "json_fuzz",
                             "encoded_words_fuzz", "param_decode_fuzz",
                             "transfer_decoder_fuzz", "message_fuzz")}

    def add(target, data):
        if data and len(seeds[target]) < MAX_SEEDS:
            seeds[target].setdefault(hashlib.sha1(data).hexdigest(), data)

    for root, _, files in os.walk(corpus):
        for name in sorted(files):
            if not name.endswith((".eml", ".msg", ".txt")):
                continue
            with open(os.path.join(root, name), "rb") as f:
                lines = f.read().split(b"\n")
            for headers, body in logical_blocks(lines):
                encoding = b""
                for h in headers:
                    add("header_fuzz", h)
                    add("json_fuzz", h)
                    if len(h) > 60:
                        add("refold_fuzz", h)
                    field, _, value = h.partition(b":")
                    if field.strip().lower() in ADDRESS:
                        add("address_fuzz", value.lstrip(b" "))
                    if field.strip().lower() in (b"date", b"resent-date"):
                        add("date_fuzz", value.lstrip(b" "))
                    if field.strip().lower() == b"received" and b";" in value:
                        add("date_fuzz", value.rpartition(b";")[2].lstrip(b" "))
                    if b"=?" in value:
                        add("encoded_words_fuzz", value.strip())
                    if b"*=" in value or b"*0" in value:
                        add("param_decode_fuzz", b"\x01" + h)
                    if field.strip().lower() == b"content-transfer-encoding":
                        encoding = value.strip().lower()
                target = {b"base64": "base64_fuzz",
                          b"quoted-printable": "qp_fuzz"}.get(encoding)
                if target:
                    # transfer_decoder_fuzz: mode byte (0 base64, 1 QP), cut seed
                    mode = b"\x00" if target == "base64_fuzz" else b"\x01"
                    for k in range(0, len(body), LINES_PER_SEED):
                        run = b"\n".join(body[k:k + LINES_PER_SEED]) + b"\n"
                        add(target, run)
                        add("transfer_decoder_fuzz", mode + b"\x07" + run)

    for message in charset_messages():
        add("message_fuzz", message)

    for target, found in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for digest, data in found.items():
            with open(os.path.join(folder, digest), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(found)))


if __name__ == "__main__":
    main()
