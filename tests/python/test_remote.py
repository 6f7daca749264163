"""Archives read by byte ranges: from a file object, through fsspec (memory://,
file://, HTTP from a real nginx and S3 from moto's server, both on 127.0.0.1,
whose logs count the requests), streamed members, and Archive objects sent
to other processes."""

import asyncio
import hashlib
import io
import json
import multiprocessing
import os
import pickle
import random
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import plom

from archive_builder import layout_of
from conftest import SAMPLE_FILES

try:
    import fsspec
except ImportError:  # file objects need nothing more
    fsspec = None
needs_fsspec = pytest.mark.skipif(fsspec is None, reason="fsspec is not installed (plom-archive[remote])")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def archive_bytes(sample_archive):
    with open(sample_archive, "rb") as f:
        return f.read()


@pytest.fixture
def memory_url(archive_bytes):
    fs = fsspec.filesystem("memory")
    fs.pipe("/remote/sample.plom", archive_bytes)
    yield "memory://remote/sample.plom"
    fs.rm("/remote/sample.plom")


@pytest.fixture(params=["file object", "BytesIO", "file://", "memory://"])
def fetched(request, sample_archive, archive_bytes):
    """An Archive over the sample through each way in."""
    if request.param == "file object":
        f = open(sample_archive, "rb")
        request.addfinalizer(f.close)
        return plom.Archive.from_file(f)
    if request.param == "BytesIO":
        return plom.Archive.from_file(io.BytesIO(archive_bytes))
    if fsspec is None:
        pytest.skip("fsspec is not installed (plom-archive[remote])")
    if request.param == "file://":
        return plom.Archive.from_url("file://" + sample_archive)
    return plom.Archive.from_url(request.getfixturevalue("memory_url"))


def test_fetched_archives_answer_as_the_mapped_file(fetched, sample_archive, tmp_path):
    mapped = plom.Archive(sample_archive)
    assert fetched.list() == mapped.list()
    for path, content in SAMPLE_FILES.items():
        assert fetched.get(path) == content
    info, expected = fetched.info(), mapped.info()
    assert info == expected
    fetched.extract(str(tmp_path / "out"))
    for path, content in SAMPLE_FILES.items():
        assert (tmp_path / "out" / path).read_bytes() == content
    with fetched:
        pass
    assert repr(fetched).endswith("closed)")
    with pytest.raises(RuntimeError, match="^Archive is closed$"):
        fetched.list()


@needs_fsspec
def test_a_byte_added_before_the_tail_fails_through_a_url_as_mapped(archive_bytes, tmp_path):
    # The tail still shows a sound layout; only the length places it.
    assert len(archive_bytes) > 80 + 64 * 1024
    edited = archive_bytes[:100] + b"x" + archive_bytes[100:]
    (tmp_path / "edited.plom").write_bytes(edited)
    with pytest.raises(RuntimeError) as mapped:
        plom.Archive(str(tmp_path / "edited.plom"))
    fs = fsspec.filesystem("memory")
    fs.pipe("/remote/edited.plom", edited)
    try:
        with pytest.raises(RuntimeError) as fetched:
            plom.Archive.from_url("memory://remote/edited.plom")
    finally:
        fs.rm("/remote/edited.plom")
    assert str(fetched.value) == str(mapped.value) == "Manifest data extends beyond file end"


@needs_fsspec
def test_errors_of_the_ways_in(tmp_path):
    with pytest.raises(RuntimeError, match="^File too short for PLOM header$"):
        plom.Archive.from_file(io.BytesIO(b"PLOM"))
    damaged = bytearray(layout_of({"a": b"x"}).archive())
    damaged[-40:-32] = b"XXXXXXXX"
    with pytest.raises(RuntimeError, match="^Invalid PLOM footer magic$"):
        plom.Archive.from_file(io.BytesIO(bytes(damaged)))
    with pytest.raises(RuntimeError, match="^Failed to read archive: .*FileNotFoundError"):
        plom.Archive.from_url("file://" + str(tmp_path / "missing.plom"))
    with pytest.raises(TypeError, match="url"):
        plom.Archive.from_url(b"memory://x")
    with pytest.raises(TypeError):
        plom.Archive.from_url()
    with pytest.raises(AttributeError):
        plom.Archive.from_file(b"not a file")
    # The text's argument rules stay: a str path only.
    with pytest.raises(TypeError, match="^argument 'archive': 'BytesIO' object cannot be converted to "):
        plom.Archive(io.BytesIO())


def test_a_file_object_that_fails_later_names_its_error(sample_archive):
    class Failing(io.BytesIO):
        fail = False

        def readinto(self, buffer):
            if self.fail:
                raise OSError("disk gone")
            return super().readinto(buffer)

    with open(sample_archive, "rb") as f:
        source = Failing(f.read())
    archive = plom.Archive.from_file(source)
    source.fail = True
    with pytest.raises(RuntimeError, match="could not be read: .*OSError: disk gone"):
        archive.get("text/long.txt")
    source.fail = False
    assert archive.get("text/long.txt") == SAMPLE_FILES["text/long.txt"]


# --- sources that misbehave ---------------------------------------------------
#
# Each runs in a fresh interpreter, so that a crash or a hang shows as this
# case's failure. The child prints one line per outcome: "right" or "wrong"
# for bytes compared with the stored file, else the exception as
# "Type: text".

HOSTILE_PRELUDE = textwrap.dedent("""
    import gc, io, sys
    import plom
    data = open(sys.argv[1], "rb").read()
    PATH = "text/long.txt"
    EXPECTED = open(sys.argv[2], "rb").read()

    def outcome(call):
        try:
            result = call()
        except BaseException as error:
            return f"{type(error).__name__}: {error}"
        return "right" if result == EXPECTED else "wrong"
""")

HOSTILE_SOURCES = {
    # A file that keeps every buffer it is handed (and views of it) and
    # writes through them on each later call, and once more after the
    # Archive is gone: nothing plom holds changes, nothing crashes.
    "keeps its buffers": ("""
        class Scribbler(io.BytesIO):
            kept = []
            def scribble(self):
                for view in self.kept:
                    view[:] = b"\\xff" * len(view)
            def readinto(self, buffer):
                self.scribble()
                view = memoryview(buffer)
                self.kept += [view, view[1:]]
                return super().readinto(buffer)
        source = Scribbler(data)
        archive = plom.Archive.from_file(source)
        print(outcome(lambda: archive.get(PATH)))
        source.scribble()
        print(outcome(lambda: archive.get(PATH)))
        del archive
        gc.collect()
        source.scribble()
        print("survived")
    """, ["right", "right", "survived"]),
    # A file whose readinto calls the Archive it serves: refused, not waited
    # for; the Archive reads on afterwards.
    "calls its Archive from readinto": ("""
        class Reentering(io.BytesIO):
            archive = None
            def readinto(self, buffer):
                if self.archive is not None:
                    self.archive.get("a.txt")
                return super().readinto(buffer)
        source = Reentering(data)
        archive = plom.Archive.from_file(source)
        source.archive = archive
        print(outcome(lambda: archive.get(PATH)))
        source.archive = None
        print(outcome(lambda: archive.get(PATH)))
    """, [r"RuntimeError: .*RuntimeError: Already borrowed: the Archive was called from inside a call that "
          r"reads its source", "right"]),
    # The same through a stream of that Archive, opened before (of another
    # member, fetched ahead for itself alone): refused before it waits for
    # its turn, which a call waiting for this very readinto may hold.
    "reads a stream of its Archive from readinto": ("""
        import os, tempfile
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "tree"))
            for name in ("big.bin", "other.bin"):
                with open(os.path.join(directory, "tree", name), "wb") as f:
                    f.write(os.urandom(12 << 20))
            plom.pack(os.path.join(directory, "tree"), os.path.join(directory, "big.plom"))
            data = open(os.path.join(directory, "big.plom"), "rb").read()
        class Reentering(io.BytesIO):
            stream = None
            def readinto(self, buffer):
                if self.stream is not None:
                    self.stream.read(20 << 20)
                return super().readinto(buffer)
        source = Reentering(data)
        archive = plom.Archive.from_file(source)
        stream = archive.open("other.bin")
        stream.read(1)
        source.stream = stream
        print(outcome(lambda: archive.get("big.bin")))
    """, [r"RuntimeError: .*Failed to read archive bytes from the file object: RuntimeError: Already borrowed: "
          r"the stream was read from inside a call that reads its archive's source"]),
    # An AttributeError raised inside readinto is its failure, not a sign
    # that it has none: read() is never called instead.
    "raises AttributeError in readinto": ("""
        class Failing(io.BytesIO):
            fail = False
            def readinto(self, buffer):
                if self.fail:
                    raise AttributeError("lost its handle")
                return super().readinto(buffer)
            def read(self, size=-1):
                raise AssertionError("read called")
        source = Failing(data)
        archive = plom.Archive.from_file(source)
        source.fail = True
        print(outcome(lambda: archive.get(PATH)))
        source.fail = False
        print(outcome(lambda: archive.get(PATH)))
    """, [r"RuntimeError: .*could not be read: Failed to read archive bytes from the file object: "
          r"AttributeError: lost its handle", "right"]),
    # A file with read alone is read with read.
    "has no readinto": ("""
        class ReadOnly:
            def __init__(self, data):
                self.inner = io.BytesIO(data)
            def seek(self, *args):
                return self.inner.seek(*args)
            def read(self, size=-1):
                return self.inner.read(size)
        archive = plom.Archive.from_file(ReadOnly(data))
        print(outcome(lambda: archive.get(PATH)))
    """, ["right"]),
    # A readinto that shrinks the memory behind the view it was given, then
    # claims to have filled it: nothing is read past its end.
    "shrinks its buffer": ("""
        class Shrinking(io.BytesIO):
            shrink = False
            def readinto(self, buffer):
                if not self.shrink:
                    return super().readinto(buffer)
                wanted, behind = len(buffer), buffer.obj
                buffer.release()
                behind[:] = b""
                return wanted
        source = Shrinking(data)
        archive = plom.Archive.from_file(source)
        source.shrink = True
        print(outcome(lambda: archive.get(PATH)))
    """, [r"RuntimeError: .*Failed to read archive bytes from the file object: readinto gave no count of bytes"]),
    # Exceptions that are not an Exception stop the call as themselves, on
    # opening and on reading, and the Archive reads on afterwards.
    "raises SystemExit and KeyboardInterrupt": ("""
        class Stopping(io.BytesIO):
            stop = None
            def readinto(self, buffer):
                if self.stop is not None:
                    raise self.stop
                return super().readinto(buffer)
        source = Stopping(data)
        source.stop = SystemExit(3)
        print(outcome(lambda: plom.Archive.from_file(source)))
        source.stop = None
        archive = plom.Archive.from_file(source)
        for stop in (SystemExit(4), KeyboardInterrupt("from readinto")):
            source.stop = stop
            print(outcome(lambda: archive.get(PATH)))
        source.stop = None
        print(outcome(lambda: archive.get(PATH)))
    """, ["SystemExit: 3", "SystemExit: 4", "KeyboardInterrupt: from readinto", "right"]),
    # A file system whose cat_ranges calls the Archive it serves, sends the
    # whole archive for each range once opened, or stops.
    "misbehaves in cat_ranges": ("""
        import fsspec
        from fsspec.implementations.memory import MemoryFileSystem
        class Hostile(MemoryFileSystem):
            protocol = "hostile"
            archive = None
            whole = False
            stop = None
            @classmethod
            def _strip_protocol(cls, path):
                return super()._strip_protocol(path.replace("hostile://", "memory://", 1))
            def cat_ranges(self, *args, **kwargs):
                if Hostile.stop is not None:
                    raise Hostile.stop
                if Hostile.archive is not None:
                    Hostile.archive.get("a.txt")
                if Hostile.whole:
                    return [data] * len(args[0])
                return super().cat_ranges(*args, **kwargs)
        fsspec.register_implementation("hostile", Hostile)
        fsspec.filesystem("hostile").pipe("/hostile.plom", data)
        archive = plom.Archive.from_url("hostile://hostile.plom")
        Hostile.archive = archive
        print(outcome(lambda: archive.get(PATH)))
        Hostile.archive = None
        Hostile.whole = True
        print(outcome(lambda: archive.get(PATH)))
        Hostile.whole = False
        Hostile.stop = KeyboardInterrupt("from cat_ranges")
        print(outcome(lambda: archive.get(PATH)))
        print(outcome(lambda: plom.Archive.from_url("hostile://hostile.plom")))
        Hostile.stop = None
        print(outcome(lambda: archive.get(PATH)))
    """, [r"RuntimeError: .*RuntimeError: Already borrowed: the Archive was called from inside a call that "
          r"reads its source",
          r"RuntimeError: .*Failed to fetch archive bytes: the server ignores byte ranges: \d+ bytes asked for at "
          r"\d+, \d+ given", "KeyboardInterrupt: from cat_ranges", "KeyboardInterrupt: from cat_ranges", "right"]),
}


@pytest.mark.parametrize("script, expected, threads", [
    pytest.param(case[0], case[1], threads, id=f"{name}-{threads}")
    for name, case in HOSTILE_SOURCES.items() for threads in (case[2] if len(case) > 2 else ["1", "4"])])
def test_a_misbehaving_source_gets_an_exception(sample_archive, sample_tree, script, expected, threads):
    if "fsspec" in script and fsspec is None:
        pytest.skip("fsspec is not installed (plom-archive[remote])")
    module_dir = os.path.dirname(plom.__file__)
    env = dict(os.environ, PLOM_THREADS=threads,
               PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.run(
        [sys.executable, "-c", HOSTILE_PRELUDE + textwrap.dedent(script), sample_archive,
         str(sample_tree / "text/long.txt")],
        env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == len(expected), child.stdout
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), line


def test_from_url_without_fsspec_says_what_to_install(sample_archive):
    script = (
        "import sys; sys.modules['fsspec'] = None; import plom\n"
        "try:\n    plom.Archive.from_url('memory://x.plom')\n"
        "except ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([os.sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "plom-archive[remote]" in out.stdout


@pytest.mark.parametrize("path", ["text/long.txt", "docs/deep/noise.bin", "a.txt", "empty.txt"])
def test_open_streams_a_member(fetched, sample_archive, path):
    content = SAMPLE_FILES[path]
    for archive in (plom.Archive(sample_archive), fetched):
        with archive.open(path) as stream:
            assert isinstance(stream, io.BufferedIOBase)
            assert stream.readable() and stream.seekable()
            pieces = []
            while piece := stream.read(1 << 20):
                pieces.append(piece)
            assert b"".join(pieces) == content
            assert stream.tell() == len(content)
            stream.seek(len(content) // 3)
            assert stream.read(100) == content[len(content) // 3:][:100]
            tail = min(5, len(content))
            stream.seek(-tail, io.SEEK_END)
            assert stream.read() == content[len(content) - tail:]
            stream.seek(0)
            buffer = bytearray(len(content) + 10)
            assert stream.readinto(buffer) == len(content)
            assert buffer[: len(content)] == content
        assert stream.closed
        with pytest.raises(ValueError):
            stream.read()


def test_open_checks_the_digest_of_a_read_through():
    content = b"the stored content " * 5000
    layout = layout_of({"f": content})
    layout.files[0].sha256 = "00" * 32
    archive = plom.Archive.from_file(io.BytesIO(layout.archive()))
    message = f"^Hash mismatch for f: expected {'00' * 32}, got {sha256(content)}$"
    with archive.open("f") as stream:
        with pytest.raises(RuntimeError, match=message):
            stream.read()
        # Away from the start nothing is checked; from the start again it is.
        stream.seek(10)
        assert stream.read() == content[10:]
        stream.seek(0)
        with pytest.raises(RuntimeError, match=message):
            while stream.read(4096):
                pass
    with pytest.raises(RuntimeError, match="^File not found in archive: g$"):
        archive.open("g")


def test_a_stream_outlives_its_closed_archive(sample_archive):
    archive = plom.Archive(sample_archive)
    stream = archive.open("text/long.txt")
    archive.__exit__()
    assert stream.read() == SAMPLE_FILES["text/long.txt"]
    stream.close()


def _read_all_in_child(archive):
    return {entry["path"]: sha256(archive.get(entry["path"])) for entry in archive.list()}


@needs_fsspec
def test_archives_of_paths_and_urls_pickle_as_their_source(sample_archive, archive_bytes):
    expected = {path: sha256(content) for path, content in SAMPLE_FILES.items()}
    url_archive = plom.Archive.from_url("file://" + sample_archive, auto_mkdir=False)
    for archive in (plom.Archive(sample_archive), url_archive):
        again = pickle.loads(pickle.dumps(archive))
        assert repr(again) == repr(archive)
        # spawn: a fresh interpreter unpickles it.
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            assert pool.apply(_read_all_in_child, (archive,)) == expected
    with pytest.raises(TypeError, match="Archive.from_file.*file object cannot be sent"):
        pickle.dumps(plom.Archive.from_file(io.BytesIO(archive_bytes)))


def _another_archive_at(path):
    """Packs, over `path`, an archive of other files and another size."""
    tree = os.path.join(os.path.dirname(path), "another tree")
    os.makedirs(tree, exist_ok=True)
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(b"another " + name.encode())
    plom.pack(tree, path)


def _rewritten_in_place(first, path):
    """The same file (inode), other bytes."""
    packed = path + ".new"
    _another_archive_at(packed)
    with open(packed, "rb") as new, open(path, "r+b") as old:
        old.truncate(0)
        old.write(new.read())


# How an Archive is opened and what happens between its pickling and its
# unpickling, and whether unpickling in the same process gives it back.
REUSE_CASES = {
    "path": (lambda path: plom.Archive(path), None, True),
    "URL": (lambda path: plom.Archive.from_url("file://" + path, auto_mkdir=False), None, True),
    "other storage options": (lambda path: plom.Archive.from_url("file://" + path, auto_mkdir=False),
                              lambda first, path: plom.Archive.from_url("file://" + path), False),
    "closed": (lambda path: plom.Archive(path), lambda first, path: first.__exit__(), False),
    "replaced": (lambda path: plom.Archive(path), lambda first, path: _another_archive_at(path), False),
    "rewritten in place": (lambda path: plom.Archive(path), _rewritten_in_place, False),
}


@needs_fsspec
@pytest.mark.parametrize("opens, meanwhile, reused", REUSE_CASES.values(), ids=REUSE_CASES.keys())
def test_an_archive_unpickled_where_it_is_open_is_that_archive(sample_archive, opens, meanwhile, reused):
    first = opens(sample_archive)
    pickled = pickle.dumps(first)
    if meanwhile is not None:
        # An Archive it returns is pickled instead.
        pickled = pickle.dumps(meanwhile(first, sample_archive) or first)
    again = pickle.loads(pickled)
    assert (again is first) == reused
    assert pickle.loads(pickled) is again
    assert again.list() == plom.list(sample_archive)


def test_an_archive_pickled_and_unpickled_is_freed_once_nothing_else_holds_it(sample_archive):
    archive = plom.Archive(sample_archive)
    assert pickle.loads(pickle.dumps(archive)) is archive
    gone = weakref.ref(archive)
    del archive
    assert gone() is None


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_an_archive_unpickled_in_a_forked_child_is_the_one_opened_before_the_fork(sample_archive):
    from test_threads import in_forked_child

    archive = plom.Archive(sample_archive)
    archive.get("a.txt")  # its block cache in use in the parent
    pickled = pickle.dumps(archive)

    def unpickled_reads():
        again = pickle.loads(pickled)
        return again is archive and all(again.get(path) == content for path, content in SAMPLE_FILES.items())

    assert in_forked_child(unpickled_reads, seconds=20) == "True"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_fetched_archives_work_in_a_forked_child(fetched):
    fetched.get("a.txt")  # used in the parent first
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            ok = all(fetched.get(path) == content for path, content in SAMPLE_FILES.items())
            os.write(write, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(write)
    assert os.read(read, 1) == b"1"
    os.close(read)
    os.waitpid(pid, 0)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_file_object_archive_reads_in_a_child_forked_while_another_thread_reads_it(tmp_path, monkeypatch):
    """The fork comes while a thread of the parent is inside the file's
    readinto, holding what keeps the file's seeks and reads together."""
    from test_threads import in_forked_child

    monkeypatch.setenv("PLOM_THREADS", "1")
    content = random.Random(5).randbytes(300_000)  # outside the tail that opening fetches
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "far.bin").write_bytes(content)
    plom.pack(str(tmp_path / "tree"), str(tmp_path / "a.plom"))
    inside = threading.Event()

    class SlowFile(io.BytesIO):
        slow = False

        def readinto(self, buffer):
            if self.slow:
                inside.set()
                time.sleep(0.3)
            return super().readinto(buffer)

    source = SlowFile((tmp_path / "a.plom").read_bytes())
    archive = plom.Archive.from_file(source)
    source.slow = True
    reader = threading.Thread(target=archive.get, args=("far.bin",))
    reader.start()
    try:
        assert inside.wait(30)
        assert in_forked_child(lambda: archive.get("far.bin") == content, seconds=20) == "True"
    finally:
        reader.join()


@needs_fsspec
def test_an_asynchronous_file_system_is_asked_for_the_ends_and_the_length_at_once(sample_archive):
    """Opening is one round trip: the length, which places a suffix, is
    asked for while the ends are on their way."""
    from fsspec.asyn import AsyncFileSystem

    data = open(sample_archive, "rb").read()
    assert len(data) > 65536  # a tail of the archive, not the whole of it

    class Recording(AsyncFileSystem):
        protocol = "recording"
        calls = []

        async def _cat_ranges(self, paths, starts, ends, **kwargs):
            self.calls.append("ranges asked")
            await asyncio.sleep(0.05)
            self.calls.append("ranges given")
            return [data[slice(start, end)] for start, end in zip(starts, ends)]

        async def _size(self, path):
            self.calls.append("size asked")
            await asyncio.sleep(0.05)
            self.calls.append("size given")
            return len(data)

    fsspec.register_implementation("recording", Recording, clobber=True)
    archive = plom.Archive.from_url("recording://a.plom")
    assert sorted(Recording.calls[:2]) == ["ranges asked", "size asked"]
    assert Recording.calls.count("size asked") == 1
    assert {path: archive.get(path) for path in SAMPLE_FILES} == SAMPLE_FILES


# --- a real HTTP server ------------------------------------------------------


def test_served_archive_opens_with_its_ends_and_length_and_gets_in_one_request(nginx, sample_tree):
    plom.pack(str(sample_tree), str(nginx.root / "a.plom"))
    archive = plom.Archive.from_url(nginx.url("a.plom"))
    opened = nginx.requests()
    # The header and the tail, and the length, which a suffix does not tell, all together.
    assert sorted(r[0] for r in opened) == ["GET", "GET", "HEAD"]
    assert all(status in (200, 206) for _, _, status, _ in opened)
    assert archive.get("a.txt") == SAMPLE_FILES["a.txt"]
    got = nginx.requests()[len(opened):]
    assert len(got) == 1 and got[0][2] == 206
    for path, content in SAMPLE_FILES.items():
        assert archive.get(path) == content
    with archive.open("text/long.txt") as stream:
        assert stream.read() == SAMPLE_FILES["text/long.txt"]


def test_an_archive_from_a_server_that_ignores_ranges_is_kept_whole_up_to_a_bound(nginx_with, sample_tree):
    server = nginx_with("max_ranges 0;")
    plom.pack(str(sample_tree), str(server.root / "a.plom"))
    archive = plom.Archive.from_url(server.url("a.plom"))
    opened = server.requests()
    assert {status for _, _, status, _ in opened} == {200}
    for path, content in SAMPLE_FILES.items():
        assert archive.get(path) == content
    # Read from what came whole, not fetched again.
    assert server.requests() == opened
    # Larger than an Archive keeps: refused, saying why (a sparse file, so
    # that nothing is written).
    with open(server.root / "large.plom", "wb") as f:
        f.truncate(40 << 20)
    with pytest.raises(RuntimeError, match="^Failed to read archive: Failed to fetch archive bytes: the server "
                                           "ignores byte ranges: it sent the whole archive, 41943040 bytes, more "
                                           "than the 33554432 that are kept in memory$"):
        plom.Archive.from_url(server.url("large.plom"))


def test_an_archive_on_s3_opens_with_its_ends_and_length_and_gets_in_one_request(s3, sample_archive):
    s3.upload(sample_archive, "a.plom")
    before = len(s3.requests())
    archive = plom.Archive.from_url(s3.url("a.plom"), **s3.storage_options)
    opened = s3.requests()[before:]
    assert sorted((method, status) for method, _, status in opened) == [("GET", 206), ("GET", 206), ("HEAD", 200)]
    assert archive.get("a.txt") == SAMPLE_FILES["a.txt"]
    assert [(method, status) for method, _, status in s3.requests()[before + len(opened):]] == [("GET", 206)]
    assert {path: archive.get(path) for path in SAMPLE_FILES} == SAMPLE_FILES


def test_iter_files_over_s3_fetches_the_blocks_of_all_its_runs_ahead_in_few_ranges(s3, tmp_path):
    # 900 files of random bytes, read in several runs of get_many, in about
    # four blocks: one range for them all rather than one at least per run.
    tree = tmp_path / "runs"
    rng = random.Random(3)
    files = {f"d{i % 3}/f{i:03}.bin": rng.randbytes(4000) for i in range(900)}
    for path, content in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(content)
    local = tmp_path / "runs.plom"
    plom.pack(str(tree), str(local))
    s3.upload(local, "runs.plom")
    archive = plom.Archive.from_url(s3.url("runs.plom"), **s3.storage_options)
    opened = len(s3.requests())
    assert dict(archive.iter_files()) == files
    assert [(method, status) for method, _, status in s3.requests()[opened:]] == [("GET", 206)]


@pytest.fixture
def many_blocks(tmp_path):
    """A tree whose archive has many blocks: small files that fill a dozen
    shared blocks of random bytes, and one large file streamed in its turn."""
    tree = tmp_path / "many"
    rng = random.Random(7)
    for i in range(80):
        (tree / f"d{i % 4}").mkdir(parents=True, exist_ok=True)
        (tree / f"d{i % 4}" / f"f{i:02}.bin").write_bytes(rng.randbytes(150_000))
    (tree / "large.bin").write_bytes(rng.randbytes(5 << 20))
    return tree


def tree_of(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_served_extraction_fetches_its_blocks_in_few_long_ranges(nginx, many_blocks, tmp_path, monkeypatch,
                                                                   threads):
    monkeypatch.setenv("PLOM_THREADS", threads)
    archive = nginx.root / "many.plom"
    plom.pack(str(many_blocks), str(archive))
    assert plom.info(str(archive))["blocks"] >= 12
    plom.Archive.from_url(nginx.url("many.plom")).extract(str(tmp_path / "out"))
    # The opening's three, and one for each 32 MiB at most.
    assert len(nginx.requests()) <= 3 + -(-archive.stat().st_size // (32 << 20))
    assert tree_of(tmp_path / "out") == tree_of(many_blocks)


def test_a_damaged_block_inside_a_range_fetched_ahead_fails_as_in_a_local_archive(nginx, many_blocks, tmp_path):
    local = tmp_path / "damaged.plom"
    plom.pack(str(many_blocks), str(local))
    data = bytearray(local.read_bytes())
    data[len(data) // 2] ^= 0xFF
    local.write_bytes(data)
    (nginx.root / "damaged.plom").write_bytes(data)
    failures = []
    for name, archive in [("local", plom.Archive(str(local))),
                          ("served", plom.Archive.from_url(nginx.url("damaged.plom")))]:
        with pytest.raises(RuntimeError) as failed:
            archive.extract(str(tmp_path / name))
        failures.append((str(failed.value), tree_of(tmp_path / name)))
    assert failures[0][0].startswith("Hash mismatch for ")
    assert failures[1] == failures[0]


def test_a_server_that_sends_less_than_a_range_asked_for_fails_saying_so(nginx, many_blocks, tmp_path):
    served = nginx.root / "many.plom"
    plom.pack(str(many_blocks), str(served))
    archive = plom.Archive.from_url(nginx.url("many.plom"))
    # Cut short once opened: the ranges asked for past its new end come short.
    with open(served, "r+b") as f:
        f.truncate(served.stat().st_size // 2)
    with pytest.raises(RuntimeError, match=r"^Block \d+ could not be read: Failed to fetch archive bytes: "
                                           r"\d+ bytes asked for at \d+, \d+ given$"):
        archive.extract(str(tmp_path / "out"))


def test_dask_workers_read_a_served_archive_through_a_pickled_archive_opened_once_each(nginx, sample_tree):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    plom.pack(str(sample_tree), str(nginx.root / "a.plom"))
    archive = plom.Archive.from_url(nginx.url("a.plom"))
    listed = [entry["path"] for entry in archive.list()]
    paths = [listed[i % len(listed)] for i in range(20)]  # 20 tasks, each handed the archive
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=2, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        futures = client.map(lambda path, a: (os.getpid(), path, sha256(a.get(path))), paths, a=archive,
                             pure=False)
        results = client.gather(futures)
    assert {path: digest for _, path, digest in results} == {path: sha256(c) for path, c in SAMPLE_FILES.items()}
    # Opening asks for the length (HEAD): the client once, and each worker process once.
    assert [r[0] for r in nginx.requests()].count("HEAD") == 1 + len({pid for pid, _, _ in results})


def test_the_command_reads_a_served_archive(nginx, sample_tree, tmp_path):
    from test_cli import plom_command

    local = str(nginx.root / "a.plom")
    plom.pack(str(sample_tree), local)
    url = nginx.url("a.plom")
    for command in (["list", "--json"], ["info", "--json"]):
        served, mapped = plom_command(*command, url), plom_command(*command, local)
        assert served.returncode == 0, served.stderr
        assert json.loads(served.stdout) == json.loads(mapped.stdout)
    assert plom_command("get", url, "docs/readme.txt").stdout == SAMPLE_FILES["docs/readme.txt"]
    assert plom_command("extract", url, str(tmp_path / "out")).returncode == 0
    for path, content in SAMPLE_FILES.items():
        assert (tmp_path / "out" / path).read_bytes() == content
    missing = plom_command("list", nginx.url("missing.plom"))
    assert missing.returncode == 1 and missing.stderr.startswith(b"plom: ")
