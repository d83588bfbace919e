#!/usr/bin/env python3
"""Reads the messages the field text test wrote with Python's email package
(policy=email.policy.default), and with GMime 3 where pkg-config and a C
compiler can build tests/tools/field_text_gmime.c, and compares what each
gets with what the fields were made from.

    field_text_peers.py DIR

DIR holds NAME.eml and NAME.want for each case; a .want line is
"<key><TAB><value in hex>", the keys: subject, from (name TAB address, each
hex), to (group TAB name TAB address, each hex; one line per mailbox),
filename (Content-Disposition) and name (Content-Type).  Prints one line
per disagreement and exits 1 when there was any."""
import email
import email.header
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile


def unhex(text):
    return bytes.fromhex(text).decode("utf-8")


def read_lines(lines):
    """Values of the .want form: "<key><TAB><hex>...", "to" once per mailbox."""
    want = {"to": []}
    for line in lines:
        fields = line.rstrip("\n").split("\t")
        key, values = fields[0], [unhex(v) for v in fields[1:]]
        if key == "to":
            want["to"].append(tuple(values))
        elif key == "from":
            want["from"] = tuple(values)
        else:
            want[key] = values[0]
    return want


def read_want(path):
    with open(path, encoding="ascii") as f:
        return read_lines(f)


def build_gmime(directory):
    """The GMime reader built in directory, or None (with the reason)."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools",
                          "field_text_gmime.c")
    compiler = shutil.which("cc") or shutil.which("gcc")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gmime-3.0"],
                               capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None, "pkg-config knows no gmime-3.0"
    if compiler is None:
        return None, "no C compiler"
    binary = os.path.join(directory, "field_text_gmime")
    built = subprocess.run([compiler, "-o", binary, source] + flags, capture_output=True, text=True)
    if built.returncode != 0:
        return None, "build failed: " + built.stderr[:500]
    return binary, None


def gmime_unfolded(value):
    # GMime keeps the line break of a fold inside a display name
    # ("Very Long\n Name"); RFC 5322 section 2.2.3 removes it.
    return re.sub(r"\r?\n(?=[ \t])", "", value)


def spaces_collapsed(value):
    return re.sub(r" +", " ", value)


def python_phrases(name, got, want):
    """Python's email package keeps the white space between the encoded
    words of a display name, which RFC 2047 section 6.2 drops: a name
    written as several words reads with a space doubled where they meet.
    Such names are compared with runs of spaces made one, and noted."""
    def fix(pair_got, pair_want):
        gn, wn = pair_got[-2], pair_want[-2]
        if gn != wn and spaces_collapsed(gn) == spaces_collapsed(wn):
            print(f"{name}: Python keeps white space between encoded words: {gn!r}")
            return pair_got[:-2] + (wn,) + pair_got[-1:]
        return pair_got
    if "from" in want and "from" in got:
        got["from"] = fix(got["from"], want["from"])
    if len(got["to"]) == len(want["to"]):
        got["to"] = [fix(g, w) for g, w in zip(got["to"], want["to"])]


def legacy_subject(path):
    """The subject as email.header.decode_header and make_header read it
    (the compat32 way), the field unfolded first."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    value = re.sub(r"\r?\n(?=[ \t])", "", msg["subject"])
    return {"subject": str(email.header.make_header(email.header.decode_header(value)))}


def read_message(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    got = {"subject": str(msg["subject"])}
    box = msg["from"].addresses[0]
    got["from"] = (box.display_name, box.addr_spec)
    got["to"] = [(group.display_name or "", a.display_name, a.addr_spec)
                 for group in msg["to"].groups for a in group.addresses]
    got["filename"] = msg.get_filename()
    got["name"] = msg["content-type"].params.get("name")
    return got


def main():
    directory = sys.argv[1]
    bad = 0
    names = sorted(n[:-4] for n in os.listdir(directory) if n.endswith(".eml"))
    with tempfile.TemporaryDirectory() as build:
        gmime, why = build_gmime(build)
        if gmime is None:
            print(f"GMime left out: {why}")
        for name in names:
            want = read_want(os.path.join(directory, name + ".want"))
            eml = os.path.join(directory, name + ".eml")
            python = read_message(eml)
            python_phrases(name, python, want)
            readers = [("Python", python), ("Python decode_header", legacy_subject(eml))]
            if gmime is not None:
                out = subprocess.run([gmime, eml], capture_output=True, text=True, check=True)
                got = read_lines(out.stdout.splitlines())
                folds = [(g, gmime_unfolded(n), a) for g, n, a in got["to"]]
                if folds != got["to"]:
                    print(f"{name}: GMime keeps a fold's line break in a display name")
                got["to"] = folds
                got["from"] = tuple(gmime_unfolded(v) for v in got["from"])
                readers.append(("GMime", got))
            for reader, got in readers:
                # Each reader on what it reads (decode_header: the subject).
                for key, value in want.items():
                    if key in got and got[key] != value:
                        print(f"{name}: {key}: {reader} reads {got.get(key)!r}, "
                              f"written {value!r}")
                        bad += 1
    print(f"{len(names)} messages read")
    sys.exit(1 if bad else 0)


main()
