"""Type hints of the package mox (see the module's docstring)."""
import enum
import os
import datetime
from typing import Any, BinaryIO, Iterable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

Source = Union[str, "os.PathLike[str]", int, bytes, bytearray, memoryview, BinaryIO]
ArchiveSource = Union[str, "os.PathLike[str]", int, bytes, bytearray, memoryview, BinaryIO]

class StaleError(RuntimeError):
    """A Header, Part, iterator or archive message used after the pull that
    invalidated it."""

class ContentType(enum.IntEnum):
    OTHER: int
    TEXT: int
    MULTIPART: int

class Encoding(enum.IntFlag):
    OTHER: int
    UNSET: int
    BASE64: int
    SEVEN_BIT: int
    EIGHT_BIT: int
    QUOTED_PRINTABLE: int
    BINARY: int
    UUENCODE: int

class Disposition(enum.IntFlag):
    NONE: int
    INLINE: int
    ATTACHMENT: int
    FORMDATA: int

class Address(NamedTuple):
    name: Optional[str]
    local: Optional[str]
    domain: Optional[str]
    @property
    def email(self) -> Optional[str]: ...

class AddressList(List[Address]):
    group: Optional[str]

class Header:
    """A parsed header: a view valid until the next header record of its
    message replaces it, or detached (copy(), parse_header())."""
    @property
    def name(self) -> Optional[str]:
        """Text before the colon, comments removed; None for a line that is not a header."""
    @property
    def value(self) -> Optional[str]:
        """Text after the colon and the spaces after it, comments removed."""
    @property
    def raw(self) -> Optional[str]:
        """The unfolded line exactly (surrogateescape for bytes that are not UTF-8)."""
    @property
    def raw_bytes(self) -> Optional[bytes]:
        """The unfolded line's bytes."""
    @property
    def params(self) -> List[Tuple[Optional[str], Optional[str]]]:
        """Parameters in order; the main value first, with name None."""
    def param(self, name: str) -> Optional[str]:
        """The value of the first parameter of that name (ASCII case ignored)."""
    def addresses(self) -> AddressList:
        """The value read as an address list."""
    @property
    def decoded_value(self) -> Optional[str]:
        """The value for people to read: unfolded as RFC 5322 says (only the
        line breaks of its folds removed, comments kept), RFC 2047 words
        decoded; None for a line that is no header.  Read it before the next
        pull from the message (StaleError after it); a copy() keeps it.  Raw
        8-bit text is read as UTF-8 when all of it is, else as windows-1252."""
    def decode(self, charset: Optional[str] = None) -> Optional[str]:
        """decoded_value with raw 8-bit text that is not all UTF-8 read in
        charset (best the charset of the message's first text part naming
        one other than us-ascii)."""
    def copy(self) -> "Header":
        """A detached header that never goes stale."""
    @property
    def detached(self) -> bool: ...
    @property
    def valid(self) -> bool:
        """False once using the view would raise StaleError or ValueError."""

def parse_header(line: Union[str, bytes]) -> Header:
    """A detached Header parsed from one unfolded header line."""

class Part:
    """The current MIME part of a message, valid until the next part begins.
    Fields filled from the part's headers read its remaining headers first.
    The text after a nested multipart's closing line (its epilogue) is no part."""
    def headers(self) -> Iterator[Header]: ...
    def lines(self) -> Iterator[bytes]: ...
    @property
    def content_type(self) -> ContentType: ...
    @property
    def content_type_value(self) -> Optional[str]: ...
    @property
    def encoding(self) -> Encoding: ...
    @property
    def disposition(self) -> Disposition: ...
    @property
    def filename(self) -> Optional[str]:
        """Content-Type name= or Content-Disposition filename=, as the header holds it."""
    @property
    def boundary(self) -> Optional[bytes]: ...
    @property
    def boundary_line(self) -> Optional[bytes]:
        """The line that ended the part's body, once its lines are read."""
    @property
    def depth(self) -> int:
        """Nesting depth of the boundary; -1 once the body ended at a closing
        line (tree_depth is the depth in the part tree)."""
    @property
    def file_name(self) -> Optional[str]:
        """The file name decoded: Content-Disposition filename, else Content-Type
        name (RFC 2231 sections and charsets, RFC 2047 words).  Only a name:
        make it safe before using it as a path."""
    @property
    def charset(self) -> Optional[str]:
        """The Content-Type charset parameter as written."""
    @property
    def index(self) -> int:
        """1 for the first part, 2 for the next, ... in input order, nested
        parts included."""
    @property
    def part_id(self) -> str:
        """The IMAP section number: "1", "2", "2.1", ... (an attached message
        read as a part reads its headers first: "3", or "3.1" when it is not
        multipart)."""
    @property
    def parent(self) -> int:
        """The index of the enclosing multipart part (for an attached message
        read as a part, the message/rfc822 part); 0 for the message."""
    @property
    def is_message(self) -> bool:
        """True for an attached message read as a part of its own (mox.open's
        messages=True): its headers and fields are the enclosed message's."""
    @property
    def within(self) -> Optional[int]:
        """For a piece of a text part cut at the files uuencoded in it
        (mox.open's uuencoded=True): the text part's index; else None."""
    @property
    def is_uuencoded(self) -> bool:
        """True for a file uuencoded inside text (mox.open's uuencoded=True)."""
    @property
    def defects(self) -> List[str]:
        """The names of the faults recorded so far for this part: its headers'
        (read first), its body's ("damaged-encoding", "invalid-charset-bytes")
        once decoded() or text() has read it to its end, a multipart's
        ("boundary-not-closed", ...) once its last part has ended.  Readable
        after the next part began, while the message is open."""
    @property
    def position(self) -> int:
        """The place among its siblings, from 1."""
    @property
    def tree_depth(self) -> int:
        """The depth in the part tree: 1 for the message's parts, 2 for theirs."""
    @property
    def media_type(self) -> str:
        """"type/subtype" of the last Content-Type, lower case; without a
        readable one "text/plain" (in a multipart/digest "message/rfc822")."""
    @property
    def disposition_name(self) -> Optional[str]:
        """The Content-Disposition token, lower case, comments removed."""
    @property
    def content_id(self) -> Optional[str]:
        """The Content-ID without white space and angle brackets."""
    @property
    def text_charset(self) -> Optional[str]:
        """The charset text() reads: the Content-Type charset (RFC 2231
        included), lower case; "us-ascii" for text without one; None for
        other content without one."""
    def decoded(self) -> "DecodedIterator":
        """The rest of the body transfer-decoded (base64, quoted-printable with
        its hard breaks as LF, others as they are), in chunks of about 64 KiB,
        in constant memory.  The line break before the next boundary line is
        the boundary's.  Stale with the part."""
    def text(self) -> str:
        """The rest of the body decoded and converted from its charset (an
        unknown or missing one: UTF-8 where valid, windows-1252 elsewhere),
        line breaks as "\n"; what a reader sees."""
    @property
    def valid(self) -> bool: ...

class DecodedIterator(Iterator[bytes]):
    """Chunks of a body transfer-decoded as it is pulled."""
    def __iter__(self) -> "DecodedIterator": ...
    def __next__(self) -> bytes: ...

class Message:
    """A parser over one message; a context manager."""
    def __init__(self, source: Source, messages: bool = ...,
                 uuencoded: bool = ..., limits: Optional[Dict[str, int]] = ...) -> None: ...
    def headers(self) -> Iterator[Header]: ...
    def lines(self) -> Iterator[bytes]: ...
    def parts(self) -> Iterator[Part]: ...
    def walk(self) -> Iterator[Tuple[str, Union[Header, bytes, Part]]]: ...
    @property
    def defects(self) -> List[Tuple[int, str]]:
        """The faults read past so far as (entity index, name) pairs: 0 is the
        message, 1, 2, ... its parts (Part.index)."""
    @property
    def content_type(self) -> ContentType: ...
    @property
    def content_type_value(self) -> Optional[str]: ...
    @property
    def file_name(self) -> Optional[str]:
        """The decoded file name of the message's own content (as Part.file_name)."""
    @property
    def charset(self) -> Optional[str]:
        """The top-level Content-Type charset parameter as written."""
    @property
    def encoding(self) -> Encoding:
        """The top-level Content-Transfer-Encoding (Encoding.UNSET without one)."""
    def decoded(self) -> DecodedIterator:
        """The rest of the top-level body transfer-decoded (as Part.decoded); a
        body that is not multipart keeps its last line break."""
    def text(self) -> str:
        """The rest of the top-level body as text (as Part.text)."""
    @property
    def at_eof(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Message": ...
    def __exit__(self, *args: object) -> bool: ...

class ArchiveMessage(Message):
    """A message of an archive, valid until the archive moves on."""
    @property
    def offset(self) -> int:
        """Archive offset of the envelope line (0 for a source that is not an mbox)."""
    @property
    def envelope(self) -> Optional[bytes]:
        """The envelope line without its line end; None for a source that is not an mbox."""
    def size(self) -> int:
        """Ends the message and gives its size in bytes (after unquoting)."""
    def __enter__(self) -> "ArchiveMessage": ...

class Mbox:
    """The messages of an archive; a context manager."""
    def __init__(self, source: ArchiveSource, unquote: bool = ...,
                 messages: bool = ..., uuencoded: bool = ...,
                 limits: Optional[Dict[str, int]] = ...) -> None: ...
    def __iter__(self) -> "Mbox": ...
    def __next__(self) -> ArchiveMessage: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Mbox": ...
    def __exit__(self, *args: object) -> bool: ...

DEFAULT_LIMITS: Dict[str, int]

def open(source: Source, *, messages: bool = False, uuencoded: bool = False,
         limits: Optional[Dict[str, int]] = None) -> Message: ...
def mbox(source: ArchiveSource, unquote: bool = False, *, messages: bool = False,
         uuencoded: bool = False, limits: Optional[Dict[str, int]] = None) -> Mbox: ...

def decode_words(value: Union[str, bytes], charset: Optional[str] = None) -> str:
    """A header value with its RFC 2047 encoded words decoded; raw 8-bit
    text as UTF-8 when all of it is, else all of it in charset
    (windows-1252 when None)."""

Record = Dict[str, Any]

class Records(Iterator[Record]):
    """The records of an archive's messages (see records())."""
    def __iter__(self) -> "Records": ...
    def __next__(self) -> Record: ...
    def next_json(self) -> Optional[bytes]:
        """The next record as JSON text, as mimejson writes it; None after the last."""
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Records": ...
    def __exit__(self, *args: object) -> bool: ...

def records(source: ArchiveSource, *, bodies: bool = False, headers: bool = False,
            groups: bool = False, max_body: Optional[int] = None, unquote: bool = False,
            file: Optional[Union[str, bytes]] = None, start: int = 0,
            end: Optional[int] = None, attached: bool = False,
            limits: Optional[Dict[str, int]] = None) -> Records:
    """The record of every message of an archive, as mimejson writes them."""

def record(source: ArchiveSource, *, bodies: bool = False, headers: bool = False,
           groups: bool = False, max_body: Optional[int] = None, unquote: bool = False,
           file: Optional[Union[str, bytes]] = None, attached: bool = False,
           limits: Optional[Dict[str, int]] = None) -> Record:
    """The record of a source holding one message."""

class WriterCode(enum.IntEnum):
    OK: int
    BAD_NAME: int
    BAD_VALUE: int
    TOO_LONG: int
    BAD_ORDER: int
    COLLISION: int
    IO: int
    NO_MEMORY: int

class WriterError(Exception):
    """A call of a Writer failed; code says why."""
    code: WriterCode

class WriterValueError(WriterError, ValueError):
    """A refused value or call: nothing was written, the writer goes on."""

class WriterIOError(WriterError, OSError):
    """The sink failed: the writer is ended."""

class WriterMemoryError(WriterError, MemoryError):
    """Memory ran out: the writer is ended."""

Text = Union[str, bytes]
TransferEncoding = Optional[Union[str, Encoding]]
Sink = Union[None, int, BinaryIO]
Readable = Union[int, BinaryIO]

class Writer:
    """Writes one message from the top down into bytes (sink None), a
    descriptor or a binary file object; a context manager that finishes the
    message when its block ends without an exception."""
    def __init__(self, sink: Sink = None, *, crlf: bool = False) -> None: ...
    def text(self, name: Text, value: Text) -> None:
        """Unstructured text, UTF-8: RFC 2047 words where needed."""
    def raw(self, name: Text, value: Text) -> None:
        """A field written as given (folded at its white space)."""
    def addresses(self, name: Text, addresses: Union[Text, Iterable[Text]]) -> None:
        """An address list in RFC 5322 form (display names may be UTF-8)."""
    def mailbox(self, name: Text, display: Optional[Text], address: Text) -> None:
        """One mailbox from a display name (any text) and "local@domain"."""
    def message_ids(self, name: Text, ids: Union[Text, Iterable[Text]]) -> None:
        """One or more "<left@right>"."""
    def date(self, name: Text, when: Union[None, int, float, datetime.datetime] = None,
             zone_minutes: Optional[int] = None) -> None:
        """An RFC 5322 date: now when None; in zone_minutes east of UTC, else
        the datetime's own zone, else the system's."""
    def content_type(self, type: Text) -> None: ...
    def type_param(self, name: Text, value: Text) -> None: ...
    def disposition(self, disposition: Text, filename: Optional[Text] = None) -> None: ...
    def body(self, data: Union[bytes, bytearray, memoryview, str],
             encoding: TransferEncoding = None) -> None: ...
    def body_file(self, file: Readable, encoding: TransferEncoding = None) -> None: ...
    def body_begin(self, encoding: TransferEncoding = None) -> None: ...
    def body_write(self, data: Union[bytes, bytearray, memoryview, str]) -> None: ...
    def body_end(self) -> None: ...
    def multipart_begin(self, subtype: Text = "mixed") -> None: ...
    def part_begin(self) -> None: ...
    def multipart_end(self) -> None: ...
    def message_begin(self) -> None: ...
    def message_end(self) -> None: ...
    def message_bytes(self, data: Union[bytes, bytearray, memoryview]) -> None: ...
    def message_file(self, file: Readable) -> None: ...
    def finish(self) -> None: ...
    @property
    def finished(self) -> bool: ...
    def getvalue(self) -> bytes:
        """The message written so far (a writer without a sink only)."""
    def __enter__(self) -> "Writer": ...
    def __exit__(self, *args: object) -> bool: ...

def encode(data: Union[bytes, bytearray, memoryview, str], encoding: Union[str, Encoding],
           crlf: bool = False, text: bool = False) -> bytes:
    """data in base64 or quoted-printable, lines of at most 76 characters."""
