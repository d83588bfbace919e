"""Shared helpers: the corpus, the C walker and the trace of a Python walk
in the walker's format (see walk.c)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("MOX_CORPUS", ROOT.parent / "shared" / "corpus"))


def corpus_messages():
    """Every corpus message, as the C++ tests list them."""
    if not CORPUS.is_dir():
        return []
    files = []
    for path in sorted(CORPUS.rglob("*")):
        rel = path.relative_to(CORPUS).as_posix()
        if path.is_file() and not rel.startswith("LICENSES") and rel != "SOURCES.md":
            files.append(path)
    return files


def built_program(variable, what):
    """The program ctest names in the environment variable, or a skip."""
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip("%s is not built; run through ctest" % what)
    return path


@pytest.fixture(scope="session")
def walker():
    return built_program("MOX_WALK", "the C walker (mox_py_walk)")


def c_walk(walker, path, *options):
    return subprocess.run([walker, *options, str(path)], check=True, stdout=subprocess.PIPE).stdout


def field(value):
    if value is None:
        return b" -"
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return b" %d:" % len(value) + value


def header_item(tag, header):
    out = [tag, field(header.name), field(header.value), field(header.raw)]
    params = header.params
    out.append(b" P%d" % len(params))
    for name, value in params:
        out += [field(name), field(value)]
    out.append(field(header.decoded_value))
    addresses = header.addresses()
    out.append(b" A%d" % len(addresses))
    out.append(field(addresses.group))
    for address in addresses:
        out += [field(address.name), field(address.local), field(address.domain)]
    return b"".join(out) + b"\n"


def trace(message):
    """Everything a message gives, in walk.c's format."""
    out = []
    for header in message.headers():
        out.append(header_item(b"H", header))
    out.append(b"T %d" % message.content_type + field(message.content_type_value) + b"\n")
    for line in message.lines():
        out.append(b"L" + field(line) + b"\n")
    for part in message.parts():
        out.append(b"B\n")
        for header in part.headers():
            out.append(header_item(b"h", header))
        out.append(b"Q %d %d %d %d" % (part.content_type, part.encoding, part.disposition,
                                       part.depth) +
                   field(part.filename) + field(part.boundary) +
                   field(part.content_type_value) + b"\n")
        out.append(b"F %d %d %d %d" % (part.index, part.parent, part.position, part.tree_depth) +
                   field(part.part_id) + field(part.media_type) + field(part.disposition_name) +
                   field(part.content_id) + field(part.file_name) + field(part.text_charset) +
                   b"\n")
        for line in part.lines():
            out.append(b"l" + field(line) + b"\n")
        out.append(b"E %d" % part.depth + field(part.boundary_line) + b"\n")
    out.append(b"Z %d\n" % message.at_eof)
    return b"".join(out)


def archive_trace(archive):
    out = []
    for message in archive:
        out.append(b"M %d" % message.offset + field(message.envelope) + b"\n")
        out.append(trace(message))
        out.append(b"S %d\n" % message.size())
    return b"".join(out)
