"""Archive.open's streams as Python code uses them: positions and reads as
io.BytesIO gives them over the same bytes, one stream shared by threads, and
streams opened before os.fork() read in the child."""

import hashlib
import io
import os
import threading

import pytest

import plom
from archive_builder import layout_of
from conftest import SAMPLE_FILES
from test_threads import in_forked_child

# Every 4-byte piece differs, so that a piece read tells where it lay.
COUNTING = b"".join(i.to_bytes(4, "little") for i in range(2_000_000))  # 8 MB, several chunks
SMALL = b"twenty-four bytes, small"


@pytest.fixture
def counting_archive(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "counting.bin").write_bytes(COUNTING)
    (tree / "small.txt").write_bytes(SMALL)
    (tree / "empty.txt").write_bytes(b"")
    plom.pack(str(tree), str(tmp_path / "counting.plom"))
    return str(tmp_path / "counting.plom")


MEMBERS = {"counting.bin": COUNTING, "small.txt": SMALL, "empty.txt": b""}

# Calls made on a stream and on io.BytesIO; `size` stands for the member's length.
SEEKS_AND_READS = [
    [("seek", "size+1000"), ("seek", 1000, io.SEEK_CUR), ("read", 10), ("readinto", 10)],
    [("seek", "size+1000"), ("seek", -2000, io.SEEK_CUR), ("read", 7)],
    [("seek", 3, io.SEEK_END), ("read", 1), ("seek", -4, io.SEEK_CUR), ("read",)],
    [("seek", -5, io.SEEK_END), ("read",)],
    [("seek", "-size-10", io.SEEK_END), ("read", 3)],
    [("seek", 5), ("seek", -10, io.SEEK_CUR), ("read", 2)],
    [("read", 1 << 40)],
    [("seek", 2), ("read", 1 << 40), ("read", 1 << 40)],
    [("read",), ("read",)],
    [("read", None)],
    [("read", 0), ("read", 5)],
    [("seek", "size"), ("read",), ("readinto", 4)],
    [("read", 7), ("seek", 0, io.SEEK_CUR), ("read", 3), ("readinto", 100)],
    [("seek", -1)],
    [("seek", 0, 3)],
    [("seek", 1.5)],
    [("read", "3")],
]


def apply(stream, call, size):
    """Makes one call on `stream`: what it returned, or the exception's type."""
    name, *args = call
    args = [eval(a, {"size": size}) if isinstance(a, str) and name == "seek" else a for a in args]
    try:
        if name == "readinto":
            buffer = bytearray(args[0])
            count = stream.readinto(buffer)
            return count, bytes(buffer[:count])
        return getattr(stream, name)(*args)
    except Exception as error:  # compared by type: the messages are each class's own
        return type(error)


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("calls", SEEKS_AND_READS, ids=lambda calls: " ".join(c[0] + repr(c[1:]) for c in calls))
def test_a_stream_seeks_and_reads_as_bytesio_does(counting_archive, member, calls):
    content = MEMBERS[member]
    expected = io.BytesIO(content)
    with plom.Archive(counting_archive) as archive, archive.open(member) as stream:
        for call in calls:
            assert apply(stream, call, len(content)) == apply(expected, call, len(content)), call
            assert stream.tell() == expected.tell(), call


@pytest.mark.parametrize("threads", ["1", "4"])
def test_threads_sharing_a_stream_take_turns(counting_archive, monkeypatch, threads):
    """Each read is one turn: the pieces are those of reading alone, in some
    order, and the read that reaches the end checks the digest."""
    monkeypatch.setenv("PLOM_THREADS", threads)
    piece = 4096
    with plom.Archive(counting_archive) as archive, archive.open("counting.bin") as stream:
        start = threading.Barrier(8)
        pieces, errors = [], []

        def read(into):
            start.wait()
            try:
                while True:
                    if into:
                        buffer = bytearray(piece)
                        got = bytes(buffer[:stream.readinto(buffer)])
                    else:
                        got = stream.read(piece)
                    if not got:
                        return
                    pieces.append(got)
            except Exception as error:
                errors.append(error)

        readers = [threading.Thread(target=read, args=(i % 2 == 0,)) for i in range(8)]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        assert errors == []
        assert sorted(pieces) == sorted(COUNTING[at:at + piece] for at in range(0, len(COUNTING), piece))
        assert stream.tell() == len(COUNTING)


def read_on(stream, content):
    """In a forked child: where the stream stood, and whether the rest read
    there is the content's."""
    at = stream.tell()
    return at, stream.read() == content[at:], stream.tell() == len(content)


def forked(make_stream, in_child, reading_meanwhile=False):
    """Opens a stream, forks (with another thread reading the stream
    meanwhile if asked) and returns what in_child(stream) did in the child."""
    stream = make_stream()
    stop = threading.Event()

    def keep_reading():
        while not stop.is_set():
            try:
                if stream.read(1 << 16):
                    continue
            except RuntimeError:  # a damaged member's end
                pass
            stream.seek(0)

    reader = threading.Thread(target=keep_reading)
    if reading_meanwhile:
        reader.start()
    try:
        return in_forked_child(lambda: in_child(stream), seconds=30)
    finally:
        stop.set()
        if reading_meanwhile:
            reader.join()
        stream.close()


def damaged_digest_stream():
    layout = layout_of({"f": COUNTING})
    layout.files[0].sha256 = "00" * 32
    return plom.Archive.from_file(io.BytesIO(layout.archive())).open("f")


def of_closed_archive(path):
    """A stream of an Archive over a file object, closed before the fork."""
    with open(path, "rb") as f:
        archive = plom.Archive.from_file(io.BytesIO(f.read()))
    stream = archive.open("counting.bin")
    archive.__exit__()
    return stream


def started(stream, *calls):
    for name, *args in calls:
        try:
            getattr(stream, name)(*args)
        except RuntimeError:  # a damaged member's end, met in the parent
            pass
    return stream


MISMATCH = (f"RuntimeError: Hash mismatch for f: expected {'00' * 32}, "
            f"got {hashlib.sha256(COUNTING).hexdigest()}")

# (how the parent opens and starts the stream, what the child does, what it gives)
FORKED = {
    "after a read": (lambda path: started(plom.Archive(path).open("counting.bin"), ("read", 1000)),
                     lambda s: read_on(s, COUNTING), "(1000, True, True)"),
    "after a seek": (lambda path: started(plom.Archive(path).open("counting.bin"), ("seek", 5000)),
                     lambda s: read_on(s, COUNTING), "(5000, True, True)"),
    "unread": (lambda path: plom.Archive(path).open("counting.bin"),
               lambda s: read_on(s, COUNTING), "(0, True, True)"),
    "of a closed Archive over a file object": (lambda path: started(of_closed_archive(path), ("read", 1000)),
                                               lambda s: read_on(s, COUNTING), "(1000, True, True)"),
    "checked on in the child": (lambda path: started(damaged_digest_stream(), ("read", 1000)),
                                lambda s: s.read(), MISMATCH),
    "failed in the parent": (lambda path: started(damaged_digest_stream(), ("read", 1000), ("read",)),
                             lambda s: s.read(), MISMATCH),
    "sought in the child": (lambda path: started(plom.Archive(path).open("counting.bin"), ("read", 1000)),
                            lambda s: (s.seek(-10, io.SEEK_END), s.read() == COUNTING[-10:]), "(7999990, True)"),
    "closed in the child": (lambda path: started(plom.Archive(path).open("counting.bin"), ("read", 1000)),
                            lambda s: s.close(), "None"),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("threads", ["4", None], ids=["PLOM_THREADS=4", "default threads"])
@pytest.mark.parametrize("case", FORKED)
def test_a_stream_opened_before_fork_reads_in_the_child(counting_archive, monkeypatch, threads, case):
    if threads is None:
        monkeypatch.delenv("PLOM_THREADS", raising=False)
    else:
        monkeypatch.setenv("PLOM_THREADS", threads)
    make, in_child, expected = FORKED[case]
    assert forked(lambda: make(counting_archive), in_child) == expected


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("threads", ["4", None], ids=["PLOM_THREADS=4", "default threads"])
def test_a_stream_forked_while_a_thread_reads_it_reads_in_the_child(counting_archive, monkeypatch, threads):
    """The child finds the stream where the parent's last finished call left
    it: a read in progress on another thread at the fork never happened
    there."""
    if threads is None:
        monkeypatch.delenv("PLOM_THREADS", raising=False)
    else:
        monkeypatch.setenv("PLOM_THREADS", threads)
    for turn in range(5):
        outcome = forked(lambda: plom.Archive(counting_archive).open("counting.bin"),
                         lambda s: read_on(s, COUNTING)[1:], reading_meanwhile=True)
        assert outcome == "(True, True)", turn
    damaged = forked(damaged_digest_stream, lambda s: (s.seek(0), s.read()), reading_meanwhile=True)
    assert damaged == MISMATCH
