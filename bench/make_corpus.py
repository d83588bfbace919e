#!/usr/bin/env python3
"""Deterministic inputs for bench/compare.sh.

    make_corpus.py big PATH BYTES      one multipart message of about BYTES
    make_corpus.py small DIR COUNT     COUNT messages of about 5 KB each
    make_corpus.py codec DIR BYTES     random.bin, random.b64, text.qp
    make_corpus.py repeat PATH BYTES   a large file made of one 1 MB block
    make_corpus.py mbox PATH COUNT     the COUNT small messages as one mbox
    make_corpus.py attachments PATH BYTES
                                       an mbox of messages with 100 MB
                                       attachments, about BYTES in all

Every message uses CR LF line ends.  The same arguments always give the
same bytes: everything comes from one seeded generator.
"""
import base64
import quopri
import random
import sys

SEED = 20261212
CRLF = b"\r\n"

WORDS = [w.encode() for w in (
    "the message body of a mail that was sent to the list yesterday and "
    "forwarded again with a few remarks about the meeting, the budget, "
    "caf\u00e9 na\u00efve \u20ac100 Gr\u00fc\u00dfe r\u00e9sum\u00e9 "
    "please find attached the report and the minutes; regards").split()]


def crlf(text):
    """LF-separated bytes to CR LF lines."""
    return text.replace(b"\r\n", b"\n").replace(b"\n", CRLF)


def paragraph(rng, lines):
    out = []
    for _ in range(lines):
        out.append(b" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 13))))
    return b"\n".join(out) + b"\n"


def text_body(rng, size):
    out = []
    total = 0
    while total < size:
        block = paragraph(rng, rng.randint(2, 8)) + b"\n"
        out.append(block)
        total += len(block)
    return b"".join(out)


def html_qp(rng, size):
    out = [b"<html><head><meta charset=\"utf-8\"><style>p { margin: 0 }</style></head><body>\n"]
    total = 0
    while total < size:
        block = (b"<p class=\"para\" style=\"font-family: Arial\">" +
                 paragraph(rng, rng.randint(1, 4)).replace(b"\n", b" ") + b"</p>\n")
        out.append(block)
        total += len(block)
    out.append(b"</body></html>\n")
    return quopri.encodestring(b"".join(out))


def base64_body(rng, size):
    return base64.encodebytes(rng.randbytes(size * 3 // 4))  # 76 columns


def headers(fields):
    return b"".join(name + b": " + value + b"\n" for name, value in fields)


def alternative(rng, tag, text_size, html_size):
    inner = b"=_alt_" + tag
    return (headers([(b"Content-Type", b"multipart/alternative; boundary=\"" + inner + b"\"")]) +
            b"\n--" + inner + b"\n" +
            headers([(b"Content-Type", b"text/plain; charset=utf-8"),
                     (b"Content-Transfer-Encoding", b"8bit")]) + b"\n" +
            text_body(rng, text_size) +
            b"--" + inner + b"\n" +
            headers([(b"Content-Type", b"text/html; charset=utf-8"),
                     (b"Content-Transfer-Encoding", b"quoted-printable")]) + b"\n" +
            html_qp(rng, html_size) +
            b"--" + inner + b"--\n")


def attachment(rng, tag, size):
    kind, ext = rng.choice([(b"application/pdf", b"pdf"), (b"image/png", b"png"),
                            (b"application/octet-stream", b"bin")])
    name = b"file " + tag + b"." + ext
    return (headers([(b"Content-Type", kind + b"; name=\"" + name + b"\""),
                     (b"Content-Transfer-Encoding", b"base64"),
                     (b"Content-Disposition", b"attachment;\n\tfilename=\"" + name + b"\"")]) +
            b"\n" + base64_body(rng, size))


def top_headers(rng, number, content_type):
    received = (b"from mx%d.example.net (mx%d.example.net [192.0.2.%d])\n"
                b"\tby mail.example.org (Postfix) with ESMTPS id 4F%05X\n"
                b"\tfor <list@example.org>; Tue, 8 Dec 2026 10:%02d:%02d +0100"
                % (number % 7, number % 7, number % 250, number, number % 60, number % 60))
    return headers([
        (b"Received", received),
        (b"From", b"\"Sender %d\" <sender%d@example.net>" % (number, number % 97)),
        (b"To", b"list@example.org, \"Someone Else\" <else@example.com>"),
        (b"Subject", b"Re: " + b" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 8)))),
        (b"Date", b"Tue, 8 Dec 2026 10:%02d:%02d +0100" % (number % 60, number * 7 % 60)),
        (b"Message-ID", b"<%d.%d@mail.example.net>" % (number, rng.randint(0, 10**9))),
        (b"MIME-Version", b"1.0"),
        (b"Content-Type", content_type),
    ]) + b"\n"


def big(path, size):
    """multipart/mixed: nested alternatives (text + QP HTML), base64
    attachments and plain text parts, about `size` bytes.  The first 32 MB
    of parts are generated; past that they repeat (each nested boundary is
    closed before it is used again), so a gigabyte costs little time."""
    rng = random.Random(SEED)
    outer = b"=_outer_mixed_boundary"
    unique = []
    with open(path, "wb") as f:
        head = crlf(top_headers(rng, 1, b"multipart/mixed; boundary=\"" + outer + b"\"") +
                    b"This is a multi-part message in MIME format.\n")
        f.write(head)
        written = len(head)
        n = 0
        while written < size:
            if written >= 32_000_000:
                chunk = unique[n % len(unique)]
            else:
                chunk = crlf(b"--" + outer + b"\n" + random_part(rng, n))
                unique.append(chunk)
            n += 1
            f.write(chunk)
            written += len(chunk)
        f.write(crlf(b"--" + outer + b"--\nepilogue\n"))


def random_part(rng, n):
    tag = b"%d" % n
    choice = n % 4
    if choice == 0:
        return attachment(rng, tag, rng.randint(20_000, 400_000))
    if choice == 1:
        return alternative(rng, tag, rng.randint(2_000, 20_000), rng.randint(4_000, 60_000))
    if choice == 2:
        return (headers([(b"Content-Type", b"text/plain; charset=us-ascii"),
                         (b"Content-Disposition", b"inline")]) + b"\n" +
                text_body(rng, rng.randint(1_000, 30_000)))
    return (headers([(b"Content-Type", b"text/html; charset=utf-8"),
                     (b"Content-Transfer-Encoding", b"quoted-printable")]) + b"\n" +
            html_qp(rng, rng.randint(4_000, 80_000)))


def small_messages(count):
    """Messages of about 5 KB: a multipart/alternative (text + QP HTML),
    every third one mixed with a small base64 attachment."""
    rng = random.Random(SEED + 1)
    for i in range(count):
        tag = b"%d" % i
        if i % 3 == 0:
            outer = b"=_mixed_" + tag
            body = (b"--" + outer + b"\n" +
                    alternative(rng, tag, rng.randint(500, 1200), rng.randint(700, 1500)) +
                    b"--" + outer + b"\n" + attachment(rng, tag, rng.randint(800, 2000)) +
                    b"--" + outer + b"--\n")
            head = top_headers(rng, i, b"multipart/mixed; boundary=\"" + outer + b"\"")
        else:
            inner = b"=_alt_" + tag
            body = (b"--" + inner + b"\n" +
                    headers([(b"Content-Type", b"text/plain; charset=utf-8")]) + b"\n" +
                    text_body(rng, rng.randint(1200, 2000)) +
                    b"--" + inner + b"\n" +
                    headers([(b"Content-Type", b"text/html; charset=utf-8"),
                             (b"Content-Transfer-Encoding", b"quoted-printable")]) + b"\n" +
                    html_qp(rng, rng.randint(1500, 2500)) +
                    b"--" + inner + b"--\n")
            head = top_headers(rng, i, b"multipart/alternative; boundary=\"" + inner + b"\"")
        yield crlf(head + body)


def small(directory, count):
    for i, message in enumerate(small_messages(count)):
        with open("%s/%05d.eml" % (directory, i), "wb") as f:
            f.write(message)


# Envelope and framing lines end in LF, as an mbox written on Unix has them
# around CR LF messages.  (Python's mailbox takes a CR LF empty line before
# "From " for part of the message, so a CR LF framing line would make the
# reference's sizes two bytes larger than the message.)
ENVELOPE = b"From bench@example.org Thu Jan  1 00:00:00 1970\n"
FRAMING = b"\n"


def mbox(path, count):
    """The small messages as one mbox archive: each after an envelope line
    and followed by the framing empty line."""
    with open(path, "wb") as f:
        for message in small_messages(count):
            f.write(ENVELOPE + message + FRAMING)


def attachments(path, size):
    """An mbox of about `size` bytes whose messages each carry a 100 MB
    base64 attachment (one 1 MB block repeated) after a short text part."""
    block = base64.encodebytes(random.Random(SEED + 4).randbytes(57 * 13797))
    block = crlf(block)  # about 1 MB of 76-column lines
    written = 0
    n = 0
    with open(path, "wb") as f:
        while written < size or n == 0:
            rng = random.Random(SEED + 5 + n)
            outer = b"=_big_%d" % n
            head = crlf(top_headers(rng, n, b"multipart/mixed; boundary=\"" + outer + b"\"") +
                        b"--" + outer + b"\n" +
                        headers([(b"Content-Type", b"text/plain; charset=utf-8")]) + b"\n" +
                        text_body(rng, 2000) +
                        b"--" + outer + b"\n" +
                        headers([(b"Content-Type", b"application/octet-stream; name=\"big.bin\""),
                                 (b"Content-Transfer-Encoding", b"base64"),
                                 (b"Content-Disposition", b"attachment; filename=\"big.bin\"")]) +
                        b"\n")
            f.write(ENVELOPE + head)
            written += len(ENVELOPE) + len(head)
            for _ in range(100_000_000 // len(block)):
                f.write(block)
                written += len(block)
            tail = crlf(b"--" + outer + b"--\n") + FRAMING
            f.write(tail)
            written += len(tail)
            n += 1


def codec(directory, size):
    rng = random.Random(SEED + 2)
    with open(directory + "/random.bin", "wb") as f:       # b64encode input
        f.write(rng.randbytes(size))
    with open(directory + "/random.b64", "wb") as f:       # b64decode input, 76 columns
        f.write(base64.encodebytes(rng.randbytes(size * 3 // 4)))
    block = quopri.encodestring(text_body(rng, 4_000_000) + html_qp(rng, 0))
    with open(directory + "/text.qp", "wb") as f:
        for _ in range(max(1, size // len(block))):
            f.write(block)


def repeat(path, size):
    """Random bytes, one 1 MB block repeated: cheap to write at 1 GB."""
    block = random.Random(SEED + 3).randbytes(1 << 20)
    with open(path, "wb") as f:
        for _ in range(max(1, size // len(block))):
            f.write(block)


def main():
    what, where, amount = sys.argv[1], sys.argv[2], int(float(sys.argv[3]))
    {"big": big, "small": small, "codec": codec, "repeat": repeat, "mbox": mbox,
     "attachments": attachments}[what](where, amount)


if __name__ == "__main__":
    main()
