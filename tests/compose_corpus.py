#!/usr/bin/python3
"""Every message of the corpus written again from its record: mimejson
--bodies gives the record, mimeextract the attachments' files, mimecompose
--from-json --parts the new message, and mimejson's record of that must
tell the same addresses, subject, date, message ids, text, HTML and
attachments (type, name, size).

    compose_corpus.py --bin DIR --corpus DIR

What may differ, as mimecompose(1) says: a Date and Message-ID the writer
adds where the record had none; the line breaks of text (a text part
without a file name gets the message's line breaks, so its size may
change); a multipart read as one part, sent as application/octet-stream;
an attachment whose file mimeextract saves at another size than the
record gives (mimecompose warns about it).  Exit status 77 (skipped)
without the corpus.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

FIELDS = ["from", "to", "cc", "bcc", "replyTo", "sender", "subject", "sentAt", "messageId",
          "inReplyTo", "references"]
# Records holding values no writer can write again (status 1 expected):
# a To field of 4 kB of broken encoded words with no white space to fold
# at.
REFUSED = {"mimekit/messages/stack-overflow.txt"}


def record(bin_dir, path_or_input, data=None):
    args = [os.path.join(bin_dir, "mimejson"), "--bodies", path_or_input]
    run = subprocess.run(args, input=data, capture_output=True, check=True)
    return run.stdout


def text_of(r, kind, types):
    values = [r["bodyValues"][p["partId"]]["value"] for p in r[kind] if p["type"] in types]
    return "".join(values).replace("\r", "").replace("\n", "")


def parts_of(r, warned):
    """(type, name, size) of every part that is neither the text nor the HTML."""
    parts = set()
    for p in r["attachments"] + r["textBody"] + r["htmlBody"]:
        if p["type"] in ("text/plain", "text/html"):
            continue
        ctype = p["type"]
        if ctype.startswith("multipart/"):
            ctype = "application/octet-stream"
        size = p["size"]
        if (ctype.startswith("text/") and not p["name"]) or (p["name"] or "") in warned:
            size = None
        parts.add((ctype, p["name"] or "", size))
    return sorted(parts, key=str)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--corpus", required=True)
    options = parser.parse_args()
    if not os.path.isdir(options.corpus):
        print("SKIP: no corpus at " + options.corpus)
        return 77
    messages = sorted(os.path.join(top, name) for top, _, names in os.walk(options.corpus)
                      for name in names
                      if "LICENSES" not in top and not name.endswith(".md"))
    failures, written = [], 0
    for path in messages:
        name = os.path.relpath(path, options.corpus)
        lines = record(options.bin, path).splitlines()
        if len(lines) != 1:
            continue  # an archive: mimecompose takes one record
        before = json.loads(lines[0])
        with tempfile.TemporaryDirectory() as parts:
            subprocess.run([os.path.join(options.bin, "mimeextract"), "-d", parts, path],
                           capture_output=True)
            run = subprocess.run([os.path.join(options.bin, "mimecompose"), "--from-json",
                                  "--parts", parts], input=lines[0], capture_output=True)
        err = run.stderr.decode(errors="replace")
        if name in REFUSED:
            if run.returncode != 1 or run.stdout:
                failures.append("%s: not refused (status %d)" % (name, run.returncode))
            continue
        if run.returncode != 0:
            failures.append("%s: status %d: %s" % (name, run.returncode, err[:300]))
            continue
        written += 1
        after = json.loads(record(options.bin, "-", run.stdout))
        # "FILE: N bytes where the record's part ID (NAME) has M": the
        # reading of the original disagrees with its record; that part's
        # size is not compared.
        warned_ids = {line.split("where the record's part ", 1)[1].split(" ")[0]
                      for line in err.splitlines() if "where the record's part " in line}
        warned = {p["name"] or "" for p in before["attachments"] + before["textBody"]
                  + before["htmlBody"] if p["partId"] in warned_ids}
        for field in FIELDS:
            if field in ("sentAt", "messageId") and before[field] is None:
                continue
            if before[field] != after[field]:
                failures.append("%s: %s %r became %r" % (name, field, before[field],
                                                         after[field]))
        for kind, types in (("textBody", ("text/plain",)), ("htmlBody", ("text/html",))):
            if text_of(before, kind, types) != text_of(after, kind, types):
                failures.append("%s: the %s differs" % (name, kind))
        if parts_of(before, warned) != parts_of(after, warned):
            failures.append("%s: parts %r became %r" % (name, parts_of(before, warned),
                                                        parts_of(after, warned)))
    for failure in failures:
        print("FAIL: " + failure)
    print("%d corpus messages written again from their records, %d disagreements" %
          (written, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
