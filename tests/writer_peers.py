"""Messages written by mox.Writer read back alike by the peers.

    writer_peers.py --python-package DIR [--cc CC] [--source DIR] [--count N]

Random messages (seeded, the same every run) are built through the Python
face of the writer: nested multiparts, attached messages, text in several
charsets, files with long and non-ASCII names, bodies in every encoding,
address lists with groups and non-ASCII display names, long non-ASCII
subjects.  Each is read back by Python's email package (policy.default), by
GMime 3 (tests/tools/writer_peer_gmime.c, compiled here with pkg-config
gmime-3.0) and by mox itself, and each reading must be what was written:
the tree, every leaf's type, file name, charset and decoded bytes, and the
subject, X-Custom text and addresses of every message.  Every message is
written with LF and with CR LF line ends.

Exits 77 (a skip) when the package was not built; GMime is left out, saying
so, when pkg-config does not know gmime-3.0 (Debian: libgmime-3.0-dev).
"""
import argparse
import email
import email.policy
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

SUBJECTS = ["Plain subject", "Grüße aus Köln", "☃ snow " * 12,
            "A subject that is long enough to be folded over more than one line of the header",
            "=?utf-8?q?not_an_encoded_word?= but text", "Tabs\tand  double  spaces",
            "日本語の件名とても長い件名です。" * 3, "Quotes \"and\" (parens) and back\\slash"]
NAMES = ["Jörg Müller", "Smith, John", "O'Brien", "Zoë \"Z\" Zed", "plain", "",
         "Ελληνικά Όνομα", "a" * 90]
FILENAMES = ["report.pdf", "Résumé.pdf", "name with spaces.txt", "semi;colon=\"quoted\".bin",
             "日本語ファイル名.doc", "very " * 30 + "long.zip", "tab\tname.txt", "ü" * 80 + ".dat"]
TEXTS = [
    ("utf-8", "Hällo Wörld\nzweite Zeile\n"),
    ("us-ascii", "plain text\n\nwith an empty line and trailing space \n"),
    ("iso-8859-1", "café crème\n"),
    ("utf-8", "From the start\n.\nlone dot above\n"),
    ("utf-8", "x" * 2000 + "\n"),
    ("utf-8", "no final line break"),
    ("utf-8", "☃" * 400 + "\n"),
    ("us-ascii", "--looks-like-a-boundary\n--\n"),
]
ENCODINGS = [None, None, None, "quoted-printable", "base64", "8bit"]


class Builder:
    """Writes a random message and keeps what a reader must find."""

    def __init__(self, rng, writer):
        self.rng = rng
        self.w = writer
        self.expected = []

    def addresses(self):
        rng = self.rng
        items, listed = [], []
        for i in range(rng.randrange(1, 4)):
            name = rng.choice(NAMES)
            address = "user%d@example.org" % rng.randrange(1000)
            quoted = name.replace("\\", "\\\\").replace('"', '\\"')
            items.append('"%s" <%s>' % (quoted, address) if name else address)
            listed.append(("A", name, address))
        if rng.random() < 0.3:
            member = "member%d@example.org" % rng.randrange(100)
            items.append("Team: %s;" % member)
            listed += [("G", "Team"), ("A", "", member)]
        return ", ".join(items), listed

    def header(self, depth):
        rng = self.rng
        subject = rng.choice(SUBJECTS)
        custom = rng.choice(SUBJECTS)
        # No reader keeps the blanks at the ends of a value (RFC 5322
        # section 3.2.5: they are part of the fold).
        self.expected.append(("M", subject.strip(" \t"), custom.strip(" \t")))
        name = rng.choice(NAMES)
        address = "sender%d@example.org" % rng.randrange(100)
        self.w.mailbox("From", name or None, address)
        self.expected.append(("A", "From", name, address))
        for field in ("To", "Cc"):
            if field == "Cc" and rng.random() < 0.5:
                continue
            text, listed = self.addresses()
            self.w.addresses(field, text)
            for item in listed:
                self.expected.append((item[0], field) + item[1:])
        self.w.text("Subject", subject)
        self.w.text("X-Custom", custom)
        self.w.date("Date", 1800000000 + rng.randrange(10 ** 6), rng.randrange(-720, 721))

    def leaf(self):
        rng = self.rng
        kind = rng.randrange(3)
        encoding = rng.choice(ENCODINGS)
        if kind == 0:
            charset, text = rng.choice(TEXTS)
            data = text.encode(charset)
            subtype = rng.choice(["plain", "html"])
            self.w.content_type("text/" + subtype)
            self.w.type_param("charset", charset)
            if encoding == "8bit" and len(max(data.split(b"\n"), key=len)) > 998:
                encoding = None
            self.w.body(data, encoding)
            self.expected.append(("L", "text/" + subtype, None, charset, data))
        else:
            media = rng.choice(["application/octet-stream", "application/pdf", "image/png"])
            filename = rng.choice(FILENAMES)
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 3000)))
            if kind == 2:
                data = b"line of text\r\n" * rng.randrange(1, 50)
            self.w.content_type(media)
            self.w.disposition(rng.choice(["attachment", "inline"]), filename)
            if encoding in ("8bit", "quoted-printable"):
                encoding = "base64"
            if rng.random() < 0.3:
                self.w.body_begin(encoding)
                for start in range(0, len(data), 700):
                    self.w.body_write(data[start:start + 700])
                self.w.body_end()
            else:
                self.w.body(data, encoding)
            self.expected.append(("L", media, filename, None, data))

    def entity(self, depth):
        rng = self.rng
        choice = rng.random()
        if depth < 3 and choice < 0.35:
            subtype = rng.choice(["mixed", "alternative", "related"])
            self.w.multipart_begin(subtype)
            self.expected.append(("U", "multipart/" + subtype))
            for _ in range(rng.randrange(1, 4)):
                self.w.part_begin()
                self.entity(depth + 1)
            self.w.multipart_end()
        elif 0 < depth < 3 and choice < 0.45:
            self.w.message_begin()
            self.expected.append(("R",))
            self.header(depth + 1)
            self.entity(depth + 1)
            self.w.message_end()
        else:
            self.leaf()


def build(seed, crlf):
    import mox
    rng = random.Random(seed)
    w = mox.Writer(crlf=crlf)
    b = Builder(rng, w)
    b.header(0)
    b.entity(0)
    w.finish()
    return w.getvalue(), b.expected


def text_canon(data, crlf):
    """A text body's line breaks as the writer writes them."""
    data = data.replace(b"\r\n", b"\n")
    return data.replace(b"\n", b"\r\n") if crlf else data


def canonical(expected, crlf):
    out = []
    for item in expected:
        if item[0] == "L" and item[1].startswith("text/"):
            item = item[:4] + (text_canon(item[4], crlf),)
        out.append(item)
    return out


def email_reading(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = []

    def message(m):
        subject = m["Subject"]
        custom = m["X-Custom"]
        out.append(("M", None if subject is None else str(subject),
                    None if custom is None else str(custom)))
        for field in ("From", "To", "Cc"):
            header = m[field]
            if header is None:
                continue
            for group in header.groups:
                if group.display_name is not None:
                    out.append(("G", field, group.display_name))
                for a in group.addresses:
                    out.append(("A", field, a.display_name, a.addr_spec))
        entity(m)

    def entity(part):
        media = part.get_content_type()
        if part.is_multipart() and media.startswith("multipart/"):
            out.append(("U", media))
            for sub in part.get_payload():
                entity(sub)
        elif media == "message/rfc822":
            out.append(("R",))
            message(part.get_payload(0))
        else:
            out.append(("L", media, part.get_filename(), part.get_param("charset"),
                        part.get_payload(decode=True)))

    message(msg)
    return out, [str(d) for p in msg.walk() for d in p.defects]


def unhex(field):
    if field == "-":
        return None
    if field == "=":
        return b""
    return bytes.fromhex(field)


def gmime_reading(program, path):
    text = subprocess.run([program, path], check=True, stdout=subprocess.PIPE).stdout
    out = []
    for line in text.decode().splitlines():
        f = line.split(" ")
        s = lambda x: None if unhex(x) is None else unhex(x).decode("utf-8", "replace")
        if f[0] == "M":
            out.append(("M", s(f[1]), s(f[2])))
        elif f[0] == "A":
            out.append(("A", f[1], s(f[2]) or "", s(f[3])))
        elif f[0] == "G":
            out.append(("G", f[1], s(f[2])))
        elif f[0] == "U":
            out.append(("U", f[1]))
        elif f[0] == "R":
            out.append(("R",))
        elif f[0] == "L":
            out.append(("L", f[1], s(f[2]), s(f[3]), unhex(f[4]) or b""))
    return out


def mox_reading(data):
    """The tree as mox reads it (mox.open with messages=True), in the same
    items but for the addresses."""
    import mox

    def fields_of(headers):
        fields = {}
        for h in headers:
            if h.name:
                fields.setdefault(h.name.lower(), h.copy())
        return ("M",) + tuple(fields[n].decoded_value if n in fields else None
                              for n in ("subject", "x-custom"))

    out = []
    with mox.open(data, messages=True) as message:
        out.append(fields_of(message.headers()))
        media = (message.content_type_value or "text/plain").split(";")[0].strip().lower()
        if message.content_type == mox.ContentType.MULTIPART:
            out.append(("U", media))
        elif media != "message/rfc822":
            out.append(("L", media, message.file_name, message.charset,
                        b"".join(message.decoded())))
        for part in message.parts():
            if part.is_message:
                out.append(fields_of(part.headers()))
            if part.content_type == mox.ContentType.MULTIPART:
                out.append(("U", part.media_type))
            elif part.media_type == "message/rfc822" and not part.is_message:
                out.append(("R",))
            else:
                out.append(("L", part.media_type, part.file_name, part.charset,
                            b"".join(part.decoded())))
    return out


def mox_expected(expected):
    """What mox_reading gives: the items but for the addresses."""
    return [item for item in expected if item[0] not in ("A", "G")]


def text_lf(items):
    """mox's Part.decoded() gives quoted-printable hard breaks as LF."""
    return [item[:4] + (item[4].replace(b"\r\n", b"\n"),)
            if item[0] == "L" and item[1].startswith("text/") else item for item in items]


def folded_quoted_name(got, want):
    # GMime keeps the line break of a fold inside a quoted display name,
    # which RFC 5322 section 3.2.4 allows (FWS in a quoted-string; unfolding
    # removes only the CRLF).
    return (got[0] == want[0] == "A" and got[3] == want[3] and
            got[2].replace("\r\n", "").replace("\n", "") == want[2])


def split_encoded_name(got, want):
    # A display name written as several encoded words (RFC 2047 section
    # 6.2: the white space between adjacent encoded words is ignored) is
    # read with a blank between them by email and cut after the first by
    # GMime.
    return (got[0] == want[0] == "A" and got[3] == want[3] and not want[2].isascii() and
            (got[2].replace(" ", "") == want[2].replace(" ", "") or
             (got[2] and want[2].startswith(got[2]))))


# Readings of a peer that differ from what was written where the peer
# departs from the RFCs; noted, not failed.
QUIRKS = {"gmime": [folded_quoted_name, split_encoded_name], "email": [split_encoded_name]}


def judge(name, got, want):
    """None when the reading is what was written, else (failed, text)."""
    if got == want:
        return None
    if len(got) == len(want):
        quirks = QUIRKS.get(name, [])
        unexplained = [i for i, (g, w) in enumerate(zip(got, want))
                       if g != w and not any(q(g, w) for q in quirks)]
        if not unexplained:
            return False, first_difference(got, want)
    return True, first_difference(got, want)


def compile_gmime(cc, source, work):
    if not shutil.which("pkg-config"):
        return None, "pkg-config is missing"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gmime-3.0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if flags.returncode != 0:
        return None, "pkg-config does not know gmime-3.0 (Debian: libgmime-3.0-dev)"
    program = os.path.join(work, "writer_peer_gmime")
    subprocess.run([cc, "-O1", "-o", program,
                    os.path.join(source, "tests", "tools", "writer_peer_gmime.c")] +
                   flags.stdout.decode().split(), check=True)
    return program, None


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "item %d: %r\n        != %r" % (i, x, y)
    return "lengths %d != %d" % (len(a), len(b))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-package", default="")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--keep", help="a directory to keep the messages in")
    args = parser.parse_args()
    if not args.python_package:
        print("SKIPPED: the Python package was not built (pybind11 or python3-dev missing)")
        return 77
    sys.path.insert(0, args.python_package)
    try:
        import mox  # noqa: F401
    except ImportError as e:
        print("SKIPPED: the Python package cannot be imported: %s" % e)
        return 77

    failures = 0
    notes = 0
    with tempfile.TemporaryDirectory() as work:
        gmime, why = compile_gmime(args.cc, args.source, work)
        if not gmime:
            print("GMime left out: %s" % why)
        for seed in range(args.count):
            for crlf in (False, True):
                data, expected = build(seed, crlf)
                want = canonical(expected, crlf)
                path = os.path.join(args.keep or work, "m%03d%s.eml" % (seed, "-crlf" if crlf else ""))
                with open(path, "wb") as f:
                    f.write(data)
                readings = {}
                readings["email"], defects = email_reading(data)
                if defects:
                    print("seed %d crlf=%s: email records defects %s" % (seed, crlf, defects))
                    failures += 1
                if gmime:
                    readings["gmime"] = gmime_reading(gmime, path)
                readings["mox"] = text_lf(mox_reading(data))
                wants = {"mox": text_lf(mox_expected(want))}
                for name, reading in readings.items():
                    verdict = judge(name, reading, wants.get(name, want))
                    if verdict is None:
                        continue
                    failed, text = verdict
                    failures += failed
                    notes += not failed
                    print("seed %d crlf=%s: %s%s reads otherwise: %s" % (
                        seed, crlf, "" if failed else "note: ", name, text))
    print("%d messages, %d differences, %d peer quirks noted" % (2 * args.count, failures, notes))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
