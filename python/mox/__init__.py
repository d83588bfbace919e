"""Streaming pull parser for Internet mail messages (libmox for Python).

A message is read item by item in the order it stands, never built whole in
memory::

    import mox

    with mox.open("message.eml") as message:
        for header in message.headers():
            print(header.name, header.value)
        for line in message.lines():           # top-level body lines (bytes)
            ...
        for part in message.parts():           # MIME parts, nested ones flat
            print(part.part_id, part.media_type, part.encoding, part.filename)
            for line in part.lines():
                ...

    with mox.mbox("archive.mbox") as archive:
        for message in archive:
            print(message.offset, message.envelope, message.size())

Nothing is decoded unless asked: lines are the body's bytes without their
line end, header fields are text as the message holds it.  Decoding is on
request: ``part.decoded()`` (the body transfer-decoded, in chunks),
``part.text()`` (and converted from its charset), ``part.file_name``,
``header.decoded_value``, ``mox.decode_words(value)`` (RFC 2047).

Parts come from the library's message model: each knows its place in the
tree (``index``, ``part_id`` such as "2.1", ``parent``, ``position``,
``tree_depth``) and its content fields (``media_type``,
``disposition_name``, ``content_id``, ``text_charset``); the text after a
nested multipart's closing line (its epilogue) is no part.  With
``mox.open(source, messages=True)`` an attached message is read as parts
too (``part.is_message``).  Broken mail is read on, each fault recorded:
``message.defects`` for the whole message, ``part.defects`` for one part
(a body's once it was decoded).

Records: ``mox.record(path)`` is the JSON record the program mimejson
writes for a message, as a dict; ``mox.records(archive)`` gives one per
message of an mbox; ``mox.dask.records(paths)`` spreads them over a Dask
cluster.

Writing: ``mox.Writer`` writes a message from the top down (header fields,
then a body, the parts of a multipart or an attached message), in constant
memory whatever the size of a body, into bytes, a descriptor or a binary
file object::

    with mox.Writer(open("out.eml", "wb")) as w:
        w.mailbox("From", "Jörg Müller", "j@example.org")
        w.text("Subject", "Grüße")
        w.multipart_begin("mixed")
        w.part_begin()
        w.body("Hello\n")
        w.part_begin()
        w.disposition("attachment", "report.pdf")
        w.content_type("application/pdf")
        w.body(pdf_bytes)

``mox.encode(data, "base64")`` encodes bytes as a body would be.

Strings: the library hands out bytes in no known charset; every ``str`` of
this package is those bytes decoded as UTF-8 with the ``surrogateescape``
error handler, so ``s.encode("utf-8", "surrogateescape")`` gives back the
exact bytes (``Header.raw_bytes`` gives them directly).

Lifetimes: the parser reuses its memory.  Lines are copied into ``bytes``
and live as long as you keep them.  A ``Header`` stays valid until the next
header is read from its message (``Header.copy()`` keeps one for good), a
``Part`` until the next part begins, an archive's message until the archive
moves to the next one.  Using one after that raises ``StaleError``; nothing
ever reads freed memory.

Order: each stage is read once, in order: headers, body lines, parts (and in
a part its headers, then its lines).  Asking for a later stage passes over
what is left of the earlier ones; asking for an earlier stage afterwards
gives nothing.
"""
import enum as _enum
from typing import NamedTuple as _NamedTuple, Optional as _Optional

from . import _mox

__all__ = [
    "open", "mbox", "parse_header", "Message", "ArchiveMessage", "Mbox", "Header",
    "Part", "Address", "AddressList", "ContentType", "Encoding", "Disposition",
    "StaleError", "decode_words", "record", "records", "Records", "DEFAULT_LIMITS",
    "Writer", "WriterCode", "WriterError", "WriterValueError", "WriterIOError",
    "WriterMemoryError", "encode",
]

_CODES = _mox.CODES

#: The limits every parser reads under unless ``limits=`` says otherwise
#: (bytes, counts and depth by name; see ``open``).
DEFAULT_LIMITS = dict(_mox.DEFAULT_LIMITS)


class ContentType(_enum.IntEnum):
    """Content-Type class of a message or part (MOX_CT_*)."""
    OTHER = _CODES["CT_OTHER"]
    TEXT = _CODES["CT_TEXT"]
    MULTIPART = _CODES["CT_MULTIPART"]


class Encoding(_enum.IntFlag):
    """Content-Transfer-Encoding of a part (MOX_ENC_*); the codes are bits,
    so ``part.encoding & (Encoding.BASE64 | Encoding.QUOTED_PRINTABLE)``
    tests for either."""
    OTHER = _CODES["ENC_OTHER"]
    UNSET = _CODES["ENC_UNSET"]
    BASE64 = _CODES["ENC_BASE64"]
    SEVEN_BIT = _CODES["ENC_7BIT"]
    EIGHT_BIT = _CODES["ENC_8BIT"]
    QUOTED_PRINTABLE = _CODES["ENC_QP"]
    BINARY = _CODES["ENC_BINARY"]
    UUENCODE = _CODES["ENC_UUENCODE"]


class Disposition(_enum.IntFlag):
    """Content-Disposition of a part (MOX_DISP_*)."""
    NONE = _CODES["DISP_NONE"]
    INLINE = _CODES["DISP_INLINE"]
    ATTACHMENT = _CODES["DISP_ATTACHMENT"]
    FORMDATA = _CODES["DISP_FORMDATA"]


class Address(_NamedTuple):
    """One item of an address list.  An item that is not an address has
    every field None."""
    name: _Optional[str]
    local: _Optional[str]
    domain: _Optional[str]

    @property
    def email(self) -> _Optional[str]:
        """``local@domain``, or None without a local part."""
        if self.local is None:
            return None
        return self.local if self.domain is None else self.local + "@" + self.domain


class AddressList(list):
    """The items of an address header, with the group name (``group``,
    None without one)."""
    group: _Optional[str] = None

    def __repr__(self) -> str:
        return "AddressList(%s, group=%r)" % (list.__repr__(self), self.group)


_mox._setup(ContentType, Encoding, Disposition, Address, AddressList)

StaleError = _mox.StaleError
Message = _mox.Message
ArchiveMessage = _mox.ArchiveMessage
Mbox = _mox.Mbox
Header = _mox.Header
Part = _mox.Part
parse_header = _mox.parse_header
decode_words = _mox.decode_words
Records = _mox.Records


def open(source, *, messages=False, uuencoded=False, limits=None):  # noqa: A001 - as io.open
    """A parser over one message.

    ``source`` is a path (``str`` or ``os.PathLike``), the message's bytes
    (``bytes``; ``bytearray`` and ``memoryview`` are copied first), a
    descriptor (``int``; read from its position, never closed), or a
    binary file object.  A file with a descriptor that can seek is read
    through a duplicate of its descriptor from its current position (the
    object's own position afterwards is unspecified); any other file object
    (``io.BytesIO``, a pipe, a socket file) is read through its ``read``
    method in chunks of 64 KiB.  Memory stays bounded by the longest line
    whatever the message's size, except for ``bytes``, read in place.

    With ``messages``, ``parts()`` descends into attached messages: after a
    message/rfc822 or message/global part whose body is not
    transfer-encoded (RFC 2046 allows none), the message it encloses is a
    part of its own (``Part.is_message``; its ``parent`` that part, its
    ``part_id`` the part's, or "2.1" when it is not multipart, as IMAP
    numbers it), followed by its parts ("2.1", "2.2", ...).  A part whose
    body was begun (``lines()``, ``decoded()``, ``text()``) is not
    descended into.  Without it such a part is a leaf whose lines are the
    message.

    With ``uuencoded``, ``parts()`` reads the files uuencoded inside text
    ("begin 644 name" ... "end" lines in a text/plain part that is not
    transfer-encoded): the text part is cut before each "begin" line, and
    each file, and the text after it, is a part of its own whose
    ``within`` is the text part's ``index``.  A file (``Part.is_uuencoded``)
    is application/octet-stream, its encoding ``Encoding.UUENCODE``, its
    ``file_name`` that of its "begin" line, its ``part_id`` the text
    part's with ".u1", ".u2", ...; the text after it has the text part's
    fields and ``part_id``.  The text before a file ends with the line
    break before its "begin" line.

    ``limits`` bounds what a stranger's message can make the parser hold: a
    dict of ``header_bytes``, ``fields``, ``field_bytes``, ``parts``,
    ``depth`` and ``line_bytes`` (0 lifts one); those not given keep their
    defaults (``mox.DEFAULT_LIMITS``).  Past a limit nothing is refused: the
    message is read on and the limit named in ``defects`` ("fields-limit",
    ...).  Past ``header_bytes`` or ``fields`` the rest of a header block is
    read as body lines; a field longer than ``field_bytes`` is cut; the part
    past ``parts`` and all after it are one application/octet-stream part;
    a multipart or attached message at ``depth`` is one part holding its
    parts; a line longer than ``line_bytes`` comes in pieces (mox(3),
    Limits).

    Raises OSError for a path that cannot be opened, MemoryError when memory
    runs out, ValueError for an unknown limit or a value it cannot take.
    The result is a context manager: ``close()`` releases the parser and the
    descriptor it opened.
    """
    return _mox.Message(source, messages, uuencoded, limits)


def mbox(source, unquote=False, *, messages=False, uuencoded=False, limits=None):
    """The messages of an mbox archive, one at a time.

    ``source`` is a path, a descriptor (``int``; read from its position,
    never closed), bytes (read in place), or a binary file object: a
    seekable file through a duplicate of its descriptor, any other (a pipe,
    ``io.BytesIO``) read whole into memory first, since its buffer may hold
    bytes its descriptor no longer has.  To stream a pipe in constant
    memory, pass its descriptor (``sys.stdin.fileno()``) before any read.
    Every line beginning "From " starts a message; a source that does not
    begin with one is a single message.  With ``unquote`` (mboxrd) a line
    matching ``^>+From `` loses one ``>``.  With ``messages`` the parts of
    every message descend into attached messages, and with ``uuencoded``
    files uuencoded inside text are parts of their own, and every message
    is read under ``limits``, as ``open`` says.

    Iterating gives ``ArchiveMessage`` objects; each is valid until the next
    one is pulled.  Raises OSError when reading the archive fails.
    """
    return _mox.Mbox(source, unquote, messages, uuencoded, limits)


def _walk(self):
    """Every item of the message in pull order, as ``(kind, item)`` pairs:
    ``("header", Header)``, ``("line", bytes)``, then for each part
    ``("part", Part)``, ``("part_header", Header)``, ``("part_line", bytes)``.
    Each Header and Part is valid until the next item of its kind."""
    for header in self.headers():
        yield "header", header
    for line in self.lines():
        yield "line", line
    for part in self.parts():
        yield "part", part
        for header in part.headers():
            yield "part_header", header
        for line in part.lines():
            yield "part_line", line


def _header_repr(self):
    if not self.valid:
        return "<mox.Header (stale)>"
    return "<mox.Header %r>" % (self.raw,)


def _part_repr(self):
    if not self.valid:
        return "<mox.Part (stale)>"
    return "<mox.Part %s %r %s>" % (self.content_type.name, self.content_type_value,
                                    self.encoding.name)


Message.walk = _walk
Header.__repr__ = _header_repr
Part.__repr__ = _part_repr


def _record_flags(bodies, headers, groups, max_body, attached):
    flags = 0
    if attached:
        flags |= _mox.RECORD_FLAGS["ATTACHED"]
    if headers:
        flags |= _mox.RECORD_FLAGS["HEADERS"]
    if bodies or max_body:
        flags |= _mox.RECORD_FLAGS["BODIES"]
    if groups:
        flags |= _mox.RECORD_FLAGS["GROUPS"]
    return flags


def records(source, *, bodies=False, headers=False, groups=False, max_body=None,
            unquote=False, file=None, start=0, end=None, attached=False, limits=None):
    """The record of every message of an archive, one dict at a time: the
    JSON objects the program mimejson writes, from the same writer.

    ``source`` is what ``mox.mbox`` takes (a single message is an archive of
    one).  ``headers`` adds every header field raw, ``bodies`` the text and
    HTML bodies decoded (``max_body`` bytes each at most; it implies
    ``bodies``), ``groups`` keeps address groups, ``attached`` gives each
    attached message part an ``attachmentCount`` (the attachments of the
    message inside it), ``unquote`` undoes mboxrd quoting.  ``source.file`` is ``file`` when given, else the path as
    given (None for other sources); ``source.offset`` is the offset of the
    message's envelope line in the file.  Each message is read under
    ``limits``, as ``open`` says (mimejson's ``--limit``).

    ``start`` and ``end`` (a path only) read one byte range: from ``start``,
    which must be the start of a line beginning "From " (or 0), up to the
    first message that begins at or after ``end``; offsets stay those of the
    whole file, so the ranges of a file cut at message starts give together
    the records of the whole file.

    Memory stays bounded whatever the size of the archive, except for the
    body values asked for.  The result is an iterator and a context manager;
    ``next_json()`` gives the next record as JSON bytes instead.  Raises
    OSError when the archive cannot be read.
    """
    return _mox.Records(source, _record_flags(bodies, headers, groups, max_body, attached),
                        max_body or 0, unquote, file, start, end, limits)


def record(source, *, bodies=False, headers=False, groups=False, max_body=None,
           unquote=False, file=None, attached=False, limits=None):
    """The record of one message as a dict (see ``records`` for the
    arguments).  Raises ValueError when the source holds no message or more
    than one (an mbox archive: use ``records``)."""
    with records(source, bodies=bodies, headers=headers, groups=groups, max_body=max_body,
                 unquote=unquote, file=file, attached=attached, limits=limits) as found:
        first = next(found, None)
        if first is None:
            raise ValueError("the source holds no message")
        if found.next_json() is not None:
            raise ValueError("the source holds more than one message: use mox.records()")
        return first


class WriterCode(_enum.IntEnum):
    """Why a writer call failed (MOX_WRITER_*)."""
    OK = _mox.WRITER_CODES["OK"]
    BAD_NAME = _mox.WRITER_CODES["BAD_NAME"]
    BAD_VALUE = _mox.WRITER_CODES["BAD_VALUE"]
    TOO_LONG = _mox.WRITER_CODES["TOO_LONG"]
    BAD_ORDER = _mox.WRITER_CODES["BAD_ORDER"]
    COLLISION = _mox.WRITER_CODES["COLLISION"]
    IO = _mox.WRITER_CODES["IO"]
    NO_MEMORY = _mox.WRITER_CODES["NO_MEMORY"]


class WriterError(Exception):
    """A call of a ``Writer`` failed; ``code`` (a ``WriterCode``) says why.
    Raised as one of its three kinds: ``WriterValueError``,
    ``WriterIOError``, ``WriterMemoryError``."""
    code = WriterCode.OK


class WriterValueError(WriterError, ValueError):
    """A value or call the writer refused (``BAD_NAME``, ``BAD_VALUE``,
    ``TOO_LONG``, ``BAD_ORDER``, ``COLLISION``): nothing of it was written
    and the writer goes on."""


class WriterIOError(WriterError, OSError):
    """The sink failed (``IO``): the writer is ended.  ``errno`` is the
    system's error where there is one; the exception the file object's
    write method raised is the ``__cause__``."""


class WriterMemoryError(WriterError, MemoryError):
    """Memory ran out (``NO_MEMORY``): the writer is ended."""


def _writer_error(code, message, errno, cause):
    code = WriterCode(code)
    if code == WriterCode.IO:
        error = WriterIOError(errno, message) if errno else WriterIOError(message)
    elif code == WriterCode.NO_MEMORY:
        error = WriterMemoryError(message)
    else:
        error = WriterValueError(message)
    error.code = code
    if cause is not None:
        error.__cause__ = cause
    return error


_mox._setup_writer(_writer_error)


class Writer(_mox.Writer):
    """Writes one message from the top down: the fields of a header, then
    its body (a leaf's content, the parts of a multipart, or an attached
    message), in constant memory whatever the size of a body.

    ``sink`` is None (the message is kept: ``getvalue()``), a descriptor
    (``int``; written whole, never closed) or a binary file object (its
    ``write`` method is called).  With ``crlf`` lines end in CR LF (the wire
    form), else LF.

    Header fields are written at once, in the order given: ``text`` (RFC
    2047 words where needed), ``raw``, ``addresses`` (a list in RFC 5322
    form, or a sequence of addresses), ``mailbox``, ``message_ids``,
    ``date`` (None for now; seconds since the epoch or a ``datetime``),
    ``content_type``, ``type_param``, ``disposition``.  The first body call
    ends the header: ``body`` (bytes; a str as UTF-8), ``body_file`` (a
    descriptor or a binary file object read to its end),
    ``body_begin``/``body_write``/``body_end`` (a body in pieces),
    ``multipart_begin(subtype)`` then ``part_begin()`` before each part and
    ``multipart_end()``, ``message_begin``/``message_end`` around an attached
    message written field by field, ``message_bytes``/``message_file`` for
    one given whole.  ``finish()`` closes what is open; leaving a ``with``
    block without an exception calls it.

    Encodings are "7bit", "8bit", "binary", "quoted-printable", "base64",
    or None for the writer's choice.  Strings go out as UTF-8 (a str the
    package handed out gives back its bytes).  A refused value raises
    ``WriterValueError`` and writes nothing (but a body streamed as 7bit,
    8bit or binary that breaks that form ends the writer);
    ``WriterIOError`` and ``WriterMemoryError`` end the writer.
    ``getvalue()`` holds the whole message once it is finished.  Bodies of 64 KiB and more are
    written without the GIL; one writer is for one thread at a time.
    """


def encode(data, encoding, crlf=False, text=False):
    """``data`` (bytes; a str as UTF-8) encoded in "base64" or
    "quoted-printable" as the writer encodes a body: lines of at most 76
    characters, each ended by LF (CR LF with ``crlf``).  With ``text``
    (quoted-printable only) the line breaks of the data (LF or CR LF) are
    hard line breaks; without it every CR and LF is encoded."""
    return _mox.encode(data, encoding, crlf, text)


def __getattr__(name):
    # mox.dask is imported on first use, so that mox works without Dask.
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError("module 'mox' has no attribute %r" % name)
