#!/usr/bin/env python3
"""Records of the library against the reference script, message by message.

    tests/record_agreement.py OURS.jsonl CORPUS_DIR

OURS.jsonl holds one record per corpus message, its source file being the
message's path below CORPUS_DIR.  Each message is read again by the
reference (tests/reference/mail_records.py, Python's email package) and the
fields compared: subject, messageId, sentAt, from, to, cc; "parts" (the body
structure's part ids, types and names) and "sizes" (the decoded sizes, when
the parts agree; "message-sizes" when only message/* parts differ).  Prints one line per difference: message TAB field TAB
ours TAB reference (values as JSON, cut to 200 characters).
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference"))
import mail_records  # noqa: E402

FIELDS = ["subject", "messageId", "sentAt", "from", "to", "cc"]


def parts(node, out, with_size):
    item = (node["partId"], node["type"], node["name"])
    out.append(item + ((node["size"],) if with_size else ()))
    for child in node["subParts"] or []:
        parts(child, out, with_size)
    return out


def show(value):
    return json.dumps(value, ensure_ascii=False)[:200]


def main():
    ours_path, corpus = sys.argv[1], sys.argv[2]
    for line in open(ours_path, encoding="utf-8"):
        ours = json.loads(line)
        name = ours["source"]["file"]
        with open(os.path.join(corpus, name), "rb") as f:
            data = f.read()
        ref = mail_records.record(data, {"file": name, "offset": 0}, False)
        for field in FIELDS:
            if ours[field] != ref[field]:
                print("%s\t%s\t%s\t%s" % (name, field, show(ours[field]), show(ref[field])))
        a = parts(ours["bodyStructure"], [], False)
        b = parts(ref["bodyStructure"], [], False)
        if a != b:
            print("%s\tparts\t%s\t%s" % (name, show(a), show(b)))
            continue
        a = parts(ours["bodyStructure"], [], True)
        b = parts(ref["bodyStructure"], [], True)
        if a != b:
            diff = [(x, y[3]) for x, y in zip(a, b) if x != y]
            # message/* leaves apart: Python parses them and gives the size
            # of its own copy (rfc822) or none at all (the others).
            field = "message-sizes" if all(x[1].startswith("message/") for x, _ in diff) else "sizes"
            print("%s\t%s\t%s\t" % (name, field, show(diff)))


if __name__ == "__main__":
    main()
