"""Message records: the same JSON as the program mimejson, whole archives and
byte ranges of them."""
import json
import subprocess

import pytest

import mox
from conftest import CORPUS, built_program, corpus_messages

ARCHIVE = (b"From a Thu Jan  1 00:00:00 1970\nSubject: one\nFrom: A <a@example.org>\n\n"
           b">From the start\nbody one\n\n"
           b"From b Thu Jan  1 00:00:00 1970\nSubject: =?utf-8?q?t=C3=A9?=\n"
           b"Content-Type: multipart/alternative; boundary=B\n\n"
           b"--B\nContent-Type: text/plain; charset=utf-8\n\nplain\n"
           b"--B\nContent-Type: text/html\n\n<p>html</p>\n--B--\n\n"
           b"From c Thu Jan  1 00:00:00 1970\nSubject: three\n\nbody three\n")
OPTIONS = [
    ([], {}),
    (["--bodies", "--headers", "--groups"], dict(bodies=True, headers=True, groups=True)),
    (["--max-body", "3", "--unquote"], dict(max_body=3, unquote=True)),
]


@pytest.fixture(scope="module")
def mimejson():
    return built_program("MOX_MIMEJSON", "mimejson")


def program_records(mimejson, options, *paths, data=None):
    out = subprocess.run([mimejson, "--no-progress", *options, *map(str, paths)], input=data,
                         check=True, stdout=subprocess.PIPE).stdout
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.parametrize("options, keywords", OPTIONS)
def test_records_are_those_of_mimejson(mimejson, tmp_path, options, keywords):
    archive = tmp_path / "archive.mbox"
    archive.write_bytes(ARCHIVE)
    want = program_records(mimejson, options, archive)
    assert len(want) == 3
    assert list(mox.records(str(archive), **keywords)) == want
    # Standard input is the file "-" to mimejson; bytes have no file.
    from_bytes = list(mox.records(ARCHIVE, file="-", **keywords))
    assert from_bytes == program_records(mimejson, options, "-", data=ARCHIVE)


def test_record_is_that_of_mimejson_on_the_corpus(mimejson):
    files = corpus_messages()
    if not files:
        pytest.skip("no corpus at %s" % CORPUS)
    for options, keywords in OPTIONS[:2]:
        want = program_records(mimejson, options, *files)
        got = []
        for path in files:
            got.extend(mox.records(str(path), **keywords))
        assert len(got) == len(want)
        for ours, theirs in zip(got, want):
            assert ours == theirs, ours["source"]
    # A file of one message is one record.
    one = files[0]
    assert mox.record(one) == program_records(mimejson, [], one)[0]


def test_byte_ranges_give_the_records_of_the_whole_file(tmp_path):
    archive = tmp_path / "archive.mbox"
    archive.write_bytes(ARCHIVE)
    whole = list(mox.records(archive))
    starts = [r["source"]["offset"] for r in whole]
    assert starts[0] == 0 and len(starts) == 3
    for cuts in ([starts[1]], [starts[2]], starts[1:]):
        bounds = [0] + cuts + [None]
        ranged = []
        for start, end in zip(bounds, bounds[1:]):
            ranged.extend(mox.records(archive, start=start, end=end))
        assert ranged == whole
    # An end inside a message takes that message whole, the next range not.
    assert list(mox.records(archive, end=starts[1] + 1)) == whole[:2]
    # A start inside a message would give a message no whole run gives.
    for start in (1, starts[1] + 1, len(ARCHIVE) + 10):
        with pytest.raises(ValueError):
            mox.records(archive, start=start)


def test_record_takes_exactly_one_message():
    record = mox.record(b"Subject: alone\n\nbody\n")
    assert record["subject"] == "alone"
    assert record["source"] == {"file": None, "offset": 0}
    with pytest.raises(ValueError):
        mox.record(ARCHIVE)
    with pytest.raises(ValueError):
        mox.record(b"")
    with pytest.raises(ValueError):
        mox.records(ARCHIVE, start=10)
    with mox.records(ARCHIVE) as found:
        assert json.loads(found.next_json())["subject"] == "one"
    with pytest.raises(ValueError):
        next(found)


def test_attached_messages_count_their_attachments_when_asked():
    inner = (b"Subject: inner\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\ntext\n--i\n"
             b"Content-Type: application/pdf; name=r.pdf\nContent-Transfer-Encoding: base64\n\n"
             b"JVBERi0xLjQK\n--i--\n")
    message = (b"Content-Type: multipart/mixed; boundary=o\n\n--o\n\nsee\n--o\n"
               b"Content-Type: message/rfc822\n\n" + inner + b"\n--o--\n")
    counted = mox.record(message, attached=True)
    assert [(p["partId"], p["size"], p["attachmentCount"]) for p in counted["attachments"]] == [
        ("2", len(inner), 1)]
    assert "attachmentCount" not in mox.record(message)["attachments"][0]
