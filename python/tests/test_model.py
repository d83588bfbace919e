"""The message model through the Python module: the part tree (no part for
a nested multipart's epilogue), each part's model fields, the decoded
header value, and bodies read by the library's body reader."""
import io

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


# A forwarded message holding a text and a PDF, a forwarded message that is
# not multipart, and one in base64 (RFC 2046 section 5.2.1 allows no such
# encoding: a leaf, not read as mail).
FORWARDED = (b"From: outer@example.org\nSubject: outer\n"
             b"Content-Type: multipart/mixed; boundary=o\n\n"
             b"--o\nContent-Type: text/plain\n\nsee the forwarded message\n"
             b"--o\nContent-Type: message/rfc822\n"
             b"Content-Disposition: attachment; filename=fwd.eml\n\n"
             b"From: inner@example.org\nSubject: inner\n"
             b"Content-Type: multipart/mixed; boundary=i\n\n"
             b"--i\nContent-Type: text/plain\n\ninner text\n"
             b"--i\nContent-Type: application/pdf; name=report.pdf\n"
             b"Content-Disposition: attachment; filename=\"report.pdf\"\n"
             b"Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
             b"--i--\n"
             b"--o\nContent-Type: message/rfc822\n\nSubject: simple\n\nsimple body\n"
             b"--o\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
             b"U3ViamVjdDogeAoKeQo=\n"
             b"--o--\n")

DESCENDED = [
    (1, "1", 0, "text/plain", False, None, None, b"see the forwarded message"),
    (2, "2", 0, "message/rfc822", False, "fwd.eml", None, None),
    (3, "2", 2, "multipart/mixed", True, None, "inner", b""),  # no preamble
    (4, "2.1", 3, "text/plain", False, None, None, b"inner text"),
    (5, "2.2", 3, "application/pdf", False, "report.pdf", None, b"%PDF-1.4\n"),
    (6, "3", 0, "message/rfc822", False, None, None, None),
    (7, "3.1", 6, "text/plain", True, None, "simple", b"simple body"),
    (8, "4", 0, "message/rfc822", False, None, None, None),
]


def tree(message, message_bodies=False):
    """Each part's place, type, flag, file name, Subject and decoded body;
    the body of an attached message part only with message_bodies (a part
    whose body was begun is not descended into)."""
    got = []
    for p in message.parts():
        subjects = [h.value for h in p.headers() if h.name == "Subject"]
        body = None
        if message_bodies or not p.media_type.startswith("message/"):
            body = b"".join(p.decoded())
        got.append((p.index, p.part_id, p.parent, p.media_type, p.is_message, p.file_name,
                    subjects[0] if subjects else None, body))
    return got


def test_attached_messages_are_parts_when_asked():
    with mox.open(FORWARDED, messages=True) as message:
        assert tree(message) == DESCENDED
    with mox.open(io.BytesIO(FORWARDED), messages=True) as message:
        assert tree(message) == DESCENDED
    # Not asked, or the attached message part's body read first: a leaf
    # whose body is the message.
    for messages in (False, True):
        with mox.open(FORWARDED, messages=messages) as message:
            got = tree(message, message_bodies=True)
        assert [row[:6] for row in got] == [
            (1, "1", 0, "text/plain", False, None),
            (2, "2", 0, "message/rfc822", False, "fwd.eml"),
            (3, "3", 0, "message/rfc822", False, None),
            (4, "4", 0, "message/rfc822", False, None),
        ]
        assert got[1][7].startswith(b"From: inner@example.org\nSubject: inner\n")
        assert got[1][7].endswith(b"JVBERi0xLjQK\n--i--")
        assert got[2][7] == b"Subject: simple\n\nsimple body"
    with mox.open(FORWARDED) as message:
        assert [p.is_message for p in message.parts()] == [False] * 4
    # An enclosed message's part id asked first: its headers are read for it.
    with mox.open(FORWARDED, messages=True) as message:
        assert [(p.part_id, p.media_type) for p in message.parts()
                if p.is_message] == [("2", "multipart/mixed"), ("3.1", "text/plain")]


def test_archive_messages_descend_into_attached_messages():
    archive = (b"From a@example.org Mon Jan  1 00:00:00 2024\n" + FORWARDED +
               b"\nFrom b@example.org Tue Jan  2 00:00:00 2024\n" + FORWARDED)
    with mox.mbox(archive, messages=True) as box:
        assert [tree(message) for message in box] == [DESCENDED, DESCENDED]
    with mox.mbox(archive) as box:
        assert [len(tree(message)) for message in box] == [4, 4]


# Base64 cut short, a multipart whose closing line never comes (the outer
# one closes first), text that is no UTF-8, and an enclosed message whose
# header block ends at a line that is no field.
BROKEN = (b"Subject: broken\nContent-Type: multipart/mixed; boundary=o\n\n"
          b"--o\nContent-Type: text/plain\n\nfine\n"
          b"--o\nContent-Type: application/octet-stream; name=cut.bin\n"
          b"Content-Transfer-Encoding: base64\n\nAAECAw\n"
          b"--o\nContent-Type: multipart/alternative; boundary=i\n\n"
          b"--i\nContent-Type: text/plain; charset=utf-8\n\ncaf\xe9\n"
          b"--o\nContent-Type: message/rfc822\n\n"
          b"Subject: inner\nthis line is no header\ninner body\n"
          b"--o--\n")


@pytest.mark.parametrize("read, body_defects", [
    # Decoded bodies record what the decoding met ...
    ("text", {2: ["damaged-encoding"], 4: ["invalid-charset-bytes"]}),
    ("decoded", {2: ["damaged-encoding"]}),  # bytes: no charset read
    # ... lines are not decoded.
    ("lines", {}),
])
def test_part_defects(read, body_defects):
    with mox.open(BROKEN, messages=True) as message:
        parts, rows = [], []
        for p in message.parts():
            parts.append(p)
            before = p.defects
            if not p.media_type.startswith("message/"):
                if read == "lines":
                    list(p.lines())
                elif read == "decoded":
                    b"".join(p.decoded())
                else:
                    p.text()
            rows.append((p.index, p.part_id, before, p.defects))
        header_fault = ["missing-header-separator"]
        assert rows == [
            (1, "1", [], []),
            (2, "2", [], body_defects.get(2, [])),
            # Its closing line is missed in the next part's body.
            (3, "3", [], []),
            (4, "3.1", [], body_defects.get(4, [])),
            (5, "4", [], []),
            (6, "4.1", header_fault, header_fault),
        ]
        # Stale parts still name theirs, the multipart's known now.
        assert [p.defects for p in parts] == [
            [], body_defects.get(2, []), ["boundary-not-closed"], body_defects.get(4, []), [],
            header_fault]
        with pytest.raises(mox.StaleError):
            parts[0].media_type
        expected = [(i, name) for i, name in [(2, "damaged-encoding"), (3, "boundary-not-closed"),
                                              (4, "invalid-charset-bytes"),
                                              (6, "missing-header-separator")]
                    if i == 3 or i == 6 or name in body_defects.get(i, [])]
        assert message.defects == expected
    with pytest.raises(ValueError):
        parts[2].defects
    with pytest.raises(ValueError):
        message.defects


def test_defects_of_a_passed_over_archive_message_are_not_the_next_ones():
    archive = (b"From a@example.org Mon Jan  1 00:00:00 2024\n" + BROKEN +
               b"\nFrom b@example.org Tue Jan  2 00:00:00 2024\nSubject: clean\n\nbody\n")
    with mox.mbox(archive) as box:
        first = next(box)
        parts = list(first.parts())
        assert first.defects == [(3, "boundary-not-closed")]
        assert parts[2].defects == ["boundary-not-closed"]
        second = next(box)
        with pytest.raises(mox.StaleError):
            first.defects
        with pytest.raises(mox.StaleError):
            parts[2].defects
        assert list(second.parts()) == [] and second.defects == []


# "hi there" uuencoded inside a text message with CR LF line breaks.
UUENCODED = (b"Subject: s\r\n\r\nhello\r\n\r\nbegin 644 hi.txt\r\n(:&D@=&AE<F4 \r\n`\r\n"
             b"end\r\nbye\r\n")


def test_files_uuencoded_in_text_are_parts_when_asked():
    for source in (UUENCODED, io.BytesIO(UUENCODED)):
        with mox.open(source, uuencoded=True) as message:
            body = b"".join(message.decoded())
            parts = [(p.index, p.part_id, p.media_type, p.file_name, p.within, p.is_uuencoded,
                      p.encoding, b"".join(p.decoded())) for p in message.parts()]
        # The break before "begin" is the text's.
        assert body == b"hello\r\n\r\n"
        assert parts == [
            (1, "1.u1", "application/octet-stream", "hi.txt", 0, True, mox.Encoding.UUENCODE,
             b"hi there"),
            (2, "1", "text/plain", None, 0, False, mox.Encoding.UNSET, b"bye\r\n"),
        ]
    with mox.open(UUENCODED) as message:
        assert b"".join(message.decoded()).endswith(b"end\r\nbye\r\n")
        assert list(message.parts()) == []
    with mox.mbox(b"From a\n" + UUENCODED.replace(b"\r\n", b"\n"), uuencoded=True) as box:
        message = next(box)
        assert [(p.part_id, p.file_name) for p in message.parts()] == [
            ("1.u1", "hi.txt"), ("1", None)]
