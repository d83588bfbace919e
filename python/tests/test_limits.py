"""Limits through the Python module (limits= of mox.open and mox.mbox): at
a limit a message reads as without it, one past it reads on with the
limit's defect; names and values the library cannot take are refused."""
import pytest

import mox

FIELDS = b"A: 1\nB: 2\nC: 3\n\nbody\n"
PARTS = (b"Content-Type: multipart/mixed; boundary=b\n\n"
         b"--b\n\none\n--b\n\ntwo\n--b\n\nthree\n--b--\n")


def read(message):
    headers = [h.name for h in message.headers()]
    lines = list(message.lines())
    parts = [(p.part_id, p.media_type, list(p.lines())) for p in message.parts()]
    return headers, lines, parts, message.defects


@pytest.mark.parametrize("source, limits, expected", [
    (FIELDS, {"fields": 3}, (["A", "B", "C"], [b"body"], [], [])),
    (FIELDS, {"fields": 2},
     (["A", "B"], [b"C: 3", b"", b"body"], [], [(0, "fields-limit")])),
    (FIELDS, {"header_bytes": 15}, (["A", "B", "C"], [b"body"], [], [])),
    (FIELDS, {"header_bytes": 14},
     (["A", "B"], [b"C: 3", b"", b"body"], [], [(0, "header-bytes-limit")])),
    (b"\n0123456789\n", {"line_bytes": 10}, ([], [b"0123456789"], [], [])),
    (b"\n0123456789\n", {"line_bytes": 4},
     ([], [b"0123", b"4567", b"89"], [], [(0, "line-bytes-limit")])),
    (PARTS, {"parts": 3},
     (["Content-Type"], [], [("1", "text/plain", [b"one"]), ("2", "text/plain", [b"two"]),
                             ("3", "text/plain", [b"three"])], [])),
    # The part past the limit and all after it are one part, as written.
    (PARTS, {"parts": 2},
     (["Content-Type"], [], [("1", "text/plain", [b"one"]), ("2", "text/plain", [b"two"]),
                             ("3", "application/octet-stream", [b"", b"three", b"--b--"])],
      [(3, "parts-limit")])),
], ids=["fields at", "fields past", "header bytes at", "header bytes past", "line at",
        "line past", "parts at", "parts past"])
def test_a_limit_and_one_past_it(source, limits, expected):
    with mox.open(source, limits=limits) as message:
        assert read(message) == expected


def test_an_archive_reads_each_message_under_its_limits():
    archive = b"From a\n" + FIELDS + b"\nFrom b\n" + FIELDS
    with mox.mbox(archive, limits={"fields": 1}) as box:
        got = [read(message) for message in box]
    assert got == [(["A"], [b"B: 2", b"C: 3", b"", b"body"], [], [(0, "fields-limit")])] * 2


def test_defaults_and_refusals():
    assert mox.DEFAULT_LIMITS == {"header_bytes": 1 << 20, "fields": 10000,
                                  "field_bytes": 1 << 20, "parts": 10000, "depth": 100,
                                  "line_bytes": 1 << 20}
    with pytest.raises(ValueError, match="unknown limit"):
        mox.open(FIELDS, limits={"headers": 1})
    with pytest.raises(ValueError):
        mox.open(FIELDS, limits={"depth": 128})
    with pytest.raises(ValueError):
        mox.open(FIELDS, limits={"parts": -1})
    with pytest.raises(TypeError):
        mox.open(FIELDS, limits={"parts": "10"})
    with pytest.raises(ValueError, match="unknown limit"):
        mox.mbox(FIELDS, limits={"lines": 1})
    # 0 lifts a limit.
    with mox.open(b"\n" + b"x" * 3000000 + b"\n", limits={"line_bytes": 0}) as message:
        assert [len(line) for line in message.lines()] == [3000000]


def test_records_are_read_under_the_limits():
    assert mox.record(FIELDS)["defects"] == []
    record = mox.record(FIELDS, headers=True, limits={"fields": 2})
    assert record["defects"] == ["fields-limit"]
    assert [h["name"] for h in record["headers"]] == ["A", "B"]
    with pytest.raises(ValueError, match="unknown limit"):
        mox.record(FIELDS, limits={"headers": 1})
