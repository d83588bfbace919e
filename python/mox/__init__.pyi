"""Type hints of the package mox (see the module's docstring)."""
import enum
import os
from typing import BinaryIO, Iterator, List, NamedTuple, Optional, Tuple, Union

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
    Fields filled from the part's headers read its remaining headers first."""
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
    def depth(self) -> int: ...
    @property
    def valid(self) -> bool: ...

class Message:
    """A parser over one message; a context manager."""
    def __init__(self, source: Source) -> None: ...
    def headers(self) -> Iterator[Header]: ...
    def lines(self) -> Iterator[bytes]: ...
    def parts(self) -> Iterator[Part]: ...
    def walk(self) -> Iterator[Tuple[str, Union[Header, bytes, Part]]]: ...
    @property
    def content_type(self) -> ContentType: ...
    @property
    def content_type_value(self) -> Optional[str]: ...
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
    def __init__(self, source: ArchiveSource, unquote: bool = ...) -> None: ...
    def __iter__(self) -> "Mbox": ...
    def __next__(self) -> ArchiveMessage: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Mbox": ...
    def __exit__(self, *args: object) -> bool: ...

def open(source: Source) -> Message: ...
def mbox(source: ArchiveSource, unquote: bool = False) -> Mbox: ...
