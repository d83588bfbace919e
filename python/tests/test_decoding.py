"""Decoding on request: file names, charsets, decoded bodies, text and
header words, against fixtures and against Python's email package."""
import base64
import codecs
import email
import email.policy

import pytest

import mox
from conftest import CORPUS, corpus_messages

MESSAGE = (
    b"Subject: =?iso-8859-1?q?caf=E9?=\n"
    b"Content-Type: multipart/mixed; boundary=XY\n\npreamble\n"
    # RFC 2231 sections, an extended first one with a charset
    b"--XY\nContent-Type: text/plain; charset=ISO-8859-1\n"
    b"Content-Disposition: attachment; filename*0*=iso-8859-1''r%E9sum;\n"
    b" filename*1=\"e notes.txt\"\nContent-Transfer-Encoding: quoted-printable\n\n"
    b"caf=E9 au lait=\n soft\nsecond line\n"
    # RFC 2047 word in a plain name=; Content-Disposition comes first
    b"--XY\nContent-Type: image/png; name=\"=?utf-8?b?0L/RgNC40LLQtdGCLnBuZw==?=\"\n"
    b"Content-Transfer-Encoding: base64\n\niVBORw0K\nGgo=\n"
    # filename= wins over name=; no charset
    b"--XY\nContent-Type: text/plain; name=loser.txt\n"
    b"Content-Disposition: inline; filename=winner.txt\n\nplain\r\nlines\r\n"
    b"--XY--\n")


def test_file_name_charset_and_decoded_bodies_of_parts():
    with mox.open(MESSAGE) as message:
        got = [(p.file_name, p.charset, b"".join(p.decoded())) for p in message.parts()]
    assert got == [
        ("résume notes.txt", "ISO-8859-1", b"caf\xe9 au lait soft\nsecond line"),
        ("привет.png", None, b"\x89PNG\r\n\x1a\n"),
        ("winner.txt", None, b"plain\r\nlines"),
    ]


def test_text_converts_from_the_charset_with_lf_line_breaks():
    with mox.open(MESSAGE) as message:
        got = [p.text() for p in message.parts()]
    assert got[0] == "café au lait soft\nsecond line"
    assert got[2] == "plain\nlines"


def test_message_fields_and_own_body():
    single = (b"Content-Type: text/plain; charset=\"utf-8\"; name==?utf-8?q?=C3=A9t=C3=A9.txt?=\n"
              b"Content-Transfer-Encoding: base64\n\nw6l0w6kK\n")
    with mox.open(single) as message:
        assert (message.file_name, message.charset) == ("été.txt", "utf-8")
        assert message.encoding == mox.Encoding.BASE64
        assert message.text() == "été\n"
    # A message's own body runs to the end of the input: its last break stays.
    with mox.open(b"Subject: x\n\none\ntwo\n") as message:
        assert b"".join(message.decoded()) == b"one\ntwo\n"
        assert (message.file_name, message.charset) == (None, None)
    with mox.open(MESSAGE) as message:
        assert b"".join(message.decoded()) == b"preamble"


def test_decoded_comes_in_chunks_of_bounded_size():
    body = b"QUJD" * 19 + b"\n"
    big = b"Content-Transfer-Encoding: base64\n\n" + body * 20000
    with mox.open(big) as message:
        chunks = list(message.decoded())
    assert len(chunks) > 4 and max(map(len, chunks)) < 128 * 1024
    assert b"".join(chunks) == b"ABC" * 19 * 20000


def test_decoded_iterator_is_stale_after_the_next_part():
    with mox.open(MESSAGE) as message:
        parts = message.parts()
        first = next(parts)
        chunks = first.decoded()
        next(parts)
        with pytest.raises(mox.StaleError):
            next(chunks)
        with pytest.raises(mox.StaleError):
            first.text()
    with pytest.raises(ValueError):
        next(chunks)
    with mox.mbox(b"From a\n\nbody\nFrom b\n\nnext\n") as archive:
        first = next(archive)
        chunks = first.decoded()
        next(archive)
        with pytest.raises(mox.StaleError):
            next(chunks)


@pytest.mark.parametrize("value, want", [
    ("=?utf-8?q?caf=C3=A9?=", "café"),
    ("=?iso-8859-1?b?4A==?= =?iso-8859-1?q?_la_carte?=", "à la carte"),
    ("plain =?utf-8?q?and?= words", "plain and words"),
    ("=?utf-8?x?malformed?=", "=?utf-8?x?malformed?="),
    # a character split between two words survives
    ("=?utf-8?b?4oI=?= =?utf-8?b?rA==?=", "€"),
    (b"raw \xe9 bytes", "raw é bytes"),
    # a pair the converter steps past before it fails: one U+FFFD
    ("=?euc-kr?Q?=A2=E8?=", "\ufffd"),
])
def test_decode_words(value, want):
    assert mox.decode_words(value) == want


GB = b"\xc4\xe3\xba\xc3 \xd0\xa1\xc3\xf7"  # 你好 小明 in GB2312


# Raw 8-bit text outside encoded words is read one way for the whole value:
# UTF-8 when all of it is, else in the charset given (the message's text
# charset), windows-1252 without one.
@pytest.mark.parametrize("value, charset, want", [
    (GB, "gb2312", "你好 小明"),
    (GB, None, "ÄãºÃ Ð¡Ã÷"),
    (GB, "us-ascii", "ÄãºÃ Ð¡Ã÷"),
    (b"caf\xc3\xa9 na\xefve", None, "cafÃ© naïve"),
    (b"caf\xc3\xa9", "gb2312", "café"),
    (b"=?utf-8?q?caf=C3=A9?= " + GB, "gb2312", "café 你好 小明"),
])
def test_decode_words_with_the_text_charset(value, charset, want):
    assert mox.decode_words(value, charset) == want
    assert mox.decode_words(value, charset=charset) == want


def test_header_decode_takes_the_charset_the_parts_tell():
    message = (b"Subject: " + GB + b"\nContent-Type: multipart/mixed; boundary=B\n\n"
               b"--B\nContent-Type: text/plain; charset=gb2312\n\n\xc4\xe3\n--B--\n")
    with mox.open(message) as m:
        subject = next(h for h in m.headers() if h.name == "Subject")
        assert subject.decoded_value == "ÄãºÃ Ð¡Ã÷"
        kept = subject.copy()
        charsets = [p.text_charset for p in m.parts()]
    assert charsets == ["gb2312"]
    assert kept.decode(charsets[0]) == "你好 小明"
    assert kept.decode() == kept.decoded_value == "ÄãºÃ Ð¡Ã÷"
    records = list(mox.records(message))
    assert records[0]["subject"] == "你好 小明"


def leaves(path, policy, body):
    """Python's leaf parts and ours (type, encoding, charset, body(item)),
    side by side; None when the two walks do not find the same leaves
    (malformed multiparts, message/rfc822 parts, which Python walks into)."""
    with open(path, "rb") as f:
        theirs = [p for p in email.message_from_binary_file(f, policy=policy).walk()
                  if not p.is_multipart()]
    ours = []
    with mox.open(path) as message:
        if message.content_type != mox.ContentType.MULTIPART:
            ours.append((message.content_type_value, message.encoding, message.charset,
                         body(message)))
        for part in message.parts():
            if part.content_type != mox.ContentType.MULTIPART:
                ours.append((part.content_type_value, part.encoding, part.charset,
                             body(part)))
    types = [(t or "text/plain").lower() for t, *_ in ours]
    if types != [p.get_content_type() for p in theirs]:
        return None
    return list(zip(ours, theirs))


# Where the walks agree and the bodies do not, with the reason.
KNOWN = {
    "mail-parser/thirdparty/003.eml": "\"quoted-printable \" with white space after it: "
                                      "Python does not know the encoding",
    "mime4j/mimetools-testmsgs/twopart.msg": "\"base64 \" with a trailing space, as above",
    "mimekit/compliance/invalid-content-transfer-encoding-multiple.eml":
        "not base64 at all: Python returns it as it is, the decoder decodes what it can",
    "mimekit/mbox/issue1189-02.eml": "no empty line after the part's headers: the base64 line "
                                     "is read as a header line here, as the body by Python",
}


def test_decoded_agrees_with_the_email_package_on_the_corpus():
    if not corpus_messages():
        pytest.skip("no corpus at %s" % CORPUS)
    compared = 0
    for path in corpus_messages():
        pairs = leaves(path, email.policy.compat32, lambda item: b"".join(item.decoded()))
        if pairs is None:
            continue
        name = path.relative_to(CORPUS).as_posix()
        for (_, encoding, _, ours), theirs in pairs:
            if not encoding & (mox.Encoding.BASE64 | mox.Encoding.QUOTED_PRINTABLE):
                continue
            if name in KNOWN and ours != theirs.get_payload(decode=True):
                continue
            assert ours == theirs.get_payload(decode=True), name
            compared += 1
    assert compared >= 50, "only %d encoded parts compared" % compared


# Where the walks agree and the text does not: the part's body is not the
# same (see mox's record tests for the header blocks).
KNOWN_TEXT = {
    "mail-parser/thirdparty/003.eml": KNOWN["mail-parser/thirdparty/003.eml"],
    "mime4j/mimetools-testmsgs/hdr-fakeout.msg": "the header block does not end where Python "
                                                 "ends it",
    "mime4j/mimetools-testmsgs/multi-bad.msg": "two Content-Type headers: Python keeps the "
                                               "first boundary, the library the last",
}


def test_text_agrees_with_the_email_package_where_the_charset_is_known():
    if not corpus_messages():
        pytest.skip("no corpus at %s" % CORPUS)
    compared = 0
    for path in corpus_messages():
        pairs = leaves(path, email.policy.default, lambda item: item.text())
        if pairs is None:
            continue
        name = path.relative_to(CORPUS).as_posix()
        for (_, _, charset, ours), theirs in pairs:
            if theirs.get_content_maintype() != "text" or not charset:
                continue
            try:
                codecs.lookup(charset)
            except LookupError:
                continue
            if name not in KNOWN_TEXT:
                assert ours == theirs.get_content(), name
                compared += 1
    assert compared >= 50, "only %d text parts compared" % compared


PIECE = 65536  # the library hands a longer body line on in pieces of this size


def long_line_cases():
    """Messages whose body lines are a few pieces long, with what decoded()
    must give: the decoding holds across the seams between pieces."""
    data = bytes(range(256)) * 1200
    b64 = base64.b64encode(data)
    qp_unit = b"x" * 997 + b"=C3=A9"  # an "=XX" falls on every seam in turn
    qp = qp_unit * 200
    qp_expected = (b"x" * 997 + "é".encode()) * 200
    text = ("€é" * 40000).encode()
    head = b"From: a@b.c\nContent-Type: multipart/mixed; boundary=BB\n\n"
    return [
        ("base64", head + b"--BB\nContent-Transfer-Encoding: base64\n\n" + b64 + b"\n--BB--\n",
         data),
        ("quoted-printable with a soft break",
         head + b"--BB\nContent-Transfer-Encoding: quoted-printable\n\n" + qp + b"=\n" + qp +
         b"\n--BB--\n", qp_expected * 2),
        ("8bit", head + b"--BB\nContent-Type: text/plain; charset=utf-8\n\n" + text + b"\r\n" +
         text + b"\n--BB--\n", text + b"\r\n" + text),
        ("a line like a boundary line", head + b"--BB\n\n--BB" + b"-" * (2 * PIECE) +
         b"\n--BB--\n", b"--BB" + b"-" * (2 * PIECE)),
    ]


@pytest.mark.parametrize("name,message,expected", long_line_cases(),
                         ids=[case[0] for case in long_line_cases()])
def test_decoded_long_lines(name, message, expected):
    with mox.open(message) as found:
        (got,) = [b"".join(part.decoded()) for part in found.parts()]
    assert got == expected
    with mox.open(message) as found:
        (text,) = [part.text() for part in found.parts()]
    if name == "8bit":
        assert text == expected.decode().replace("\r\n", "\n")
