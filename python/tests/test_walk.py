"""The Python walk gives exactly the items of the message model's walk, from
every kind of source, on every corpus message and on archives."""
import io
import os
import subprocess

import pytest

import mox
from conftest import CORPUS, archive_trace, c_walk, corpus_messages, trace

# Small messages for the cases the corpus may not hold; each is also written
# to a file and walked by the C walker.
SAMPLES = {
    "plain": b"From: a@example.org\nSubject: hi\n\nline one\nline two",
    "crlf-multipart": (b"From: \"A, B\" <a@example.org>, c@example.org\r\n"
                       b"Content-Type: multipart/mixed; boundary=\"XY\"\r\n\r\npreamble\r\n"
                       b"--XY\r\nContent-Type: text/plain; charset=utf-8; name=\"n\xc3\xa4me.txt\"\r\n"
                       b"Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n"
                       b"--XY\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
                       b"--in\r\nContent-Disposition: attachment; filename=x.bin\r\n\r\n\x00\xff\r\n"
                       b"--in--\r\n--XY--\r\nepilogue\r\n"),
    "folded-and-invalid": (b"Subject: =?utf-8?q?caf=C3=A9?=\n\tcontinued \xff\xfe\n"
                           b"not a header line\nTo: Group: a@b.c, d@e.f;\n\nbody\x00with nul\n"),
    # UTF-8 and a Latin-1 byte in one raw value: windows-1252, all of it
    "raw-8bit-mixed": b"Subject: caf\xc3\xa9 na\xefve\n\nbody\n",
    "headers-only": b"X-Only: 1\n",
    "empty": b"",
}


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def sources(path, data):
    """The same message from each kind of source mox.open takes."""
    yield "path", lambda: mox.open(str(path))
    yield "pathlike", lambda: mox.open(path)
    yield "bytes", lambda: mox.open(data)
    yield "bytearray", lambda: mox.open(bytearray(data))
    yield "file", lambda: mox.open(open(path, "rb"))
    yield "BytesIO", lambda: mox.open(io.BytesIO(data))


def check_all_sources(walker, path):
    expected = c_walk(walker, path)
    data = path.read_bytes()
    for kind, make in sources(path, data):
        with make() as message:
            assert trace(message) == expected, "%s from %s" % (path, kind)
    fd = os.open(path, os.O_RDONLY)
    try:
        with mox.open(fd) as message:
            assert trace(message) == expected, "%s from a descriptor" % path
        os.fstat(fd)  # not closed
    finally:
        os.close(fd)


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_samples_match_the_c_walk(walker, tmp_path, name):
    check_all_sources(walker, write(tmp_path, name + ".eml", SAMPLES[name]))


def test_corpus_matches_the_c_walk(walker):
    files = corpus_messages()
    if not files:
        pytest.skip("message corpus not found at %s" % CORPUS)
    for path in files:
        check_all_sources(walker, path)


def test_pipe_is_read_through_the_file_object(walker, tmp_path):
    path = write(tmp_path, "m.eml", SAMPLES["crlf-multipart"] * 50)
    with subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE) as cat:
        with mox.open(cat.stdout) as message:
            assert trace(message) == c_walk(walker, path)


def test_file_is_read_from_its_position(tmp_path):
    data = b"X-Skipped: 1\n" + SAMPLES["crlf-multipart"]
    path = write(tmp_path, "m.eml", data)
    with open(path, "rb") as f:
        f.readline()  # the buffer has read the whole file ahead
        with mox.open(f) as message:
            got = trace(message)
    with mox.open(SAMPLES["crlf-multipart"]) as message:
        assert got == trace(message)


def corpus_archive():
    """Every corpus message after an envelope line, with "From " lines in
    bodies quoted as mboxrd writers do, and one of them left unquoted."""
    out = []
    for path in corpus_messages():
        data = path.read_bytes().replace(b"\nFrom ", b"\n>From ").replace(b"\n>From ", b"\n>>From ", 1)
        if not data.endswith(b"\n"):
            data += b"\n"
        out.append(b"From corpus@example.org Thu Jan  1 00:00:00 1970\n" + data + b"\n")
    return b"".join(out)


ARCHIVES = {
    "plain": (b"From a Mon\nSubject: one\n\nbody\n>From quoted\n\n"
              b"From b Tue\nSubject: two\n\nFrom inside starts a message\n"),
    "crlf-no-final-empty-line": b"From a\r\nX: 1\r\n\r\nbody\r\nFrom b\r\nX: 2\r\n\r\nlast",
    "not-an-mbox": SAMPLES["crlf-multipart"],
    "empty": b"",
}


@pytest.mark.parametrize("name", sorted(ARCHIVES) + ["corpus"])
@pytest.mark.parametrize("unquote", [False, True])
def test_mbox_matches_the_c_reader(walker, tmp_path, name, unquote):
    if name == "corpus":
        if not corpus_messages():
            pytest.skip("message corpus not found at %s" % CORPUS)
        data = corpus_archive()
    else:
        data = ARCHIVES[name]
    path = write(tmp_path, "a.mbox", data)
    options = ["--mbox"] + (["--unquote"] if unquote else [])
    expected = c_walk(walker, path, *options)
    if name == "corpus":
        # Some corpus messages begin with an envelope line of their own.
        assert expected.count(b"\nM ") + 1 >= len(corpus_messages())
    with open(path, "rb") as f:
        fd = f.fileno()
        makers = [("path", lambda: mox.mbox(str(path), unquote=unquote)),
                  ("bytes", lambda: mox.mbox(data, unquote=unquote)),
                  ("descriptor", lambda: mox.mbox(fd, unquote=unquote)),
                  ("file", lambda: mox.mbox(open(path, "rb"), unquote=unquote)),
                  ("BytesIO", lambda: mox.mbox(io.BytesIO(data), unquote=unquote))]
        for kind, make in makers:
            with make() as archive:
                assert archive_trace(archive) == expected, kind


def test_mbox_messages_passed_over_unread(tmp_path):
    """Messages left unread, or read halfway, do not disturb the split."""
    data = ARCHIVES["plain"] * 3
    with mox.mbox(data) as archive:
        full = [(m.offset, m.envelope, m.size()) for m in archive]
    with mox.mbox(data) as archive:
        partial = []
        for i, message in enumerate(archive):
            if i % 2:
                next(iter(message.headers()), None)
            partial.append((message.offset, message.envelope, message.size()))
    assert partial == full
    # Three envelope lines in each copy ("From inside" starts one too).
    assert len(full) == 9 and [e for _, e, _ in full[:3]] == [b"From a Mon", b"From b Tue",
                                                              b"From inside starts a message"]
