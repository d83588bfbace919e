#!/usr/bin/python3
"""Messages written by mimecompose, with LF and with CR LF lines, read by
Python's email package (policy.default) and by GMime 3 (a small reader,
tests/tools/gmime_parts.c, built here with pkg-config): both must find the
structure, file names, charsets, decoded bytes of every part and the header
values that were given, and Python no defect.

    compose_peers.py --mimecompose PATH [--cc COMPILER] [--source DIR]

Exit status 0 when all agree, 1 on a disagreement, 77 (skipped) when GMime's
development files are missing (the Python checks have run then).
"""
import argparse
import email
import email.policy
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


def build_gmime_reader(cc, work):
    """The GMime reader, or None (with the reason) when it cannot be built."""
    if shutil.which("pkg-config") is None:
        return None, "pkg-config is not installed"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gmime-3.0"],
                           capture_output=True, text=True)
    if flags.returncode != 0:
        return None, "GMime 3 development files are missing (Debian: libgmime-3.0-dev)"
    program = os.path.join(work, "gmime_parts")
    built = subprocess.run([cc, "-O1", "-o", program, os.path.join(here, "tools", "gmime_parts.c")]
                           + flags.stdout.split(), capture_output=True, text=True)
    if built.returncode != 0:
        return None, "gmime_parts.c does not build: " + built.stderr
    return program, None


rng = random.Random(20261214)
long_name = "Jahresbericht über das Geschäftsjahr 2026 – endgültige Fassung (vertraulich).pdf"
files = {
    "random.bin": (rng.randbytes(300000), None),
    "crlf.txt": (b"line one\r\nline two\r\n\r\nno final break", None),
    long_name: (rng.randbytes(2000), "application/pdf"),
    "empty.dat": (b"", None),
    'say "hi"; now.txt': (b"quoted name\n", None),
    "From lines.txt": (b"From here\n.\n--=_not-a-boundary\n" + b"x" * 1200 + b"\n", None),
    "tab\tname.bin": (b"\x00\x01\x02", "application/x-thing"),
}

text_ascii = "Hello Bob,\n\nthe report is attached.\n\n-- \nAda\n"
text_utf8 = ("Grüße aus Köln – ünïcödé everywhere, and a long line: " + "wörd " * 40
             + "\n=3D not an escape\nFrom the start of a line\n")
html = "<html><body><p>Grüße, <b>Bob</b></p>\n<p>" + "long " * 50 + "</p></body></html>\n"
subject_long = ("Quarterly numbers – Überblick über alle Abteilungen, Ergebnisse und "
                "nächste Schritte für 2027 ✓")

# Each case: the header values given, then the bodies and attachments.
cases = [
    dict(name="text only", frm="Ada <ada@example.org>", to=["bob@example.org"], cc=[],
         subject="Hello", text=text_ascii, html=None, attach=[]),
    dict(name="text and HTML", frm='"Lovelace, Ada" <ada@example.org>',
         to=["Jörg Müller <j@example.org>", "bob@example.org"], cc=["Eve <eve@example.org>"],
         subject=subject_long, text=text_utf8, html=html, attach=[]),
    dict(name="everything", frm="Ada <ada@example.org>", to=["bob@example.org"],
         cc=["Zoë <zoe@example.org>"], subject="Files: " + long_name, text=text_utf8, html=html,
         attach=list(files)),
    dict(name="one attachment alone", frm="ada@example.org", to=["bob@example.org"], cc=[],
         subject="", text=None, html=None, attach=["random.bin"]),
    dict(name="HTML alone, one file", frm="ada@example.org", to=["bob@example.org"], cc=[],
         subject="html", text=None, html=html, attach=["crlf.txt"]),
]


def expected_leaves(case, crlf):
    """(type, charset, filename, bytes) of every leaf, in order."""
    eol = b"\r\n" if crlf else b"\n"
    leaves = []
    if case["text"] is not None:
        leaves.append(("text/plain", "utf-8", None, case["text"].encode().replace(b"\n", eol)))
    if case["html"] is not None:
        leaves.append(("text/html", "utf-8", None, case["html"].encode().replace(b"\n", eol)))
    if not leaves and not case["attach"]:
        leaves.append(("text/plain", "utf-8", None, b""))
    for name in case["attach"]:
        data, given_type = files[name]
        guessed = {"pdf": "application/pdf", "txt": "text/plain"}.get(name.rsplit(".", 1)[-1],
                                                                      "application/octet-stream")
        leaves.append((given_type or guessed, None, name, data))
    return leaves


def expected_types(case):
    """The content types of every part, multiparts included, in order."""
    leaves = expected_leaves(case, False)
    bodies = [t for t, _, n, _ in leaves if n is None]
    if len(bodies) == 2:
        bodies = ["multipart/alternative"] + bodies
    if not case["attach"]:
        return bodies
    return ["multipart/mixed"] + bodies + [t for t, _, n, _ in leaves if n is not None]


def compose(mimecompose, case, crlf, work):
    args = [mimecompose, "--from", case["frm"], "--subject", case["subject"]]
    for to in case["to"]:
        args += ["--to", to]
    for cc in case["cc"]:
        args += ["--cc", cc]
    if case["text"] is not None:
        args += ["--text", "-"]
    if case["html"] is not None:
        path = os.path.join(work, "body.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(case["html"])
        args += ["--html", path]
    for name in case["attach"]:
        data, given_type = files[name]
        path = os.path.join(work, "files", name)
        with open(path, "wb") as f:
            f.write(data)
        args += ["--attach", path + (";type=" + given_type if given_type else "")]
    args += ["--header", "X-Mailer-Test: peers"]
    if crlf:
        args.append("--crlf")
    run = subprocess.run(args, input=(case["text"] or "").encode(), capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("mimecompose failed: " + run.stderr.decode(errors="replace"))
    return run.stdout


def addresses(values):
    """A list of "Name <addr>" or "addr" as given, each parsed by Python."""
    policy = email.policy.default
    out = []
    for value in values:
        header = policy.header_factory("To", value)
        for a in header.addresses:
            out.append((a.display_name, a.addr_spec))
    return out


def text_form(data):
    return data.replace(b"\r\n", b"\n")


def either_form(got, data):
    """(size, sha256) of a file's bytes; of a text's in the form GMime gave,
    LF or CR LF."""
    forms = [data]
    if got is not None and got[2] is None:
        forms = [data.replace(b"\r\n", b"\n"), data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")]
    for form in forms:
        if got is not None and got[3:] == (len(form), hashlib.sha256(form).hexdigest()):
            return got[3:]
    return (len(forms[0]), hashlib.sha256(forms[0]).hexdigest())


def python_reading(message_bytes):
    message = email.message_from_bytes(message_bytes, policy=email.policy.default)
    faults = [str(d) for d in message.defects]
    types, leaves = [], []
    for part in message.walk():
        types.append(part.get_content_type())
        faults += ["%s: %s" % (part.get_content_type(), d) for d in part.defects]
        if part.is_multipart():
            continue
        charset = part.get_param("charset")
        leaves.append((part.get_content_type(), charset, part.get_filename(),
                       part.get_payload(decode=True) or b""))
    headers = {
        "From": [(a.display_name, a.addr_spec) for a in message["from"].addresses],
        "To": [(a.display_name, a.addr_spec) for a in message["to"].addresses],
        "Cc": [(a.display_name, a.addr_spec) for a in message["cc"].addresses]
        if message["cc"] is not None else [],
        "Subject": str(message["subject"]),
        "X-Mailer-Test": str(message["x-mailer-test"]),
    }
    return types, leaves, headers, faults


def unescape(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append({"t": "\t", "n": "\n", "r": "\r"}.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def gmime_reading(program, path):
    run = subprocess.run([program, path], capture_output=True, text=True, check=True)
    types, leaves, headers = [], [], {}
    for line in run.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "header":
            headers[fields[1]] = unescape(fields[2])
            continue
        _, _, ctype, charset, filename, _, size, sha = fields
        types.append(ctype)
        if ctype.startswith("multipart/"):
            continue
        leaves.append((ctype, None if charset == "-" else charset,
                       None if filename == "-" else unescape(filename), int(size), sha))
    return types, leaves, headers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mimecompose", required=True)
    parser.add_argument("--cc", default="cc")
    options = parser.parse_args()

    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s:\n    got  %r\n    want %r" % (what, got, want))

    work = tempfile.mkdtemp(prefix="compose-peers.")
    try:
        os.mkdir(os.path.join(work, "files"))
        gmime, why_not = build_gmime_reader(options.cc, work)
        if gmime is None:
            print("SKIP: GMime: " + why_not)
        checked = 0
        for case in cases:
            for crlf in (False, True):
                label = "%s (%s)" % (case["name"], "CR LF" if crlf else "LF")
                data = compose(options.mimecompose, case, crlf, work)
                path = os.path.join(work, "message.eml")
                with open(path, "wb") as f:
                    f.write(data)
                want_leaves = expected_leaves(case, crlf)
                want_types = expected_types(case)

                types, leaves, headers, faults = python_reading(data)
                check(label + ": Python's defects", faults, [])
                check(label + ": Python's types", types, want_types)
                # A text's line breaks are line breaks, not bytes: a decoder
                # may give the hard breaks of quoted-printable as LF or CR
                # LF (RFC 2045 section 6.7 rule 4).  Files are bytes.
                check(label + ": Python's leaves (type, filename, bytes)",
                      [(t, n, text_form(b) if n is None else b) for t, _, n, b in leaves],
                      [(t, n, text_form(b) if n is None else b) for t, _, n, b in want_leaves])
                # The charset of the text and the HTML (a file keeps what
                # the writer gives it).
                check(label + ": Python's charsets of the text",
                      [c for _, c, n, _ in leaves if n is None],
                      [c for _, c, n, _ in want_leaves if n is None])
                check(label + ": Python's From", headers["From"], addresses([case["frm"]]))
                check(label + ": Python's To", headers["To"], addresses(case["to"]))
                check(label + ": Python's Cc", headers["Cc"], addresses(case["cc"]))
                check(label + ": Python's Subject", headers["Subject"], case["subject"])
                check(label + ": Python's X-Mailer-Test", headers["X-Mailer-Test"], "peers")

                if gmime is not None:
                    g_types, g_leaves, g_headers = gmime_reading(gmime, path)
                    check(label + ": GMime's types", g_types, want_types)
                    check(label + ": GMime's leaves (type, filename, size, sha256)",
                          [(t, n, s, h) for t, _, n, s, h in g_leaves],
                          [(t, n) + either_form(g, b) for (t, _, n, b), g in
                           zip(want_leaves, g_leaves + [None] * len(want_leaves))])
                    check(label + ": GMime's charsets of the text",
                          [c for t, c, n, _, _ in g_leaves if n is None],
                          [c for t, c, n, _ in want_leaves if n is None])
                    check(label + ": GMime's Subject", g_headers.get("Subject"),
                          case["subject"] or "-")
                    want_to = ", ".join("%s <%s>" % (n, a) if n else a
                                        for n, a in addresses(case["to"]))
                    check(label + ": GMime's To", g_headers.get("To"), want_to)
                checked += 1
        if failures:
            print("\n".join("FAIL: " + f for f in failures))
            return 1
        print("%d messages read by Python%s as they were given" %
              (checked, "" if gmime is None else " and GMime"))
        return 77 if gmime is None else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
