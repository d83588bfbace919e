#!/usr/bin/env python3
"""The Python reading of one message for tests/readings_agreement.py, in
the format of readings_c (see there): one JSON object per entity, the
message first, then each part of mox.open(FILE).parts().

    PYTHONPATH=BUILD/python readings_python.py FILE

Besides the keys of readings_c, each entity's "kinds" says how its fields
are read (see READINGS in readings_agreement.py).
"""
import json
import sys

import mox


def dump(path):
    """Prints the entities of the message at path: the model's fields
    where the package has them (media_type, disposition_name, text_charset,
    index, part_id), else the part record's (content_type_value as written,
    the Disposition code, charset as written)."""

    def fields(obj, entry):
        cls = type(obj)
        kinds = {"id": "exact", "name": "exact", "size": "lf"}
        if hasattr(cls, "media_type"):
            entry["type"] = obj.media_type
            kinds["type"] = "exact"
            entry["multipart"] = (obj.media_type or "").startswith("multipart/")
        else:
            entry["type"] = obj.content_type_value
            kinds["type"] = "written"
            entry["multipart"] = obj.content_type == mox.ContentType.MULTIPART
        entry["name"] = obj.file_name
        if hasattr(cls, "text_charset"):
            entry["charset"] = obj.text_charset
            kinds["charset"] = "exact"
        else:
            entry["charset"] = obj.charset
            kinds["charset"] = "written"
        if hasattr(cls, "disposition_name"):
            entry["disposition"] = obj.disposition_name
            kinds["disposition"] = "exact"
        elif hasattr(cls, "disposition"):
            entry["disposition"] = obj.disposition.name.lower().replace("formdata", "form-data")
            kinds["disposition"] = "code"
        if hasattr(cls, "index"):
            entry["index"] = obj.index
        if hasattr(cls, "part_id"):
            entry["id"] = obj.part_id
        entry["kinds"] = kinds
        return entry

    def text_charset(entry):
        # The charset raw header text is read in: the first text entity's
        # that names one other than us-ascii.
        charset = (entry.get("charset") or "").strip().strip('"').lower()
        if (entry.get("type") or "").lower() in ("text/plain", "text/html") and \
                charset not in ("", "us-ascii"):
            return charset
        return None

    out = []
    with mox.open(path, uuencoded=True) as message:
        subject = None  # a copy: decoded once the parts have told the charset
        for header in message.headers():
            if header.name and header.name.lower() == "subject" and \
                    hasattr(type(header), "decode"):
                subject = header.copy()
        entry = fields(message, {"index": 0})
        entry["index"] = 0
        charset = text_charset(entry)
        if not entry["multipart"]:
            entry["size"] = sum(len(c) for c in message.decoded())
        out.append(entry)
        for order, part in enumerate(message.parts(), 1):
            entry = fields(part, {"index": order})
            if part.within is not None:
                entry["within"] = part.within
                entry["uuencoded"] = part.is_uuencoded
            charset = charset or text_charset(entry)
            if not entry["multipart"]:
                entry["size"] = sum(len(c) for c in part.decoded())
            out.append(entry)
        if subject is not None:
            out[0]["subject"] = subject.decode(charset)
            out[0]["kinds"]["subject"] = "exact"
    for entry in out:
        print(json.dumps(entry, ensure_ascii=False))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: readings_python.py FILE")
    dump(sys.argv[1])
