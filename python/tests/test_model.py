"""The message model through the Python module: the part tree (no part for
a nested multipart's epilogue), each part's model fields, the decoded
header value, and bodies read by the library's body reader."""
import pytest

import mox

NESTED = (b"Content-Type: multipart/mixed; boundary=A\n\n"
          b"--A\nContent-Type: text/plain\n\nfirst\n"
          b"--A\nContent-Type: multipart/alternative; boundary=B\n\n"
          b"--B\nContent-Type: text/plain\n\nplain\n"
          b"--B\nContent-Type: text/html\n\n<p>html</p>\n"
          b"--B--\n%s"
          b"--A\nContent-Type: application/octet-stream\n\nlast\n"
          b"--A--\n")


@pytest.mark.parametrize("epilogue", [
    b"", b"\n",
    # Not ended by an empty line, the text runs on into the separator and
    # the next part's headers, which the part reader reads as one header
    # block: the walk still finds that part.
    b"inner epilogue\nmore of it\n",
], ids=["none", "blank line", "text"])
def test_the_epilogue_after_a_nested_closing_line_is_no_part(epilogue):
    with mox.open(NESTED % epilogue) as message:
        got = [(p.index, p.part_id, p.parent, p.position, p.tree_depth, p.media_type,
                list(p.lines())) for p in message.parts()]
    assert got == [
        (1, "1", 0, 1, 1, "text/plain", [b"first"]),
        (2, "2", 0, 2, 1, "multipart/alternative", []),
        (3, "2.1", 2, 1, 2, "text/plain", [b"plain"]),
        (4, "2.2", 2, 2, 2, "text/html", [b"<p>html</p>"]),
        (5, "3", 0, 3, 1, "application/octet-stream", [b"last"]),
    ]


FIELDS = (b"Content-Type: multipart/mixed; boundary=X\n\n"
          b"--X\nContent-Type: text/plain; charset=ISO-8859-1\n"
          b"Content-Disposition: attachment (see below)\n"
          b"Content-ID: < part.1@example.org >\n\nx\n"
          # RFC 2047 words are not decoded inside an RFC 2231 value.
          b"--X\nContent-Type: application/octet-stream\nContent-Disposition: attachment;\n"
          b" filename*=utf-8''%3D%3Futf-8%3FB%3FZm9vLnR4dA%3D%3D%3F%3D\n\nx\n"
          b"--X\nContent-Disposition: INLINE\n\nx\n"
          b"--X--\n")


def test_model_fields_of_each_part():
    with mox.open(FIELDS) as message:
        got = [(p.media_type, p.disposition, p.disposition_name, p.content_id, p.file_name,
                p.charset, p.text_charset) for p in message.parts()]
    assert got == [
        ("text/plain", mox.Disposition.ATTACHMENT, "attachment", "part.1@example.org", None,
         "ISO-8859-1", "iso-8859-1"),
        ("application/octet-stream", mox.Disposition.ATTACHMENT, "attachment", None,
         "=?utf-8?B?Zm9vLnR4dA==?=", None, None),
        # No Content-Type: text/plain in us-ascii (RFC 2045 section 5.2).
        ("text/plain", mox.Disposition.INLINE, "inline", None, None, None, "us-ascii"),
    ]


def test_defects_of_broken_mail_name_their_part():
    # A header block without its empty line, a part whose multipart never
    # closes: read on, nothing lost, each fault recorded.
    broken = (b"Content-Type: multipart/mixed; boundary=o\nno empty line before the preamble\n"
              b"--o\nContent-Type: multipart/alternative; boundary=i\n\n--i\n\ninner\n"
              b"--o\n\nouter\n--o--\n")
    with mox.open(broken) as message:
        types = [(p.part_id, p.media_type) for p in message.parts()]
        assert types == [("1", "multipart/alternative"), ("1.1", "text/plain"),
                         ("2", "text/plain")]
        assert message.defects == [(0, "missing-header-separator"), (1, "boundary-not-closed")]
    with mox.open(b"Subject: clean\n\nbody\n") as message:
        list(message.parts())
        assert message.defects == []


def test_model_fields_of_a_stale_part_raise():
    with mox.open(FIELDS) as message:
        parts = message.parts()
        first = next(parts)
        next(parts)
        for name in ("part_id", "parent", "media_type", "content_id", "text_charset", "index"):
            with pytest.raises(mox.StaleError):
                getattr(first, name)


FOLDED = (b"Subject: 5.1.1\n User unknown =?utf-8?q?caf=C3=A9?= (x)\n"
          b"X-Plain: one\n\nbody\n")


def test_decoded_value_unfolds_as_rfc_5322_and_decodes_words():
    with mox.open(FOLDED) as message:
        headers = message.headers()
        subject = next(headers)
        assert subject.value == "5.1.1User unknown =?utf-8?q?caf=C3=A9?= "  # comment gone
        assert subject.decoded_value == "5.1.1 User unknown café (x)"
        kept = subject.copy()
        plain = next(headers)
        with pytest.raises(mox.StaleError):
            subject.decoded_value
        assert plain.decoded_value == "one"
        # The body line ends the unfolded value, not the header.
        assert next(message.lines()) == b"body"
        assert plain.value == "one"
        with pytest.raises(mox.StaleError):
            plain.decoded_value
    # A copy keeps it, a parsed line of one's own decodes its value.
    assert kept.decoded_value == "5.1.1 User unknown café (x)"
    assert mox.parse_header("Subject: =?utf-8?q?caf=C3=A9?=").decoded_value == "café"
    assert mox.parse_header("not a header").decoded_value is None


@pytest.mark.parametrize("encoding, body, decoded, text", [
    # Quoted-printable: a bad escape stays as written, trailing blanks go
    # (RFC 2045 section 6.7 (2), (3)); hard breaks come out as LF.
    (b"quoted-printable", b"A=4G B  \r\nnext=\r\n line\r\n", b"A=4G B\nnext line", "A=4G B\nnext line"),
    # CR LF is kept as it stands in the bytes; text() gives LF.
    (b"binary", b"line1\r\nline2\r\n", b"line1\r\nline2", "line1\nline2"),
    (b"7bit", b"a\r\r\nb\r\n", b"a\r\r\nb", "a\r\nb"),
    # Breaks inside base64 content are content.
    (b"base64", b"YQ0KYg==\r\n", b"a\r\nb", "a\r\nb"),
])
def test_bodies_through_the_body_reader(encoding, body, decoded, text):
    message = (b"Content-Type: multipart/mixed; boundary=X\r\n\r\n--X\r\n"
               b"Content-Transfer-Encoding: " + encoding + b"\r\n\r\n" + body + b"--X--\r\n")
    with mox.open(message) as m:
        assert b"".join(next(m.parts()).decoded()) == decoded
    with mox.open(message) as m:
        assert next(m.parts()).text() == text
