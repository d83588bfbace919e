"""Message records over a Dask cluster.

    import mox.dask
    bag = mox.dask.records(["archive.mbox", "maildir/"], blocksize=64 << 20)
    bag.pluck("subject").frequencies().topk(10, key=1).compute()

Each small file is one partition; an mbox file larger than ``blocksize`` is
cut into byte ranges at message starts (a line beginning "From "), and each
partition reads only its range.  A record's ``source.offset`` is its offset
in the whole file, so the records of the bag are exactly those a single
``mox.records(path)`` over every file gives.

Imported on first use (``mox.dask``): ``import mox`` works without Dask.
"""
import os
from typing import Dict, Iterable, List, Optional, Tuple, Union

import dask.bag

import mox

__all__ = ["records", "partitions", "cut_points"]

PathLike = Union[str, "os.PathLike[str]"]

ENVELOPE = b"From "
# How far a cut point is looked for at a time.
SCAN = 64 * 1024


def _walk(directory: str, files: List[str], depth: int = 0) -> None:
    """The message files below a directory, as mimejson finds them: names
    in order, symbolic links to directories not followed; in a maildir
    (cur/ and new/ beside each other) only cur/, new/ and its Maildir++
    folders (".NAME"), since tmp/ holds deliveries not finished yet and the
    rest is the server's own files."""
    if depth > 64:  # a loop of bind mounts, say
        return
    entries = sorted(os.listdir(directory))
    maildir = all(name in entries and os.path.isdir(os.path.join(directory, name))
                  for name in ("cur", "new"))
    for entry in entries:
        path = os.path.join(directory, entry)
        if maildir:
            if entry in ("cur", "new"):
                files.extend(os.path.join(path, name) for name in sorted(os.listdir(path))
                             if os.path.isfile(os.path.join(path, name)))
            elif entry.startswith(".") and os.path.isdir(path):
                _walk(path, files, depth + 1)
        elif os.path.isdir(path) and not os.path.islink(path):
            _walk(path, files, depth + 1)
        elif os.path.isfile(path):
            files.append(path)


def _files(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    """The files a path stands for: a file as it is, a directory's message
    files as mimejson finds them."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files: List[str] = []
    for path in paths:
        path = os.fsdecode(path)
        if os.path.isdir(path):
            _walk(path, files)
        else:
            files.append(path)
    return files


def cut_points(path: PathLike, blocksize: int) -> List[int]:
    """Offsets where the file may be cut: 0, then for each multiple of
    ``blocksize`` the first line start at or after it that begins "From ".
    A file that does not begin with such a line is one message: not cut."""
    size = os.path.getsize(path)
    points = [0]
    with open(path, "rb") as f:
        if size <= blocksize or f.read(len(ENVELOPE)) != ENVELOPE:
            return points
        target = blocksize
        while target < size:
            # A cut is a "From " at a line start: look from the byte before
            # the target for "\nFrom ".
            at = target - 1
            f.seek(at)
            tail = b""
            found = None
            while found is None:
                block = f.read(SCAN)
                if not block:
                    break
                window = tail + block
                i = window.find(b"\n" + ENVELOPE)
                if i >= 0:
                    found = at - len(tail) + i + 1
                else:
                    tail = window[-len(ENVELOPE):]
                    at += len(block)
            if found is None:
                break
            points.append(found)
            # The next target lies beyond this cut, so cuts never repeat.
            target = max(found + 1, target + blocksize)
    return points


def partitions(paths: Union[PathLike, Iterable[PathLike]],
               blocksize: int = 64 << 20) -> List[Tuple[str, int, Optional[int]]]:
    """The (path, start, end) ranges the bag reads, one a partition; end
    None runs to the end of the file."""
    ranges = []
    for path in _files(paths):
        points = cut_points(path, blocksize)
        ranges.extend((path, start, end) for start, end in zip(points, points[1:] + [None]))
    return ranges


def _read(ranges, options):
    out = []
    for path, start, end in ranges:
        with mox.records(path, start=start, end=end, **options) as found:
            out.extend(found)
    return out


def records(paths: Union[PathLike, Iterable[PathLike]], *, blocksize: int = 64 << 20,
            bodies: bool = False, headers: bool = False, groups: bool = False,
            max_body: Optional[int] = None, unquote: bool = False,
            limits: Optional[Dict[str, int]] = None) -> "dask.bag.Bag":
    """A ``dask.bag.Bag`` of the records (dicts, as ``mox.records`` gives
    them) of every message of ``paths``: files (an mbox or a single
    message) and directories (walked as mimejson walks them: a maildir's
    cur/ and new/, any other directory recursively).  ``blocksize``
    bytes at most per partition of a large mbox, cut at message starts (a
    message larger than that is never split).  The other arguments are
    those of ``mox.records``.  Nothing is read but the few bytes around the
    cut points until the bag is computed."""
    if blocksize <= 0:
        raise ValueError("blocksize must be positive")
    ranges = partitions(paths, blocksize)
    options = dict(bodies=bodies, headers=headers, groups=groups, max_body=max_body,
                   unquote=unquote, limits=limits)
    if not ranges:
        return dask.bag.from_sequence([], npartitions=1)
    return dask.bag.from_sequence(ranges, partition_size=1).map_partitions(
        _read, options)
