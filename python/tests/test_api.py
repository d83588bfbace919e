"""Lifetimes, errors, codes and reading order of the Python interface."""
import io
import os
import re

import pytest

import mox
from conftest import ROOT

MULTI = (b"From: \"A, B\" <a@example.org>, c@example.org\n"
         b"Subject: two parts\n"
         b"Content-Type: multipart/mixed; boundary=XY\n\npreamble\n"
         b"--XY\nContent-Type: text/plain; name=\"a.txt\"\nContent-Transfer-Encoding: base64\n\naGk=\n"
         b"--XY\nContent-Type: text/html\nContent-Disposition: attachment; filename=b.html\n\n<p>\n"
         b"--XY--\n")
ARCHIVE = b"From x\nSubject: one\n\nbody one\n\nFrom y\nSubject: two\n\nbody two\n"


def test_header_is_stale_after_the_next_header_call():
    with mox.open(MULTI) as message:
        headers = message.headers()
        first = next(headers)
        assert first.name == "From"
        kept = first.copy()
        second = next(headers)
        assert not first.valid and second.valid
        for use in (lambda: first.name, lambda: first.raw, lambda: first.params,
                    lambda: first.addresses(), lambda: first.param("x"), lambda: first.copy()):
            with pytest.raises(mox.StaleError):
                use()
        assert kept.detached and kept.raw == 'From: "A, B" <a@example.org>, c@example.org'
        assert [a.email for a in kept.addresses()] == ["a@example.org", "c@example.org"]


def test_last_header_lives_through_the_body_lines_until_a_part_header():
    with mox.open(MULTI) as message:
        last = list(message.headers())[-1]
        assert list(message.lines()) == [b"preamble"]
        assert last.param("boundary") == "XY"
        part = next(message.parts())
        next(part.headers())
        with pytest.raises(mox.StaleError):
            last.value


def test_part_and_its_iterators_are_stale_after_the_next_part():
    with mox.open(MULTI) as message:
        parts = message.parts()
        first = next(parts)
        lines = first.lines()
        assert next(lines) == b"aGk="
        assert (first.filename, first.encoding) == ("a.txt", mox.Encoding.BASE64)
        second = next(parts)
        assert (second.filename, second.disposition) == ("b.html", mox.Disposition.ATTACHMENT)
        for use in (lambda: first.filename, lambda: first.lines(), lambda: next(lines)):
            with pytest.raises(mox.StaleError):
                use()
        assert list(second.lines()) == [b"<p>"]
        assert next(parts, None) is None


def test_archive_message_and_its_views_are_stale_after_the_next_message():
    with mox.mbox(ARCHIVE) as archive:
        first = next(archive)
        header = next(first.headers())
        lines = first.lines()
        second = next(archive)
        # The archive restarted the one parser these referred into.
        for use in (lambda: header.value, lambda: next(lines), lambda: first.headers(),
                    lambda: first.size(), lambda: first.content_type):
            with pytest.raises(mox.StaleError):
                use()
        assert first.offset == 0 and first.envelope == b"From x"  # copied when pulled
        assert [h.value for h in second.headers()] == ["two"]


def test_size_ends_the_message_and_stays_known():
    with mox.mbox(ARCHIVE) as archive:
        first = next(archive)
        assert first.size() == len(b"Subject: one\n\nbody one\n")
        assert list(first.headers()) == [] and list(first.lines()) == []
        next(archive)
        assert first.size() == len(b"Subject: one\n\nbody one\n")


def test_closed_message_and_archive_refuse_use():
    message = mox.open(MULTI)
    header = next(message.headers())
    message.close()
    assert message.closed
    for use in (lambda: header.name, lambda: message.lines(), lambda: message.content_type):
        with pytest.raises(ValueError):
            use()
    with mox.mbox(ARCHIVE) as archive:
        inside = next(archive)
    with pytest.raises(ValueError):
        next(archive)
    with pytest.raises(ValueError):
        inside.headers()


def test_iterators_come_only_from_their_message():
    with mox.open(MULTI) as message:
        lines = message.lines()
        made = type(lines).__new__(type(lines))
        with pytest.raises(TypeError):
            next(made)
        for cls in (mox.Header, mox.Part, type(message.headers()), type(message.parts())):
            with pytest.raises(TypeError):
                cls()


def test_lines_are_bytes_that_outlive_the_parser():
    with mox.open(MULTI) as message:
        lines = [line for part in message.parts() for line in part.lines()]
    assert lines == [b"aGk=", b"<p>"]


def test_part_fields_read_the_part_headers_first():
    with mox.open(MULTI) as message:
        for part, name in zip(message.parts(), ["a.txt", "b.html"]):
            assert part.filename == name
            # The headers were read for it; the lines come next.
            assert list(part.headers()) == [] and len(list(part.lines())) == 1


def test_reading_order():
    with mox.open(MULTI) as message:
        # Lines first: the headers are passed over, and come no more.
        assert list(message.lines()) == [b"preamble"]
        assert list(message.headers()) == []
        assert message.content_type == mox.ContentType.MULTIPART
        assert message.content_type_value == "multipart/mixed"
        assert [p.content_type_value for p in message.parts()] == ["text/plain", "text/html"]
        assert list(message.parts()) == [] and message.at_eof
    with mox.open(b"Subject: x\n\nbody\n") as message:
        assert list(message.parts()) == []
        assert list(message.lines()) == []


def test_walk_gives_every_item_in_pull_order():
    with mox.open(MULTI) as message:
        kinds = [kind for kind, _ in message.walk()]
    assert kinds == ["header"] * 3 + ["line"] + \
        ["part", "part_header", "part_header", "part_line"] + \
        ["part", "part_header", "part_header", "part_line"]


def test_header_fields():
    header = mox.parse_header(b'Content-Type: text/plain; charset="utf-8" (comment); name=x\xff')
    assert header.name == "Content-Type"
    assert header.params == [(None, "text/plain"), ("charset", "utf-8"), ("name", "x\udcff")]
    assert header.param("CHARSET") == "utf-8" and header.param("missing") is None
    assert header.raw_bytes == b'Content-Type: text/plain; charset="utf-8" (comment); name=x\xff'
    assert header.raw.encode("utf-8", "surrogateescape") == header.raw_bytes
    group = mox.parse_header("To: Friends: a@example.org,Bob <b@example.net>;").addresses()
    assert group.group == "Friends"
    assert list(group) == [mox.Address(None, "a", "example.org"),
                           mox.Address("Bob", "b", "example.net")]
    not_header = mox.parse_header("no colon here")
    assert (not_header.name, not_header.value, not_header.raw) == (None, None, None)


def test_codes_mirror_the_c_header():
    text = (ROOT / "lib" / "mox.h").read_text()
    defines = dict(re.findall(r"#define MOX_((?:CT|ENC|DISP)_\w+) (\d+)", text))
    enums = {"CT": mox.ContentType, "ENC": mox.Encoding, "DISP": mox.Disposition}
    names = {"7BIT": "SEVEN_BIT", "8BIT": "EIGHT_BIT", "QP": "QUOTED_PRINTABLE"}
    assert len(defines) == 15
    for define, value in defines.items():
        table, name = define.split("_", 1)
        assert enums[table][names.get(name, name)] == int(value), define
    assert sum(len(e.__members__) for e in enums.values()) == len(defines)


def test_errors_are_python_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        mox.open(tmp_path / "missing.eml")
    assert missing.value.filename == str(tmp_path / "missing.eml")
    with pytest.raises(FileNotFoundError):
        mox.mbox(str(tmp_path / "missing.mbox"))
    # A directory opens but cannot be read.
    with mox.open(tmp_path) as message:
        with pytest.raises(IsADirectoryError) as unreadable:
            list(message.headers())
        assert unreadable.value.filename == str(tmp_path)
    with mox.mbox(tmp_path) as archive:
        with pytest.raises(IsADirectoryError):
            list(archive)
    with pytest.raises(TypeError):
        mox.open(3.5)
    with pytest.raises(TypeError):
        mox.mbox(None)


class FailingReader(io.RawIOBase):
    def __init__(self, data):
        self.data = data
        self.calls = 0

    def readable(self):
        return True

    def read(self, n=-1):
        self.calls += 1
        if self.calls > 1:
            raise ConnectionResetError("the peer went away")
        return self.data


class TextReader(io.RawIOBase):
    def readable(self):
        return True

    def read(self, n=-1):
        return "Subject: text, not bytes\n"


def test_file_object_giving_text_raises_type_error():
    with mox.open(TextReader()) as message:
        with pytest.raises(TypeError):
            list(message.headers())


def test_exception_of_a_file_object_reaches_the_caller():
    with mox.open(FailingReader(b"Subject: x\nTo: y\n")) as message:
        with pytest.raises(ConnectionResetError):
            list(message.headers())
        # Reported once; the message then ends.
        assert list(message.lines()) == []


def test_descriptor_archive_is_not_closed(tmp_path):
    path = tmp_path / "a.mbox"
    path.write_bytes(ARCHIVE)
    fd = os.open(path, os.O_RDONLY)
    try:
        with mox.mbox(fd) as archive:
            assert [m.envelope for m in archive] == [b"From x", b"From y"]
        os.fstat(fd)  # still open
    finally:
        os.close(fd)


class Reentrant(io.RawIOBase):
    """A file object that tries to use its own message while it is asked
    for bytes (as another thread could while read() lets it run)."""

    def __init__(self):
        self.chunks = [b"Subject: x\n", b"To: y\n\nbody\n"]
        self.message = None
        self.seen = []

    def readable(self):
        return True

    def read(self, n=-1):
        if self.message is not None:
            for use in (lambda: list(self.message.lines()), self.message.close,
                        lambda: self.message.content_type):
                try:
                    use()
                    self.seen.append("entered")
                except ValueError:
                    self.seen.append("refused")
        return self.chunks.pop(0) if self.chunks else b""


def test_message_cannot_be_entered_while_the_library_reads():
    source = Reentrant()
    with mox.open(source) as message:
        source.message = message
        assert [h.raw for h in message.headers()] == ["Subject: x", "To: y"]
        assert list(message.lines()) == [b"body"]
    assert source.seen and set(source.seen) == {"refused"}


def test_the_stubs_name_what_the_module_has():
    """Every class, method and property of mox/__init__.pyi exists at run time."""
    import ast
    stubs = ast.parse((ROOT / "python" / "mox" / "__init__.pyi").read_text())
    missing = []
    for node in stubs.body:
        if isinstance(node, ast.FunctionDef) and not hasattr(mox, node.name):
            missing.append(node.name)
        if not isinstance(node, ast.ClassDef) or node.name in ("Source", "ArchiveSource"):
            continue
        # Types only returned (DecodedIterator) live in the extension.
        cls = getattr(mox, node.name, getattr(mox._mox, node.name, None))
        if cls is None:
            missing.append(node.name)
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not hasattr(cls, item.name):
                missing.append("%s.%s" % (node.name, item.name))
    assert missing == []
