#!/usr/bin/env python3
"""Mail records by Python's email package: the reference for mimejson.

    mail_records.py [--headers] [--mboxrd] [--files-from FILE [-0]] [FILE|DIR|- ...]

Writes one JSON object per message per line (JSON Lines) on standard
output, with the fields of the JMAP Email object (RFC 8621 section 4.1)
that mimejson writes.  It is the speed baseline and the agreement check for
mimejson, so every choice is made on purpose and listed here.

Input
  - No argument or "-": standard input.  A file (or standard input) whose
    first line begins with "From " is an mbox, read by mailbox.mbox: a
    message begins at every line that starts with "From " (no empty line
    needed before it), the "From " line itself is not part of the message,
    and an empty line just before the next "From " line is dropped with it.
    Anything else is one message.  A directory is walked recursively in
    name order (a maildir's cur/ and new/ are just files in it).
  - --mboxrd: undo ">From " quoting (one ">" removed from lines matching
    ^>+From ).  Python's mailbox does not; off by default.
  - --files-from FILE: names separated by LF (by NUL with -0).

Parsing
  - email.message_from_bytes with policy=compat32: the email package's
    classic parser, which never rejects a message and keeps raw header
    text, so the classic helpers the records are defined by apply to it:
    email.utils.getaddresses, email.utils.parsedate_to_datetime,
    str(make_header(decode_header(v))), Message.walk's part tree,
    get_filename, get_content_charset, get_payload(decode=True).  The newer
    policy=default parses headers into objects, raises on some malformed
    values and is slower; it matches no better.
  - Header fields: the last instance of a field counts, as RFC 8621
    section 4.1.3 says of the convenience properties ("If this suffix is
    not used, the result is the value of the last instance").  Raw 8-bit
    bytes in header text are read as UTF-8, an invalid sequence becoming
    U+FFFD.  Folding is undone (CR LF or LF before white space removed).

Fields (RFC 8621 section 4.1)
  messageId, inReplyTo, references
      Every <...> in the value, brackets and white space removed; null
      when the field is absent or holds no <...> (asMessageIds).
  sender, from, to, cc, bcc, replyTo
      getaddresses over the value; groups flattened (group names dropped),
      as asAddresses does; entries with neither name nor address dropped.
      {"name": decoded display name or null, "email": address as written}.
      null when the field is absent.  Like Python, a comment stands in
      for a missing display name ("a@b (Joe)" gives the name "Joe").
  subject
      str(make_header(decode_header(unfolded value))), leading and
      trailing white space removed; null when absent.  (asText also asks
      for Unicode NFC; neither side applies it.)
  sentAt
      parsedate_to_datetime on the last Date field: RFC 3339 with its
      offset.  A result without zone (Python's reading of "-0000", and of
      an unknown or missing zone) is written with "-00:00".  null when
      Python cannot read it or there is no Date field.
  size
      Bytes of the message as stored: a single file whole; in an mbox from
      after the "From " line to the start of the next one, less the empty
      line that separates them (mailbox.mbox's reading).
  bodyStructure
      The part tree: {partId, type, charset, disposition, name, cid, size,
      subParts}.
      partId: IMAP-style section number ("1", "2.1"; a message that is not
      multipart has the one part "1"); null for a multipart, as JMAP says.
      type: get_content_type() (lower case, parameters dropped, text/plain
      or message/rfc822 in a digest when absent or unreadable).
      charset: get_content_charset() (lower case); "us-ascii" for a text
      part without one or a part without Content-Type; null for a non-text
      part that has a Content-Type.
      disposition: the Content-Disposition value, lower case, without
      parameters; null when absent.
      name: get_filename() (RFC 2231 assembled by Python), then RFC 2047
      words decoded; null when absent.
      cid: Content-ID without white space and angle brackets; null when
      absent.
      size: decoded bytes, len(get_payload(decode=True)); 0 for a
      multipart.  A message/rfc822 part is a leaf, as in JMAP (its subParts
      are not listed): its size is that of Python's regenerated copy of the
      enclosed message, which can differ from the bytes in the mail (line
      ends, refolded headers).
      subParts: the children of a multipart, null for a leaf.  A multipart
      whose body Python could not split (no boundary) has no children.
  textBody, htmlBody, attachments
      Chosen by the parseStructure algorithm of RFC 8621 section 4.1.4,
      written out below as it stands; the parts are written as in
      bodyStructure without subParts.
  hasAttachment
      true when an attachment's disposition is not "inline" (section 4.1:
      "A server SHOULD set hasAttachment to true if the attachments list
      contains at least one item that does not have Content-Disposition:
      inline").
  preview
      The textBody parts' decoded text (text/plain as it is, text/html with
      tags removed and entities resolved), joined, white space runs made
      one space, trimmed, first 256 characters.  Text is decoded from its
      charset with U+FFFD for what cannot be; an unknown charset is read
      as UTF-8 where valid and as windows-1252 otherwise.
  source
      {"file": name as given ("-" for standard input), "offset": byte
      offset of the message in it (of its "From " line in an mbox)}.
  --headers adds "headers": every header field as {"name", "value"} with
  the value raw (not unfolded, not decoded).

A message that cannot be read gives {"error": text, "source": {...}} and
the run goes on; status 1 at the end if any message failed, 2 for a usage
error.  Nothing but records is written on standard output.
"""
import email
import email.header
import email.policy
import email.utils
import html
import json
import mailbox
import os
import re
import sys
import tempfile

POLICY = email.policy.compat32
MAX_PREVIEW = 256
# Python's address parser recurses once per item; a field of a few
# thousand items (one corpus message holds a 135 KB To field) needs more
# than the default depth.
sys.setrecursionlimit(20000)


# -- text -------------------------------------------------------------------

def clean(text):
    """str from the parser (raw bytes as surrogates) -> UTF-8-safe str."""
    if text is None:
        return None
    if isinstance(text, email.header.Header):
        text = str(text)
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogateescape")
        return raw.decode("utf-8", "replace")


_FOLD = re.compile(r"\r?\n(?=[ \t])")


def unfold(text):
    return _FOLD.sub("", text).rstrip("\r\n")


def decode_words(text):
    """RFC 2047 words of a header value decoded, as the email package does."""
    try:
        return str(email.header.make_header(email.header.decode_header(text)))
    except Exception:
        # A word in an unknown charset, or undecodable bytes: keep the text.
        return text


def decode_body(data, charset):
    """Body bytes in charset -> str, never failing."""
    if charset:
        try:
            return data.decode(charset, "replace")
        except LookupError:
            pass
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", "replace")


# -- header fields ----------------------------------------------------------

def last_field(msg, name):
    """The last instance of a header field, raw but cleaned, or None."""
    values = [v for k, v in msg.raw_items() if k.lower() == name]
    return clean(values[-1]) if values else None


_MSGID = re.compile(r"<([^<>]*)>")


def message_ids(msg, name):
    value = last_field(msg, name)
    if value is None:
        return None
    ids = ["".join(m.split()) for m in _MSGID.findall(value)]
    ids = [i for i in ids if i]
    return ids or None


def addresses(msg, name):
    value = last_field(msg, name)
    if value is None:
        return None
    out = []
    for display, addr in email.utils.getaddresses([unfold(value)]):
        if not display and not addr:
            continue
        display = decode_words(display) if display else ""
        out.append({"name": display or None, "email": addr})
    return out


def subject(msg):
    value = last_field(msg, "subject")
    if value is None:
        return None
    return clean(decode_words(unfold(value))).strip()


def sent_at(msg):
    value = last_field(msg, "date")
    if value is None:
        return None
    try:
        when = email.utils.parsedate_to_datetime(unfold(value))
    except Exception:
        return None
    if when is None:
        return None
    text = when.isoformat()
    return text if when.tzinfo is not None else text + "-00:00"


# -- parts ------------------------------------------------------------------

def part_record(part, part_id, children):
    ctype = part.get_content_type()
    has_type = part.get("content-type") is not None
    charset = part.get_content_charset()
    if charset is None and (not has_type or ctype.startswith("text/")):
        charset = "us-ascii"
    if charset is not None:
        charset = clean(charset)
    disposition = part.get("content-disposition")
    if disposition is not None:
        disposition = clean(str(disposition)).split(";")[0].strip().lower() or None
    name = part.get_filename()
    if name is not None:
        name = clean(decode_words(clean(name)))
    cid = part.get("content-id")
    if cid is not None:
        cid = "".join(clean(str(cid)).split()).strip("<>")
    is_multipart = ctype.startswith("multipart/")
    if is_multipart:
        size = 0
    elif ctype == "message/rfc822" and part.is_multipart():
        size = len(part.get_payload(0).as_bytes(policy=POLICY))
    else:
        payload = part.get_payload(decode=True)
        size = len(payload) if payload is not None else 0
    return {
        "partId": None if is_multipart else part_id,
        "type": clean(ctype),
        "charset": charset,
        "disposition": disposition,
        "name": name,
        "cid": cid,
        "size": size,
        "subParts": children,
    }


def structure(part, part_id, leaves):
    """bodyStructure of part; leaves maps each leaf record's id() to its part."""
    ctype = part.get_content_type()
    if ctype.startswith("multipart/"):
        payload = part.get_payload()
        children = []
        if isinstance(payload, list):
            for k, child in enumerate(payload, 1):
                child_id = str(k) if part_id is None else "%s.%d" % (part_id, k)
                children.append(structure(child, child_id, leaves))
        return part_record(part, part_id, children)
    record = part_record(part, part_id or "1", None)
    leaves[id(record)] = part
    return record


# RFC 8621 section 4.1.4, as written there.
def is_inline_media_type(type_):
    return type_.startswith("image/") or type_.startswith("audio/") or type_.startswith("video/")


def parse_structure(parts, multipart_type, in_alternative, html_body, text_body, attachments):
    # For multipartType == alternative
    text_length = len(text_body) if text_body is not None else -1
    html_length = len(html_body) if html_body is not None else -1

    for i, part in enumerate(parts):
        is_multipart = part["type"].startswith("multipart/")
        # Is this a body part rather than an attachment
        is_inline = (part["disposition"] != "attachment" and
                     # Must be one of the allowed body types
                     (part["type"] == "text/plain" or part["type"] == "text/html" or
                      is_inline_media_type(part["type"])) and
                     # If multipart/related, only the first part can be inline
                     # If a text part with a filename, and not the first item
                     # in the multipart, assume it is an attachment
                     (i == 0 or (multipart_type != "related" and
                                 (is_inline_media_type(part["type"]) or not part["name"]))))

        if is_multipart:
            sub_multi_type = part["type"].split("/")[1]
            parse_structure(part["subParts"], sub_multi_type,
                            in_alternative or sub_multi_type == "alternative",
                            html_body, text_body, attachments)
        elif is_inline:
            if multipart_type == "alternative":
                if part["type"] == "text/plain":
                    if text_body is not None:
                        text_body.append(part)
                elif part["type"] == "text/html":
                    if html_body is not None:
                        html_body.append(part)
                else:
                    attachments.append(part)
                continue
            elif in_alternative:
                if part["type"] == "text/plain":
                    html_body = None
                if part["type"] == "text/html":
                    text_body = None
            if text_body is not None:
                text_body.append(part)
            if html_body is not None:
                html_body.append(part)
            if (text_body is None or html_body is None) and is_inline_media_type(part["type"]):
                attachments.append(part)
        else:
            attachments.append(part)

    if multipart_type == "alternative" and text_body is not None and html_body is not None:
        # Found HTML part only
        if text_length == len(text_body) and html_length != len(html_body):
            for k in range(html_length, len(html_body)):
                text_body.append(html_body[k])
        # Found plaintext part only
        if html_length == len(html_body) and text_length != len(text_body):
            for k in range(text_length, len(text_body)):
                html_body.append(text_body[k])


_TAG = re.compile(r"<[^>]*>")
_SPACE = re.compile(r"\s+")


def preview(text_body, leaves):
    pieces = []
    length = 0
    for record in text_body:
        if not record["type"].startswith("text/"):
            continue
        part = leaves[id(record)]
        data = part.get_payload(decode=True) or b""
        text = decode_body(data, record["charset"])
        if record["type"] == "text/html":
            text = html.unescape(_TAG.sub(" ", text))
        pieces.append(text)
        length += len(text)
        if length > 4 * MAX_PREVIEW:
            break
    return _SPACE.sub(" ", " ".join(pieces)).strip()[:MAX_PREVIEW]


def flat(record):
    return {k: v for k, v in record.items() if k != "subParts"}


# -- records ----------------------------------------------------------------

def record(data, source, with_headers):
    msg = email.message_from_bytes(data, policy=POLICY)
    leaves = {}
    body = structure(msg, None, leaves)
    text_body, html_body, attachments = [], [], []
    parse_structure([body], "mixed", False, html_body, text_body, attachments)
    out = {
        "messageId": message_ids(msg, "message-id"),
        "inReplyTo": message_ids(msg, "in-reply-to"),
        "references": message_ids(msg, "references"),
        "sender": addresses(msg, "sender"),
        "from": addresses(msg, "from"),
        "to": addresses(msg, "to"),
        "cc": addresses(msg, "cc"),
        "bcc": addresses(msg, "bcc"),
        "replyTo": addresses(msg, "reply-to"),
        "subject": subject(msg),
        "sentAt": sent_at(msg),
        "size": len(data),
        "hasAttachment": any(a["disposition"] != "inline" for a in attachments),
        "preview": preview(text_body, leaves),
        "bodyStructure": body,
        "textBody": [flat(p) for p in text_body],
        "htmlBody": [flat(p) for p in html_body],
        "attachments": [flat(p) for p in attachments],
        "source": source,
    }
    if with_headers:
        out["headers"] = [{"name": clean(k), "value": clean(v)} for k, v in msg.raw_items()]
    return out


_QUOTED_FROM = re.compile(rb"^>(>*From )", re.MULTILINE)


class Writer:
    def __init__(self, options):
        self.options = options
        self.failed = False
        self.out = sys.stdout.buffer

    def emit(self, obj):
        line = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
        self.out.write(line.encode("utf-8", "replace") + b"\n")

    def message(self, data, name, offset):
        source = {"file": name, "offset": offset}
        if self.options["mboxrd"]:
            data = _QUOTED_FROM.sub(rb"\1", data)
        try:
            result = record(data, source, self.options["headers"])
        except Exception as e:  # one bad message must not end the run
            self.failed = True
            print("mail_records: %s at %d: %s" % (name, offset, e), file=sys.stderr)
            result = {"error": "%s: %s" % (type(e).__name__, e), "source": source}
        self.emit(result)

    def mbox(self, path, name):
        box = mailbox.mbox(path, create=False)
        try:
            box.lock = lambda: None  # read only: take no lock file
            keys = box.keys()
            for key in keys:
                start, _ = box._toc[key]  # the offset of its "From " line
                try:
                    data = box.get_bytes(key)
                except Exception as e:
                    self.failed = True
                    self.emit({"error": "%s: %s" % (type(e).__name__, e),
                               "source": {"file": name, "offset": start}})
                    continue
                self.message(data, name, start)
        finally:
            box.close()

    def file(self, path, name=None):
        name = path if name is None else name
        try:
            with open(path, "rb") as f:
                head = f.read(5)
                if head == b"From ":
                    is_mbox = True
                else:
                    is_mbox = False
                    data = head + f.read()
        except OSError as e:
            self.failed = True
            print("mail_records: %s: %s" % (name, e.strerror), file=sys.stderr)
            self.emit({"error": e.strerror, "source": {"file": name, "offset": 0}})
            return
        if is_mbox:
            self.mbox(path, name)
        else:
            self.message(data, name, 0)

    def stdin(self):
        data = sys.stdin.buffer.read()
        if not data.startswith(b"From "):
            self.message(data, "-", 0)
            return
        with tempfile.NamedTemporaryFile(prefix="mail_records.") as tmp:
            tmp.write(data)
            tmp.flush()
            self.mbox(tmp.name, "-")

    def path(self, path):
        if path == "-":
            self.stdin()
        elif os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for f in sorted(files):
                    self.file(os.path.join(root, f))
        else:
            self.file(path)


USAGE = "usage: mail_records.py [--headers] [--mboxrd] [--files-from FILE [-0]] [FILE|DIR|- ...]"


def main(argv):
    options = {"headers": False, "mboxrd": False}
    names, files_from, nul = [], None, False
    args = iter(argv)
    for arg in args:
        if arg == "--headers":
            options["headers"] = True
        elif arg == "--mboxrd":
            options["mboxrd"] = True
        elif arg == "--files-from":
            files_from = next(args, None)
            if files_from is None:
                print(USAGE, file=sys.stderr)
                return 2
        elif arg == "-0":
            nul = True
        elif arg in ("-h", "--help"):
            print(USAGE)
            return 0
        elif arg.startswith("-") and arg != "-":
            print(USAGE, file=sys.stderr)
            return 2
        else:
            names.append(arg)
    if files_from is not None:
        with open(files_from, "rb") as f:
            listed = f.read().split(b"\0" if nul else b"\n")
        names += [os.fsdecode(n) for n in listed if n]
    if not names:
        names = ["-"]
    writer = Writer(options)
    for name in names:
        writer.path(name)
    sys.stdout.flush()
    return 1 if writer.failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # The reader went away (head, a closed pipe): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
