"""mox.Writer and mox.encode: messages written through every call read back
alike by mox's own reader and by Python's email package; refused values;
sinks."""
import base64
import binascii
import datetime
import email
import email.policy
import errno
import io
import os
import random
import re
import tempfile

import pytest

import mox

CET = datetime.timezone(datetime.timedelta(hours=1))
WHEN = datetime.datetime(2026, 12, 14, 4, 5, 6, tzinfo=CET)
SUBJECT = ("Grüße aus Köln — über die Brücke, a subject long enough to be folded over "
           "several lines and to need more than one encoded word ☃")
LONG_NAME = "Résumé 2026 — the final version, with a name far longer than one line may hold.pdf"
PDF = random.Random(7).randbytes(3000)
LATIN = "Grüße, naïve café\n".encode("iso-8859-1")
STREAMED = [b"first piece ", b"\x00\x01\x02" * 500, b"\r\n", b"last"]
FILED = b"line one\nline two \xe2\x98\x83\n"
ATTACHED = (b"From: inner@example.org\nSubject: inner\nMessage-ID: <inner@example.org>\n"
            b"Date: Mon, 14 Dec 2026 04:05:06 +0000\n\nInner body\n")


def build(w, fd):
    """Every kind of call; returns the leaves as (media type, file name,
    charset, content bytes) in the order written."""
    w.mailbox("From", "Jörg Müller", "j@example.org")
    w.addresses("To", 'Team: a@example.org, "B, C" <b@example.org>;, d@example.org')
    w.addresses("Cc", ["Zoë <z@example.org>", "e@example.org"])
    w.text("Subject", SUBJECT)
    w.message_ids("Message-ID", "<abc.123@example.org>")
    w.message_ids("References", ["<a@example.org>", "<b@example.org>"])
    w.date("Date", WHEN)
    w.raw("X-Raw", "kept   as it stands")
    w.multipart_begin("mixed")
    leaves = []

    w.part_begin()
    w.multipart_begin("alternative")
    w.part_begin()
    w.type_param("charset", "utf-8")
    w.body("Hällo\nWörld\n")
    leaves.append(("text/plain", None, "utf-8", "Hällo\nWörld\n".encode()))
    w.part_begin()
    w.content_type("text/html")
    w.type_param("charset", "us-ascii")
    w.body(b"<p>hi</p>\n", "quoted-printable")
    leaves.append(("text/html", None, "us-ascii", b"<p>hi</p>\n"))
    w.multipart_end()

    w.part_begin()
    w.content_type("application/pdf")
    w.disposition("attachment", LONG_NAME)
    w.body(PDF)
    leaves.append(("application/pdf", LONG_NAME, None, PDF))

    w.part_begin()
    w.type_param("charset", "iso-8859-1")
    w.body(LATIN, "8bit")
    leaves.append(("text/plain", None, "iso-8859-1", LATIN))

    w.part_begin()
    w.content_type("application/octet-stream")
    w.disposition("attachment", "pieces.bin")
    w.body_begin()
    for piece in STREAMED:
        w.body_write(piece)
    w.body_end()
    leaves.append(("application/octet-stream", "pieces.bin", None, b"".join(STREAMED)))

    w.part_begin()
    w.content_type("application/octet-stream")
    w.disposition("inline", "file.txt")
    w.body_file(io.BytesIO(FILED))
    leaves.append(("application/octet-stream", "file.txt", None, FILED))

    w.part_begin()
    w.content_type("application/octet-stream")
    w.disposition("attachment", "fd.bin")
    w.body_file(fd)
    leaves.append(("application/octet-stream", "fd.bin", None, PDF[:1000]))

    w.part_begin()
    w.message_begin()
    w.mailbox("From", None, "inner@example.org")
    w.text("Subject", "Innere Nachricht")
    w.body("Innen\n")
    w.message_end()
    # Text without a charset is labelled UTF-8, which the writer writes.
    leaves.append(("text/plain", None, "utf-8", b"Innen\n"))

    w.part_begin()
    w.message_bytes(ATTACHED)
    leaves.append(("text/plain", None, None, b"Inner body\n"))
    w.multipart_end()
    return leaves


@pytest.fixture
def descriptor():
    with tempfile.TemporaryFile() as f:
        f.write(PDF[:1000])
        f.seek(0)
        yield f.fileno()


@pytest.fixture(params=[False, True], ids=["lf", "crlf"])
def written(request, descriptor):
    crlf = request.param
    w = mox.Writer(crlf=crlf)
    leaves = build(w, descriptor)
    w.finish()
    # A text body's line breaks, and an attached message's, are the
    # writer's; every other body is kept byte for byte.
    for i, (media, name, charset, data) in enumerate(leaves):
        if crlf and media.startswith("text/") and name is None:
            leaves[i] = (media, name, charset, data.replace(b"\n", b"\r\n"))
    return w.getvalue(), leaves, crlf


def test_no_line_is_longer_than_998_and_breaks_are_the_writers(written):
    out, _, crlf = written
    lines = out.split(b"\r\n" if crlf else b"\n")
    assert lines[-1] == b""
    assert max(len(line) for line in lines) <= 998
    for line in lines:
        assert b"\r" not in line and b"\n" not in line
    header = out.split(b"\r\n\r\n" if crlf else b"\n\n", 1)[0]
    # Every field folded to 78 characters where it has white space to fold at.
    for line in header.split(b"\r\n" if crlf else b"\n"):
        assert len(line) <= 78 or b" " not in line.strip(), line


def test_python_email_reads_what_was_given(written):
    out, leaves, crlf = written
    msg = email.message_from_bytes(out, policy=email.policy.default)
    assert not msg.defects
    assert msg["Subject"] == SUBJECT
    sender = msg["From"].addresses[0]
    assert (sender.display_name, sender.addr_spec) == ("Jörg Müller", "j@example.org")
    to = msg["To"]
    assert [g.display_name for g in to.groups] == ["Team", None]
    assert [a.addr_spec for a in to.addresses] == ["a@example.org", "b@example.org",
                                                   "d@example.org"]
    assert to.addresses[1].display_name == "B, C"
    assert [(a.display_name, a.addr_spec) for a in msg["Cc"].addresses] == [
        ("Zoë", "z@example.org"), ("", "e@example.org")]
    assert msg["Message-ID"] == "<abc.123@example.org>"
    assert msg["References"].split() == ["<a@example.org>", "<b@example.org>"]
    assert msg["Date"].datetime == WHEN
    assert msg["Date"].datetime.utcoffset() == datetime.timedelta(hours=1)
    assert msg["X-Raw"] == "kept   as it stands"
    assert msg["MIME-Version"] == "1.0"

    assert [p.get_content_type() for p in msg.walk()] == [
        "multipart/mixed", "multipart/alternative", "text/plain", "text/html",
        "application/pdf", "text/plain", "application/octet-stream",
        "application/octet-stream", "application/octet-stream", "message/rfc822",
        "text/plain", "message/rfc822", "text/plain"]
    got = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        got.append((part.get_content_type(), part.get_filename(),
                    part.get_param("charset"), part.get_payload(decode=True)))
    # The attached messages are walked as parts of their own by email.
    assert [(t, f, c) for t, f, c, _ in got] == [(t, f, c) for t, f, c, _ in leaves]
    for (_, name, _, given), (_, _, _, read) in zip(leaves, got):
        assert read == given, name
    inner = [p for p in msg.walk() if p.get_content_type() == "message/rfc822"]
    first = inner[0].get_payload(0)
    assert first["Subject"] == "Innere Nachricht"
    assert first["From"].addresses[0].addr_spec == "inner@example.org"
    assert first["MIME-Version"] == "1.0" and first["Date"] is not None
    assert first["Message-ID"] is not None
    second = inner[1].get_payload(0)
    assert second["Message-ID"] == "<inner@example.org>"
    assert second.get_payload(decode=True) == (b"Inner body\r\n" if crlf else b"Inner body\n")


def test_mox_reads_what_was_given(written):
    out, leaves, _ = written
    read = []
    with mox.open(out, messages=True) as message:
        headers = {h.name.lower(): h.copy() for h in message.headers() if h.name}
        assert headers["subject"].decoded_value == SUBJECT
        assert [a.email for a in headers["to"].addresses()][-1] == "d@example.org"
        sender = headers["from"].addresses()[0]
        assert (mox.decode_words(sender.name), sender.email) == ("Jörg Müller", "j@example.org")
        for part in message.parts():
            if part.content_type == mox.ContentType.MULTIPART or part.media_type.startswith(
                    "message/"):
                continue
            read.append((part.media_type, part.file_name, part.charset,
                         b"".join(part.decoded())))
    assert [(t, f, c) for t, f, c, _ in read] == [(t, f, c) for t, f, c, _ in leaves]
    for (media, name, _, given), (_, _, _, got) in zip(leaves, read):
        # decoded() gives quoted-printable hard line breaks as LF (the
        # email test above reads the exact bytes).
        if media.startswith("text/") and name is None:
            given = given.replace(b"\r\n", b"\n")
            got = got.replace(b"\r\n", b"\n")
        assert got == given, name


# A refused value raises with its code, writes nothing, and the writer goes on.
REFUSED = [
    ("text", ("Bad:Name", "x"), mox.WriterCode.BAD_NAME),
    ("text", ("", "x"), mox.WriterCode.BAD_NAME),
    ("text", ("Näme", "x"), mox.WriterCode.BAD_NAME),
    ("text", ("X-Nul\0", "x"), mox.WriterCode.BAD_NAME),
    ("text", ("Subject", "a\r\nBcc: victim@example.org"), mox.WriterCode.BAD_VALUE),
    ("text", ("Subject", "a\nb"), mox.WriterCode.BAD_VALUE),
    ("text", ("Subject", "a\rb"), mox.WriterCode.BAD_VALUE),
    ("text", ("Subject", "a\0b"), mox.WriterCode.BAD_VALUE),
    ("text", ("Subject", b"caf\xe9"), mox.WriterCode.BAD_VALUE),
    ("raw", ("X-Long", "x" * 1000), mox.WriterCode.TOO_LONG),
    ("raw", ("X-Injected", "v\nBcc: victim@example.org"), mox.WriterCode.BAD_VALUE),
    ("addresses", ("To", "not an address"), mox.WriterCode.BAD_VALUE),
    ("addresses", ("To", "a@example.org\r\nBcc: b@example.org"), mox.WriterCode.BAD_VALUE),
    ("mailbox", ("From", "Eve\nBcc: x@example.org", "e@example.org"), mox.WriterCode.BAD_VALUE),
    ("mailbox", ("From", "Eve", "no at sign"), mox.WriterCode.BAD_VALUE),
    ("message_ids", ("Message-ID", "no-brackets@example.org"), mox.WriterCode.BAD_VALUE),
    ("message_ids", ("References", "<a b@example.org>"), mox.WriterCode.BAD_VALUE),
    ("date", ("Date", 0, 100 * 60), mox.WriterCode.BAD_VALUE),
    ("content_type", ("textplain",), mox.WriterCode.BAD_VALUE),
    ("type_param", ("charset", "utf-8\n"), mox.WriterCode.BAD_VALUE),
    ("type_param", ("bad name", "x"), mox.WriterCode.BAD_NAME),
    ("disposition", ("attachment", "a\nb.txt"), mox.WriterCode.BAD_VALUE),
    ("part_begin", (), mox.WriterCode.BAD_ORDER),
    ("multipart_end", (), mox.WriterCode.BAD_ORDER),
    ("body_write", (b"x",), mox.WriterCode.BAD_ORDER),
    ("message_end", (), mox.WriterCode.BAD_ORDER),
]


def plain(refused=None):
    """A message whose bytes are the same every time, with a refused call
    in the middle of its header."""
    w = mox.Writer()
    w.message_ids("Message-ID", "<fixed@example.org>")
    w.date("Date", 1800000000, 0)
    w.raw("X-Before", "1")
    error = None
    if refused:
        with pytest.raises(mox.WriterValueError) as caught:
            refused(w)
        error = caught.value
    w.raw("X-After", "2")
    w.body(b"ok\n")
    w.finish()
    return w.getvalue(), error


@pytest.mark.parametrize("method,args,code", REFUSED,
                         ids=["%s-%d" % (r[0], i) for i, r in enumerate(REFUSED)])
def test_refused_values_raise_their_code_and_write_nothing(method, args, code):
    expected, _ = plain()
    out, error = plain(lambda w: getattr(w, method)(*args))
    assert error.code == code
    assert isinstance(error, ValueError) and isinstance(error, mox.WriterError)
    assert out == expected
    msg = email.message_from_bytes(out, policy=email.policy.default)
    assert (msg["X-Before"], msg["X-After"], msg.get_payload()) == ("1", "2", "ok\n")


def test_calls_out_of_order_are_refused():
    w = mox.Writer()
    w.message_ids("Message-ID", "<fixed@example.org>")
    w.date("Date", 1800000000, 0)
    w.body(b"one\n")
    for call in (lambda: w.text("Subject", "late"), lambda: w.body(b"two\n"),
                 lambda: w.multipart_begin("mixed"), lambda: w.body_end()):
        with pytest.raises(mox.WriterValueError) as caught:
            call()
        assert caught.value.code == mox.WriterCode.BAD_ORDER
    w.finish()
    assert w.getvalue().endswith(b"\n\none\n")
    assert b"late" not in w.getvalue() and b"two" not in w.getvalue()


def test_a_body_forced_to_7bit_that_holds_the_boundary_line_collides():
    out = io.BytesIO()
    w = mox.Writer(out)
    w.multipart_begin("mixed")
    w.part_begin()
    w.content_type("application/octet-stream")
    # Large enough to pass the writer's staging area, so that the boundary
    # reaches the sink.
    w.body(b"x" * 300000)
    w.part_begin()
    boundary = re.search(rb'boundary="?([^";\s]+)', out.getvalue()).group(1)
    inside = b"text\n--" + boundary + b"--\nmore\n"
    for encoding in ("7bit", "8bit", "binary"):
        with pytest.raises(mox.WriterValueError) as caught:
            w.body(inside, encoding)
        assert caught.value.code == mox.WriterCode.COLLISION
    # The writer's own choice encodes it.
    w.body(inside)
    w.finish()
    msg = email.message_from_bytes(out.getvalue(), policy=email.policy.default)
    assert [p.get_payload(decode=True) for p in msg.get_payload()] == [b"x" * 300000, inside]


def single(w):
    """A message whose bytes are the same every time (no random part)."""
    w.message_ids("Message-ID", "<fixed@example.org>")
    w.date("Date", 1800000000, 0)
    w.text("Subject", "Sinks ☃")
    w.body(b"x" * 200000 + b"\n")


class Trickle(io.RawIOBase):
    """A raw file that takes at most 1000 bytes per write call."""
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        taken = bytes(b[:1000])
        self.data += taken
        return len(taken)


def test_every_sink_gets_the_same_bytes():
    w = mox.Writer()
    single(w)
    w.finish()
    expected = w.getvalue()
    assert expected.endswith(b"\n")

    to_file = io.BytesIO()
    with mox.Writer(to_file) as w:
        single(w)
    assert to_file.getvalue() == expected

    trickle = Trickle()
    with mox.Writer(trickle) as w:
        single(w)
    assert bytes(trickle.data) == expected

    with tempfile.TemporaryFile() as f:
        with mox.Writer(f.fileno()) as w:
            single(w)
        f.seek(0)
        assert f.read() == expected
        # The descriptor is the caller's: still open.
        os.fstat(f.fileno())

    with pytest.raises(ValueError):
        mox.Writer(io.BytesIO()).getvalue()
    with pytest.raises(TypeError):
        mox.Writer("path.eml")


def test_with_block_finishes_only_without_an_exception():
    out = io.BytesIO()
    with pytest.raises(KeyError):
        with mox.Writer(out) as w:
            w.multipart_begin("mixed")
            w.part_begin()
            w.body(b"a\n")
            raise KeyError("stop")
    assert not w.finished
    assert not re.search(rb"\n--=_[^\n]*--\n", out.getvalue())

    out = io.BytesIO()
    with mox.Writer(out) as w:
        w.multipart_begin("mixed")
        w.part_begin()
        w.body(b"a\n")
    assert w.finished
    boundary = re.search(rb'boundary="?([^";\s]+)', out.getvalue()).group(1)
    assert out.getvalue().endswith(b"\n--" + boundary + b"--\n")


class Full(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise OSError(errno.ENOSPC, "No space left on device")


def test_a_failing_sink_ends_the_writer_with_an_io_error():
    w = mox.Writer(Full())
    with pytest.raises(mox.WriterIOError) as caught:
        w.text("Subject", "x")
        w.body(b"y\n")
        w.finish()
    error = caught.value
    assert isinstance(error, OSError) and error.code == mox.WriterCode.IO
    assert error.errno == errno.ENOSPC
    assert isinstance(error.__cause__, OSError)
    with pytest.raises(mox.WriterIOError):
        w.finish()

    read_end, write_end = os.pipe()
    os.close(read_end)
    w = mox.Writer(write_end)
    try:
        with pytest.raises(mox.WriterIOError) as caught:
            single(w)
            w.finish()
        assert caught.value.errno == errno.EPIPE
    finally:
        os.close(write_end)


def test_date_takes_seconds_and_datetimes():
    cases = [
        ((1800000000, 0), datetime.datetime(2027, 1, 15, 8, 0, tzinfo=datetime.timezone.utc)),
        ((1800000000.75, -300),
         datetime.datetime(2027, 1, 15, 3, 0, tzinfo=datetime.timezone(-datetime.timedelta(
             hours=5)))),
        ((WHEN,), WHEN),
        ((WHEN, 0), WHEN.astimezone(datetime.timezone.utc)),
    ]
    for args, expected in cases:
        w = mox.Writer()
        w.date("Date", *args)
        w.body(b"")
        w.finish()
        got = email.message_from_bytes(w.getvalue(), policy=email.policy.default)["Date"]
        assert got.datetime == expected and got.datetime.utcoffset() == expected.utcoffset()
    w = mox.Writer()
    w.body(b"")
    w.finish()
    msg = email.message_from_bytes(w.getvalue(), policy=email.policy.default)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((msg["Date"].datetime - now).total_seconds()) < 120
    assert re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", msg["Message-ID"])


def test_encode_round_trips():
    data = random.Random(3).randbytes(5000)
    encoded = mox.encode(data, "base64")
    assert encoded == base64.encodebytes(data)
    assert mox.encode(data, "base64", crlf=True) == encoded.replace(b"\n", b"\r\n")
    for crlf in (False, True):
        qp = mox.encode(data, "quoted-printable", crlf=crlf)
        lines = qp.split(b"\r\n" if crlf else b"\n")
        assert max(len(line) for line in lines) <= 76
        assert binascii.a2b_qp(qp) == data
    text = "Grüße\nzweite Zeile \nFrom here\n".encode()
    qp = mox.encode(text, "quoted-printable", text=True)
    assert b"=0A" not in qp and qp.count(b"\n") == 3
    assert b"\n=46rom" in qp and b"zeile=20\n" in qp.lower()
    assert binascii.a2b_qp(qp) == text
    assert mox.encode(b"", "base64") == b""
    with pytest.raises(ValueError):
        mox.encode(b"x", "7bit")


def test_large_bodies_through_every_sink():
    data = random.Random(5).randbytes(1 << 20)
    out = io.BytesIO()
    with mox.Writer(out) as w:
        w.content_type("application/octet-stream")
        w.body(bytearray(data))
    msg = email.message_from_bytes(out.getvalue(), policy=email.policy.default)
    assert msg.get_payload(decode=True) == data


@pytest.mark.parametrize("crlf", [False, True], ids=["lf", "crlf"])
@pytest.mark.parametrize("encoding", [None, "7bit", "8bit", "quoted-printable", "base64"])
def test_a_text_body_has_the_writers_line_breaks_in_every_encoding(crlf, encoding):
    # "A text body is text: its line breaks (LF or CR LF) become the
    # writer's"; base64 text too is in the canonical form of its line
    # breaks (RFC 2045 section 6.8).
    given = b"one\r\ntwo\nthree\r\n\r\nfour\n"
    eol = b"\r\n" if crlf else b"\n"
    w = mox.Writer(crlf=crlf)
    w.body(given, encoding)
    w.finish()
    msg = email.message_from_bytes(w.getvalue(), policy=email.policy.default)
    assert msg.get_payload(decode=True) == eol.join([b"one", b"two", b"three", b"", b"four", b""])
    # A file keeps its bytes whatever its encoding.
    w = mox.Writer(crlf=crlf)
    w.disposition("attachment", "notes.txt")
    w.body(given, None if encoding in ("7bit", "8bit", "quoted-printable") else encoding)
    w.finish()
    msg = email.message_from_bytes(w.getvalue(), policy=email.policy.default)
    assert msg.get_payload(decode=True) == given


# Values the writer cannot put in a header must be refused by the call that
# gives them: taken, they would leave a header that can never end.
LATE = [
    ("type_param", ("b" * 1100, "v")),
    ("content_type", ("text/" + "x" * 1000,)),
    ("disposition", ("x" * 1000,)),
    ("disposition", ("attachment", "y" * 3000)),
    ("type_param", ("name", "z" * 3000)),
]


@pytest.mark.parametrize("method,args", LATE, ids=["%s-%d" % (r[0], i) for i, r in enumerate(LATE)])
def test_a_value_taken_never_blocks_the_header(method, args):
    w = mox.Writer()
    try:
        getattr(w, method)(*args)
    except mox.WriterValueError as e:
        assert e.code in (mox.WriterCode.TOO_LONG, mox.WriterCode.BAD_VALUE,
                          mox.WriterCode.BAD_NAME)
    w.body(b"ok\n")
    w.finish()
    out = w.getvalue()
    assert max(len(line) for line in out.split(b"\n")) <= 998
    assert email.message_from_bytes(out, policy=email.policy.default).get_payload() == "ok\n"


# Every field the writer takes is read back as that field by mox's own
# reader (Python's email package and GMime read all of these).
FIELDS = [("Subject", ""), ("X-Empty", "   "), ('X"Q', "v"), ("X(", "v"), ("A)B", "v"),
          ("--X", "v"), ("X\\", "v"), ("X-Plain", "v")]


@pytest.mark.parametrize("name,value", FIELDS)
def test_every_field_taken_reads_back_as_that_field(name, value):
    w = mox.Writer()
    w.raw("X-Before", "1")
    try:
        w.raw(name, value)
        taken = True
    except mox.WriterValueError as e:
        assert e.code == mox.WriterCode.BAD_NAME
        taken = False
    w.raw("X-After", "2")
    w.body(b"body\n")
    w.finish()
    with mox.open(w.getvalue()) as message:
        fields = [(h.name, h.value) for h in message.headers()]
        assert b"".join(message.decoded()) == b"body\n"
    names = [n for n, _ in fields]
    assert names[:2] == (["X-Before", name] if taken else ["X-Before", "X-After"])
    assert "X-After" in names and "Content-Type" in names
    if taken:
        assert fields[1] == (name, value.strip())


def test_files_are_read_from_their_position_through_every_kind_of_source():
    content = b"skipped\n" + PDF[:2000]
    with tempfile.TemporaryFile() as f:
        f.write(content)
        f.seek(8)  # a file object: read from where it stands
        read_end, write_end = os.pipe()
        os.write(write_end, ATTACHED)
        os.close(write_end)
        w = mox.Writer()
        w.multipart_begin("mixed")
        for source in (f, io.BytesIO(PDF[:2000])):
            w.part_begin()
            w.content_type("application/octet-stream")
            w.body_file(source)
        for source in (io.BytesIO(ATTACHED), read_end):
            w.part_begin()
            w.message_file(source)
        w.finish()
        os.close(read_end)
    msg = email.message_from_bytes(w.getvalue(), policy=email.policy.default)
    parts = msg.get_payload()
    assert [p.get_payload(decode=True) for p in parts[:2]] == [PDF[:2000]] * 2
    for part in parts[2:]:
        inner = part.get_payload(0)
        assert inner["Message-ID"] == "<inner@example.org>"
        assert inner.get_payload() == "Inner body\n"


class Reentrant(io.RawIOBase):
    """A file whose write method calls the writer that is writing to it."""
    def writable(self):
        return True

    def write(self, b):
        self.writer.text("X-Inside", "x")
        return len(b)


def test_a_sink_that_calls_back_into_its_writer_is_stopped():
    sink = Reentrant()
    w = mox.Writer(sink)
    sink.writer = w
    with pytest.raises(mox.WriterIOError) as caught:
        w.body(b"x" * 200000)
        w.finish()
    assert isinstance(caught.value.__cause__, ValueError)
    assert "in use" in str(caught.value.__cause__)


def test_dates_out_of_range_are_value_errors():
    for args in ((10 ** 30,), (0, 10 ** 30), (float("nan"),), (0, 6000), (0, -6000)):
        w = mox.Writer()
        with pytest.raises(ValueError):
            w.date("Date", *args)
    with pytest.raises(TypeError):
        mox.Writer().date("Date", "yesterday")
