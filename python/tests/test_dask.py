"""mox.dask on a local cluster gives exactly the records of a single
process, large archives cut into byte ranges at message starts."""
import pytest

import mox
from conftest import CORPUS, corpus_messages

dask = pytest.importorskip("dask", reason="dask is not installed (Debian: python3-dask)")
distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (Debian: python3-distributed)")

import mox.dask  # noqa: E402  (after the skips: it needs dask)


def key(record):
    return record["source"]["file"], record["source"]["offset"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=2,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_cut_points_are_message_starts(tmp_path):
    archive = tmp_path / "a.mbox"
    archive.write_bytes(b"From a\n\nx\nFrom b\r\n\r\nFromage\r\n\r\nFrom c\n\n" + b"y" * 100 + b"\n")
    data = archive.read_bytes()
    points = mox.dask.cut_points(archive, 5)
    assert points == [0, data.index(b"From b"), data.index(b"From c")]
    assert mox.dask.cut_points(archive, len(data)) == [0]
    single = tmp_path / "one.eml"
    single.write_bytes(b"Subject: x\n\nFrom here on it is a body\n" * 10)
    assert mox.dask.cut_points(single, 5) == [0]


def test_bag_holds_the_records_of_a_single_process(client, tmp_path):
    files = corpus_messages()
    if not files:
        pytest.skip("no corpus at %s" % CORPUS)
    # The corpus as one archive as well, cut into many ranges.
    archive = tmp_path / "corpus.mbox"
    with open(archive, "wb") as out:
        for path in files:
            out.write(b"From corpus Thu Jan  1 00:00:00 1970\n" + path.read_bytes() + b"\n")
    paths = [str(p) for p in files] + [str(archive)]
    blocksize = 64 * 1024
    assert len(mox.dask.partitions(paths, blocksize)) > len(files) + 10

    bag = mox.dask.records(paths, blocksize=blocksize, bodies=True)
    got = sorted(bag.compute(), key=key)
    want = sorted((r for p in paths for r in mox.records(p, bodies=True)), key=key)
    assert len(got) == len(want) > len(files) * 2 - 1
    assert got == want


def test_directories_are_walked_as_mimejson_walks_them(client, tmp_path):
    message = b"Subject: %s\n\nbody\n"
    maildir = tmp_path / "mail"
    for sub, name in (("cur", "a"), ("new", "b"), ("tmp", "half-delivered"),
                      (".Sent/cur", "c"), ("", "dovecot.index")):
        folder = maildir / sub
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(message % name.encode())
    (maildir / ".Sent" / "new").mkdir()
    plain = tmp_path / "plain" / "deeper"
    plain.mkdir(parents=True)
    (plain / "d.eml").write_bytes(message % b"d")

    bag = mox.dask.records([maildir, tmp_path / "plain"])
    subjects = sorted(record["subject"] for record in bag.compute())
    assert subjects == ["a", "b", "c", "d"]
