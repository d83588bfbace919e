"""The messages of the shared corpus as Python's email package reads them,
for the test scripts that compare the library with it."""
import email
import email.policy
import os


def corpus_files(top):
    """The paths below top of every message file there, sorted; LICENSES/
    and SOURCES.md are not messages."""
    names = []
    for root, _, files in os.walk(top):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), top)
            if not rel.startswith("LICENSES") and rel != "SOURCES.md":
                names.append(rel)
    return sorted(names)


def corpus_messages(top, policy=email.policy.compat32):
    """(path below top, message) for every message file below top, in
    sorted order (corpus_files)."""
    for rel in corpus_files(top):
        with open(os.path.join(top, rel), "rb") as f:
            yield rel, email.message_from_binary_file(f, policy=policy)
