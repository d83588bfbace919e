"""Objects and memory stay flat over 100,000 messages: a leak of one Python
object or one small C block per message would show as megabytes."""
import ctypes
import ctypes.util
import gc
import subprocess
import sys

import pytest

import mox

MESSAGE = (b"From: \"A, B\" <a@example.org>, c@example.org\n"
           b"Subject: the same message again\n"
           b"Content-Type: multipart/mixed; boundary=XY\n\npreamble\n"
           b"--XY\nContent-Type: text/plain; name=\"a.txt\"\nContent-Transfer-Encoding: base64\n\naGk=\n"
           b"--XY--\n")
COUNT = 100_000
WARM = 10_000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def malloc_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("glibc's mallinfo2 is not available")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def use(message):
    """Touches everything a caller may keep or drop."""
    n = 0
    for header in message.headers():
        n += len(header.raw) + len(header.params) + len(header.addresses())
        header.copy()
    n += message.content_type
    for line in message.lines():
        n += len(line)
    for part in message.parts():
        n += len(part.filename) + part.encoding + part.disposition
        for header in part.headers():
            n += len(header.value)
        for line in part.lines():
            n += len(line)
    return n


# Objects the binding hands out or takes references to on every message: a
# reference taken and never given back shows in their counts.
SHARED = (None, True, False, mox.ContentType, mox.Encoding, mox.Disposition, mox.Address,
          mox.AddressList, mox.Encoding.BASE64, mox.ContentType.MULTIPART)


def measure(messages, *more_shared, touch=use):
    """Python allocations, C allocations, tracked objects and reference
    counts after WARM messages and after all of them, each message given to
    touch."""
    shared = SHARED + more_shared
    gc.collect()
    marks = []
    for i, message in enumerate(messages()):
        touch(message)
        if i + 1 in (WARM, COUNT):
            del message
            gc.collect()
            marks.append((sys.getallocatedblocks(), malloc_in_use(), len(gc.get_objects()),
                          [sys.getrefcount(o) for o in shared]))
    assert len(marks) == 2
    (py0, c0, objects0, refs0), (py1, c1, objects1, refs1) = marks
    for o, before, after in zip(shared, refs0, refs1):
        assert abs(after - before) < 100, "%r: %d references, then %d" % (o, before, after)
    # A leaked object per message would be 90,000 blocks.
    assert py1 - py0 < 2000, "%d more Python memory blocks" % (py1 - py0)
    assert objects1 - objects0 < 1000, "%d more objects" % (objects1 - objects0)
    # A leaked 32-byte block per message would be about 4 MB.
    assert c1 - c0 < 1024 * 1024, "C memory grew by %d bytes" % (c1 - c0)


def test_archive_messages_leave_nothing_behind():
    archive = b"".join(b"From sender Thu Jan  1 00:00:00 1970\n" + MESSAGE + b"\n"
                       for _ in range(COUNT))

    def messages():
        with mox.mbox(archive) as box:
            yield from box

    measure(messages, archive)


def test_opened_messages_leave_nothing_behind():
    def messages():
        for _ in range(COUNT):
            with mox.open(MESSAGE) as message:
                yield message

    measure(messages, MESSAGE)


def decode(message):
    """Decodes every body: the decoders and converters are freed."""
    n = len(b"".join(message.decoded()))
    for part in message.parts():
        n += len(part.text()) + len(part.file_name or "") + len(part.charset or "")
    return n


def test_decoded_bodies_leave_nothing_behind():
    def messages():
        for _ in range(COUNT):
            with mox.open(MESSAGE) as message:
                yield message

    measure(messages, MESSAGE, touch=decode)


def test_records_leave_nothing_behind():
    archive = b"".join(b"From sender Thu Jan  1 00:00:00 1970\n" + MESSAGE + b"\n"
                       for _ in range(COUNT))

    def records():
        with mox.records(archive, bodies=True, headers=True) as found:
            yield from found

    measure(records, archive, touch=lambda record: record["subject"])


def test_a_long_line_is_decoded_in_constant_memory(tmp_path):
    """A body of one 50 MB line: decoded() holds pieces of it, never the line
    (a fresh interpreter, so that its peak is this reading's)."""
    path = tmp_path / "long.eml"
    with open(path, "wb") as f:
        f.write(b"From: a@b.c\nContent-Type: text/plain\n\n")
        for _ in range(50):
            f.write(b"x" * 1_000_000)
        f.write(b"\n")
    code = """
import resource, sys
import mox
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for source in (sys.argv[1], open(sys.argv[1], "rb")):
    with mox.open(source) as message:
        n = sum(len(chunk) for chunk in message.decoded())
    assert n == 50_000_001, n
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                          text=True, check=True)
    growth_kb = int(done.stdout)
    assert growth_kb < 16 * 1024, "the peak grew by %d kB" % growth_kb
