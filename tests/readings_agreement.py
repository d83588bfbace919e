#!/usr/bin/env python3
"""The readings of a message's parts agree, input by input, part by part.

    tests/readings_agreement.py --source DIR --readings-c PROG
        --readings-cxx PROG --mimejson PROG --mimeextract PROG
        [--python-package DIR] [--report FILE] [FILE...]

Reads every message of tests/data/readings/ and of the corpus
(../shared/corpus from the source tree; skipped with a message when absent),
or only the FILEs named, in each of the READINGS below, and compares for
every part its type, name, charset, disposition and decoded size (and the
message's decoded Subject) with the message model's.  Prints one block per
disagreement: the input, the part, the field and each reading's value; with
--report also writes them to FILE as a Markdown list.  Exits 1 while any
disagreement remains that is not one of the EXCEPTIONS below.

The C, C++ and Python readings are printed by the programs of tests/tools/
(readings_c, readings_cxx, readings_python.py), one JSON object per part.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from corpus_messages import corpus_files

FIELDS = ["id", "type", "name", "charset", "disposition", "size", "subject"]

# Each reading: what it runs and how its entities are paired with the
# model's ("how"), and how each of its fields is read; a field it does not
# list it does not have.  Kinds of values (see reduce()):
#   exact      the model's own value
#   written    the value as the header has it: compared in lower case
#              without blanks, and only when given (a default is the
#              caller's to apply); a charset with the model's charset
#              parameter, not its default
#   code       a disposition code (none, inline, attachment, form-data):
#              compared with the model's code (mox_entity.disposition)
#   listing    mimeextract's saved name (see listing_name())
#   lf         the decoded size with quoted-printable hard breaks as LF
#   leaf       a part id given to leaves only (null for a multipart)
READINGS = {
    "model": {
        "how": "readings_c model FILE: mox_walk (MOX_WALK_UUENCODED), mox_walk_file_name, mox_walk_charset, "
        "e->disposition_name, mox_body_reader sizes (CR LF as is); the reference",
        "fields": {f: "exact" for f in FIELDS},
    },
    "parser": {
        "how": "readings_c parser FILE: mox_part_begin / _next_header / _next_line, "
        "mox_part_file_name, mox_part_charset, part->disposition, its lines fed to a body "
        "reader begun from part->encoding; paired by the offset where the body begins (a "
        "part begun right after a closing line is the epilogue the model passes over)",
        # No id, and no disposition or Subject of the message.
        "fields": {"type": "written", "name": "exact", "charset": "written",
                   "disposition": "code", "size": "exact"},
    },
    "model-mbox": {
        "how": "readings_c model --mbox FILE: the model over the message the archive reader "
        "takes from FILE, the bytes mimejson reads; paired by index",
        "fields": {f: "exact" for f in FIELDS},
    },
    "mimejson": {
        "how": "mimejson FILE: bodyStructure, subject; paired in preorder with model-mbox",
        "fields": dict({f: "exact" for f in FIELDS}, id="leaf"),
    },
    "mimeextract": {
        "how": "mimeextract -l FILE, in an empty directory: number, type, encoding, "
        "disposition, size, saved name; its rows paired with the model's leaves in order",
        "fields": {"type": "exact", "name": "listing", "disposition": "exact", "size": "exact"},
    },
    "c++": {
        "how": "readings_cxx FILE: mox::parser::parts() (read_uuencoded()), media_type(), file_name(), charset(), "
        "disposition_name(), decoded() chunks, decode_words(header::unfolded_value(), the "
        "first text charset); paired by number()",
        "fields": {f: "exact" for f in FIELDS},
    },
    "python": {
        "how": "readings_python.py FILE: mox.open(FILE, uuencoded=True), Part media_type, part_id, file_name, "
        "text_charset, disposition_name, decoded() chunks, Header.decode(the first text "
        "charset); for what "
        "the package lacks (the Message's) content_type_value, charset, disposition, "
        "as each entity's kinds say; paired by Part.index",
        # decoded() gives quoted-printable hard breaks as LF (python/README.md).
        "fields": {"id": "exact", "type": "exact", "name": "exact", "charset": "exact",
                   "disposition": "exact", "size": "lf", "subject": "exact"},
    },
}

# What the model must give for the fixtures (and so, through the agreement,
# every reading): the rows the fixtures were written for.  Keys are part
# ids ("" is a multipart message itself); "parts" lists the ids in order.
EXPECTED = {
    # RFC 2047 words are not decoded inside an RFC 2231 value; a plain value's are.
    "rfc2231_encoded_word.eml": {"2": {"name": "=?utf-8?B?Zm9vLnR4dA==?="},
                                 "3": {"name": "bar.txt"}},
    # Comments go (RFC 2045 5.1 via RFC 2183); an unknown token stays itself.
    "disposition_comment.eml": {"2": {"disposition": "attachment"},
                                "3": {"disposition": "inline", "name": "report.pdf"},
                                "4": {"disposition": "x-unknown-token"}},
    # The charset parameter in lower case, its quotes gone.
    "group_address.eml": {"1": {"charset": "iso-8859-1", "size": 37}},
    # RFC 2045 6.7 (2), (3): a bad "=" is kept, transport padding dropped.
    "qp_bad_escape.eml": {"1": {"size": 6}, "2": {"size": 30}},
    # CR LF kept as it stands; the break before the boundary is the boundary's.
    "binary_crlf.eml": {"1": {"size": 12}, "2": {"size": 17}, "3": {"size": 7}},
    # The epilogues after nested closing lines are no parts (RFC 2046 5.1.1).
    "nested_epilogue.eml": {"parts": ["", "1", "1.1", "1.2", "2", "2.1", "3"],
                            "3": {"name": "last.bin", "size": 3}},
    # RFC 5322 2.2.3 unfolding removes only the line break, also inside a
    # quoted parameter value (3.2.4).
    "folded_subject.eml": {"": {"subject": "5.1.1 User unknown"},
                           "2": {"name": "folded name.txt"},
                           "3": {"name": "long name.txt"}},
    # The charset in lower case: quoted, in RFC 2231 sections or extended,
    # with blanks around it; us-ascii for text without one (RFC 2045 5.2).
    "charset_forms.eml": {"1": {"charset": "utf-8"}, "2": {"charset": "iso-8859-15"},
                          "3": {"charset": "windows-1252"}, "4": {"charset": "koi8-r"},
                          "5": {"charset": "us-ascii", "type": "text/plain"},
                          "6": {"charset": None}, "7": {"charset": "shift_jis",
                                                       "type": "text/html"}},
    # Raw 8-bit header text that is not UTF-8 is read in the charset of the
    # first text part naming one other than us-ascii (here GB2312: 你好 小明).
    "raw_8bit_subject.eml": {"": {"subject": "\u4f60\u597d \u5c0f\u660e"},
                             "2": {"charset": "gb2312"}},
    # The parts of a digest are messages unless they say otherwise (RFC 2046 5.1.5).
    "digest.eml": {"1.1": {"type": "message/rfc822"}, "1.2": {"type": "text/plain"},
                   "2": {"type": "message/rfc822", "name": "forwarded.eml"}},
    # A part whose headers began a boundary is that multipart.
    "later_content_type.eml": {"parts": ["", "1", "1.1", "2"],
                               "1": {"type": "multipart/alternative"}},
    "empty_inner_multipart.eml": {"parts": ["", "1", "2"],
                                  "2": {"type": "multipart/alternative"}},
    "repeated_names.eml": {"1": {"name": "data.bin"}, "2": {"name": "data.bin"},
                           "3": {"name": "notes"}, "4": {"name": "notes"}},
    # Of two Content-Transfer-Encoding headers the last counts.
    "two_encodings.eml": {"2": {"size": 11}, "3": {"size": 16}},
    # A file uuencoded in a text part is a part of its own (the text part's
    # id and ".u1"), the text around it the text part's.
    "uuencoded_in_text.eml": {"parts": ["", "1", "1.u1", "2"],
                              "1": {"size": len("The table is below.\n\n\nRegards")},
                              "1.u1": {"name": "table.bin", "size": 512,
                                       "type": "application/octet-stream"}},
    # Read whole, the envelope-like first line is no header and no body.
    "envelope_line.eml": {"1": {"type": "text/plain", "name": "x.txt", "size": 6}},
}


def check_expected(where, name, model, report):
    expected = EXPECTED.get(name)
    if not expected:
        return
    by_id = {m.get("id"): m for m in model}
    if "parts" in expected:
        ids = [m.get("id") for m in model]
        if ids != expected["parts"]:
            report.add(where, "-", "parts", {"model": ids, "expected": expected["parts"]})
    for pid, fields in expected.items():
        if pid == "parts":
            continue
        m = by_id.get(pid)
        for field, value in fields.items():
            got = m.get(field, ABSENT) if m else ABSENT
            if got != value:
                report.add(where, "part %r" % pid, field, {"model": got, "expected": value})


# Differences that are no fault, each with its reason.  A function of
# (input, input bytes, reading, model entity, field, the field's kind, the
# model's value reduced to that kind, the reading's) that gives the reason
# when it applies.
EXCEPTIONS = []


def exception(fn):
    EXCEPTIONS.append(fn)
    return fn


@exception
def archive_framing(path, data, reading, entity, field, kind, expected, got):
    # model-mbox is compared with model to show where the archive reader
    # changes what mimejson reads (mimejson itself is compared with
    # model-mbox).  A file whose first line begins "From " is an archive to
    # it: that line is an envelope, and a last empty line is framing.
    if reading != "model-mbox" or not data.startswith(b"From "):
        return None
    reason = "the file begins with a \"From \" line: an archive, whose envelope line"
    if data.endswith(b"\n\n") or data.endswith(b"\n\r\n"):
        reason += " and last empty line (framing)"
    return reason + " the archive reader takes away"


@exception
def saved_undecoded(path, data, reading, entity, field, kind, expected, got):
    # docs/mimeextract.1, DIAGNOSTICS: a part that does not decode (base64
    # leaving a single symbol over) is saved as its body stood, with a
    # warning; the body reader decodes it as far as it goes.
    if reading == "mimeextract" and field == "size" and entity.get("undecoded"):
        return "mimeextract saves (and lists) a part that does not decode undecoded, with a warning"
    return None


@exception
def boundary_makes_multipart(path, data, reading, entity, field, kind, expected, got):
    # lib/mime/walk.cpp: a part whose headers pushed a boundary is the
    # multipart of the parts that boundary cuts, whatever a later
    # Content-Type said; the Content-Type value as written is that later one.
    if field == "type" and kind == "written" and \
            entity["multipart"] and not got.startswith("multipart/"):
        return ("a Content-Type after the multipart one that began the part's boundary: "
                "the written value is the later one, the model reads the part's structure")
    return None


@exception
def separators_in_a_row(path, data, reading, entity, field, kind, expected, got):
    # lib/mime/walk.cpp: separators in a row cut no empty part, as mail
    # readers read them; the parser's flat walk begins a part at each.
    start = entity.get("start")
    if reading == "parser" and field == "part" and start is not None and \
            data[start:start + 2] == b"--":
        return "separators in a row: the model begins no part between them"
    return None


@exception
def type_without_semicolon(path, data, reading, entity, field, kind, expected, got):
    # lib/mime/entity_fields.cpp: "application/pdf name=..." is read as the
    # type and its parameters, as GMime reads it; the parser's own record of
    # the header has no such parameter.
    if reading == "parser" and field == "name" and \
            re.search(rb"(?im)^Content-Type:[ \t]*[^;\s/]+/[^;\s]+[ \t]+[^;\s=]+=", data):
        return "a Content-Type whose parameters lack their \";\": the model puts it back"
    return None


@exception
def uuencoded_in_text(path, data, reading, entity, field, kind, expected, got):
    # lib/mime/walk_pieces.cpp: the model gives a file uuencoded in text as a
    # part of its own and the text without it; the flat parser's
    # walk reads the text whole.
    if reading == "parser" and field in ("part", "size") and \
            (entity.get("uuencoded") or entity.get("cut")):
        return "a file uuencoded in the text: a part of its own to the model, text to the parser"
    return None


# ---- The readings ----


def join_pieces(entities):
    """A text part cut at the files uuencoded in it (lib/mime/walk_pieces.cpp)
    read as one: the text after each file is added to the part's row, as the
    records and mimeextract keep it; the part is marked "cut"."""
    rows, by_index = [], {}
    for e in entities:
        within = e.get("within")
        if within is None or e.get("uuencoded"):
            rows.append(e)
            by_index[e["index"]] = e
            if within is not None and within in by_index:
                by_index[within]["cut"] = True
            continue
        text = by_index.get(within)
        if text is None:
            rows.append(e)
            continue
        for key in ("size", "size_lf"):
            if isinstance(text.get(key), int) and isinstance(e.get(key), int):
                text[key] += e[key]
    # Numbered again in order, as a reading that joins them numbers them.
    number = {e["index"]: i for i, e in enumerate(rows)}
    for e in rows:
        e["index"] = number[e["index"]]
        if e.get("parent") in number:
            e["parent"] = number[e["parent"]]
    return rows


def json_lines(cmd, env=None):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                         env=env)
    if out.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(cmd), out.returncode,
                                               out.stderr.decode("utf-8", "replace").strip()))
    text = out.stdout.decode("utf-8", "surrogateescape")
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def mimejson_reading(prog, path):
    out = subprocess.run([prog, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=120)
    lines = out.stdout.decode("utf-8", "surrogateescape").splitlines()
    if not lines:
        raise RuntimeError("mimejson: no record (exit %d): %s" % (
            out.returncode, out.stderr.decode("utf-8", "replace").strip()))
    record = json.loads(lines[0])
    if "error" in record:
        raise RuntimeError("mimejson: %s" % record["error"])
    entities = []

    def visit(node):
        entities.append({
            "index": len(entities),
            "id": node.get("partId"),
            "multipart": node.get("subParts") is not None,
            "type": node.get("type"),
            "name": node.get("name"),
            "charset": node.get("charset"),
            "disposition": node.get("disposition"),
            "size": node.get("size"),
        })
        for child in node.get("subParts") or []:
            visit(child)

    visit(record["bodyStructure"])
    # Files uuencoded in the text of a message that is not multipart are
    # attachments outside the body structure, after the text.
    for node in record.get("attachments") or []:
        if (node.get("partId") or "").startswith("1.u") and \
                record["bodyStructure"].get("subParts") is None:
            visit(node)
    entities[0]["subject"] = record.get("subject")
    for e in entities:
        if e["multipart"]:
            del e["size"]
    return entities


def mimeextract_reading(prog, path, workdir):
    # In an empty directory: the listing shows the names the files would be
    # saved under, and an existing file's name is never reused.
    out = subprocess.run([prog, "-l", os.path.abspath(path)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=120, cwd=workdir)
    rows = []
    for line in out.stdout.decode("utf-8", "surrogateescape").splitlines():
        # Six fields; the name comes last and is shown as it is saved, blanks
        # included (docs/mimeextract.1): the rest of the line.
        cols = line.split(" ", 5)
        if len(cols) != 6:
            raise RuntimeError("mimeextract -l: a row of fewer than six fields: %r" % line)
        number, ctype, _, disposition, size, name = cols
        rows.append({
            "number": number,
            "type": None if ctype == "-" else ctype,
            "disposition": None if disposition == "-" else disposition,
            "size": int(size) if size.isdigit() else size,
            "name": name,
        })
    if out.returncode != 0 and not rows:
        raise RuntimeError("mimeextract -l: exit %d: %s" % (
            out.returncode, out.stderr.decode("utf-8", "replace").strip()))
    undecoded = set(re.findall(r"^mimeextract: part ([0-9]+) .*: does not decode",
                               out.stderr.decode("utf-8", "replace"), re.M))
    for row in rows:
        row["undecoded"] = row["number"] in undecoded
    return rows


def python_reading(python, package, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [package, env.get("PYTHONPATH")] if p)
    dump = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools", "readings_python.py")
    return json_lines([python, dump, path], env)


# ---- Comparing ----

TOKEN = re.compile(r"^[!#$%&'*+.^_`{|}~0-9a-z-]+/[!#$%&'*+.^_`{|}~0-9a-z-]+$")


def listing_name(name):
    """The name mimeextract -l shows for a part whose decoded file name is
    name (docs/mimeextract.1): "generated" for a part without one; the name
    as it stands (blanks included) when nothing in it is made safe; None
    (not compared) when something is, by mimeextract's own rules, which
    mimeextract_test checks."""
    if name is None:
        return "generated"
    raw = name.encode("utf-8", "surrogateescape")
    unsafe = (not name or len(raw) > 200 or name[0] in ".-" or name[-1] in ". " or
              any(c in "/\\" or (c.isspace() and c != " ") or ord(c) < 0x20 or
                  0x7f <= ord(c) <= 0x9f or c in "\u061c\u200b\u200c\u200d\u200e\u200f\u2060\ufeff"
                  or 0x202a <= ord(c) <= 0x202e or 0x2066 <= ord(c) <= 0x2069 or
                  0xdc80 <= ord(c) <= 0xdcff for c in name))
    return None if unsafe else name


def untaken(name, taken):
    """The name a file is saved under when the names in taken exist: a
    suffix -1, -2, ... before its extension (from the last dot)."""
    if name not in taken:
        return name
    dot = name.rfind(".")
    stem, ext = (name[:dot], name[dot:]) if dot > 0 else (name, "")
    n = 1
    while "%s-%d%s" % (stem, n, ext) in taken:
        n += 1
    return "%s-%d%s" % (stem, n, ext)


GENERATED = re.compile(r"^part-[0-9]+(\.[a-z0-9]+)?$")


def reduce(kind, field, model, value):
    """(expected, got) to compare for a reading of this kind, or None when
    the field is not compared for this entity."""
    if kind == "exact":
        return model.get(field), value
    if kind == "written":
        if value is None:
            return None
        got = value.strip().lower().strip('"')
        if field == "type":
            if not TOKEN.match(got):
                return None
            return model.get("type"), got
        expected = model.get("charset_param")  # the only other written field
        return (expected.strip().lower() if expected is not None else None), got
    if kind == "code":
        return model.get("disposition_code"), value if value is not None else "none"
    if kind == "lf":
        return model.get("size_lf"), value
    if kind == "leaf":
        return (None if model["multipart"] else model.get("id")), value
    if kind == "listing":
        expected = model.get("listing")
        if expected is None:
            return None
        if expected == "generated":
            return "part-N", "part-N" if GENERATED.match(value or "") else value
        return expected, value
    raise ValueError(kind)


class Report(list):
    """Disagreements: (input, part, field, {reading: value}, reason), the
    reason None unless a listed exception explains it."""

    def add(self, where, part, field, values, reason=None):
        self.append((where, part, field, values, reason))

    def failures(self):
        return [p for p in self if p[4] is None]

    def excused(self):
        return [p for p in self if p[4] is not None]


ABSENT = "<absent>"


def show(value):
    return value if value == ABSENT else json.dumps(value, ensure_ascii=False)


def part_label(entity):
    label = "entity %d" % entity["index"]
    if entity.get("id"):
        label += " (part %s)" % entity["id"]
    elif entity["index"] == 0:
        label += " (the message)"
    return "%s %s" % (label, entity.get("type"))


def closing_line_before(data, offset):
    """The line that ends right before offset is a closing delimiter line
    ("--" boundary "--")."""
    head = data[:offset]
    if offset <= 0 or not head.endswith(b"\n"):
        return False
    line = head[:-1].rsplit(b"\n", 1)[-1].rstrip(b"\r").rstrip(b" \t")
    return len(line) > 4 and line.startswith(b"--") and line.endswith(b"--")


def pair(where, data, name, model, entities, report):
    """[(model entity, reading's entity)] for the entities both have; the
    others are reported as a "part" disagreement."""
    pairs, extra, missing = [], [], []
    if name == "parser":
        by_body = {m["body"]: m for m in model}
        paired = set()
        for e in entities:
            m = by_body.get(e["body"])
            if m is not None:
                paired.add(m["index"])
                pairs.append((m, e))
            elif not closing_line_before(data, e.get("start", 0)):
                extra.append(e)
            # else: the epilogue after a nested multipart's closing line,
            # which the parser begins as a part and the model passes over
        missing = [m for m in model if m["index"] not in paired]
    elif name == "mimeextract":
        # Every part that is no multipart, and a multipart in which no part
        # begins (saved as one part, its body as it stands).
        parents = {m.get("parent") for m in model}
        leaves = [m for m in model if not m["multipart"] or m["index"] not in parents]
        taken = set()
        for i, (m, e) in enumerate(zip(leaves, entities)):
            if e["number"] != str(i + 1):
                report.add(where, part_label(m), "number", {name: e["number"], "row": i + 1})
            listed = listing_name(m.get("name"))
            if listed not in (None, "generated"):
                listed = untaken(listed, taken)
            taken.add(e["name"])
            pairs.append((dict(m, listing=listed, undecoded=e["undecoded"]), e))
        extra, missing = entities[len(leaves):], leaves[len(entities):]
    else:
        by_index = {e["index"]: e for e in entities}
        indexes = {m["index"] for m in model}
        pairs = [(m, by_index[m["index"]]) for m in model if m["index"] in by_index]
        extra = [e for e in entities if e["index"] not in indexes]
        missing = [m for m in model if m["index"] not in by_index]
    for e in extra:
        at = (" at byte %d" % e["body"]) if "body" in e else ""
        reasons = (fn(where, data, name, e, "part", None, ABSENT, "a part") for fn in EXCEPTIONS)
        report.add(where, "%s entity %s%s %s" % (name, e.get("index", e.get("number")), at,
                                                 e.get("type")),
                   "part", {name: "a part", "model": ABSENT},
                   next((why for why in reasons if why), None))
    for m in missing:
        reasons = (fn(where, data, name, m, "part", None, "a part", ABSENT) for fn in EXCEPTIONS)
        report.add(where, part_label(m), "part", {"model": "a part", name: ABSENT},
                   next((why for why in reasons if why), None))
    return pairs


def compared(kinds, field, m, e):
    """The field is compared for this pair of entities: the model reads no
    size for a multipart, and a Subject for the message only."""
    return field in kinds and field in e and not (field == "size" and m["multipart"]) and \
        not (field == "subject" and m["index"] != 0)


def compare(where, data, readings, report):
    """Each reading against the model's entities (mimejson's against
    model-mbox's): one disagreement per entity and field, with every
    reading's value."""
    cells = {}  # (reference, index, field) -> [values, model entity, {reading: reason}]
    for name, entities in readings.items():
        if name == "model":
            continue
        reference = "model-mbox" if name == "mimejson" else "model"
        if reference not in readings:
            continue
        for m, e in pair(where, data, name, readings[reference], entities, report):
            # A reading may say per entity which of its fields it has.
            kinds = e.get("kinds", READINGS[name]["fields"])
            for field in FIELDS:
                if not compared(kinds, field, m, e):
                    continue
                r = reduce(kinds[field], field, m, e[field])
                if r is None:
                    continue
                cell = cells.setdefault((reference, m["index"], field),
                                        [{reference: m.get(field)}, m, {}])
                cell[0][name] = e[field]
                if r[0] != r[1]:
                    reasons = (fn(where, data, name, m, field, kinds[field], *r)
                               for fn in EXCEPTIONS)
                    cell[2][name] = next((why for why in reasons if why), None)
    for (reference, _, field), (values, m, off) in cells.items():
        if not off:
            continue
        label = part_label(m) + (" [read through the archive reader]"
                                 if reference == "model-mbox" else "")
        if any(reason is None for reason in off.values()):
            values = dict(values)
            values["disagreeing"] = ", ".join(n for n, r in off.items() if r is None)
            report.add(where, label, field, values)
        else:
            report.add(where, label, field, values, "; ".join(sorted(set(off.values()))))


def read_all(args, path):
    readings = {}
    errors = {}
    jobs = {
        "model": lambda: join_pieces(json_lines([args.readings_c, "model", path])),
        "parser": lambda: json_lines([args.readings_c, "parser", path]),
        "model-mbox": lambda: join_pieces(json_lines([args.readings_c, "model", "--mbox", path])),
        "mimejson": lambda: mimejson_reading(args.mimejson, path),
        "mimeextract": lambda: mimeextract_reading(args.mimeextract, path, args.workdir),
        "c++": lambda: join_pieces(json_lines([args.readings_cxx, path])),
    }
    if args.python_package:
        jobs["python"] = lambda: join_pieces(
            python_reading(args.python, args.python_package, path))
    for name, job in jobs.items():
        try:
            readings[name] = job()
        except (RuntimeError, ValueError, subprocess.TimeoutExpired) as exc:
            errors[name] = str(exc)
    return readings, errors


def inputs(args):
    if args.files:
        return [(f, f) for f in args.files], None
    data_dir = os.path.join(args.source, "tests", "data", "readings")
    found = [(os.path.join(data_dir, n), "tests/data/readings/" + n)
             for n in sorted(os.listdir(data_dir)) if n.endswith(".eml")]
    corpus = os.path.normpath(os.path.join(args.source, "..", "shared", "corpus"))
    if not os.path.isdir(corpus):
        return found, "SKIPPED the corpus: %s is absent" % corpus
    found += [(os.path.join(corpus, rel), "corpus/" + rel) for rel in corpus_files(corpus)]
    return found, None


def write_report(path, report, skipped, count, readings_used):
    def entry(where, part, field, values):
        return "- `%s` %s, **%s**: %s" % (where, part, field, "; ".join(
            "%s=%s" % (k, show(v)) for k, v in values.items()))

    lines = ["# Disagreements between the readings of a message", "",
             "Written by tests/readings_agreement.py at %s (%d inputs; readings: %s)."
             % (time.strftime("%Y-%m-%d %H:%M:%S"), count, ", ".join(readings_used)),
             "Each entry: input, part (the model's entity), field, then every reading's "
             "value; `disagreeing` names the readings that differ from the model "
             "(mimejson from model-mbox, the model over the bytes mimejson reads).", "",
             "Readings:", ""]
    lines += ["- **%s**: %s. Fields: %s." % (
        name, reading["how"], ", ".join("%s (%s)" % kv for kv in reading["fields"].items()))
        for name, reading in READINGS.items()]
    lines += ["", "- " + skipped, ""] if skipped else [""]
    lines += ["## Open: %d" % len(report.failures()), ""]
    lines += [entry(*p[:4]) for p in report.failures()]
    lines += ["", "## Excused (listed exceptions): %d" % len(report.excused()), ""]
    lines += [entry(*p[:4]) + " (%s)" % p[4] for p in report.excused()]
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--readings-c", required=True)
    ap.add_argument("--readings-cxx", required=True)
    ap.add_argument("--mimejson", required=True)
    ap.add_argument("--mimeextract", required=True)
    ap.add_argument("--python-package", default="")
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--report")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()

    files, skipped = inputs(args)
    workdir = tempfile.TemporaryDirectory(prefix="readings-")
    args.workdir = workdir.name
    if skipped:
        print(skipped)
    if not args.python_package:
        print("NOTE: the Python package is not built: the python reading is left out")
    report = Report()
    used = set()
    for path, label in files:
        with open(path, "rb") as f:
            data = f.read()
        readings, errors = read_all(args, path)
        used.update(readings)
        for name, error in errors.items():
            report.add(label, "-", "reading", {name: error})
        if "model" in readings:
            compare(label, data, readings, report)
            if label.startswith("tests/data/readings/"):
                check_expected(label, os.path.basename(path), readings["model"], report)

    for where, part, field, values, reason in report.failures():
        print("%s\t%s\t%s" % (where, part, field))
        for k, v in values.items():
            print("    %-12s %s" % (k, show(v)))
    excused = report.excused()
    print("%d inputs, %d readings; %d disagreements, %d excused by the listed exceptions"
          % (len(files), len(used), len(report.failures()), len(excused)))
    if args.report:
        write_report(args.report, report, skipped, len(files), sorted(used))
    return 1 if report.failures() else 0


if __name__ == "__main__":
    sys.exit(main())
