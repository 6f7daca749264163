"""plom.Writer: archives written member by member are those pack makes of a
tree holding the members (byte for byte where order and options match), the
output is replaced only on a normal close, and paths and file objects are
untrusted input."""

import _thread
import hashlib
import io
import itertools
import os
import random
import threading

import pytest

import plom
from test_threads import in_forked_child

KiB = 1024
MiB = 1024 * KiB
EPOCH = 1700000000


def prose(size, seed):
    """Compressible bytes of `size`, differing by seed."""
    words = [b"plom", b"block", b"chunk", b"manifest", b"digest", b"shard", b"sample"]
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def write_tree(root, members):
    for path, data in members.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    return root


def listing(archive):
    return sorted((f["path"], f["size"], f["sha256"]) for f in plom.list(str(archive)))


@pytest.fixture(autouse=True)
def source_date(monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", str(EPOCH))


SMALL_CASES = {
    "one file": ({"a.txt": b"abc"}, {}),
    "nested and empty": ({"e": b"", "d/x": b"x" * 100, "d/y/z": prose(64 * KiB, 1), "top": os.urandom(5000)}, {}),
    "several blocks": ({f"f{i:03d}": prose(60 * KiB - i, i) for i in range(40)}, {}),
    "several blocks at level 19": ({f"f{i:03d}": prose(50 * KiB, i) for i in range(90)}, {"level": 19}),
    "copies with dedup": ({f"c{i:02d}": prose(30 * KiB, i % 3) for i in range(50)}, {"dedup": True}),
}


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("route", ["add", "add_file", "add_fileobj"])
@pytest.mark.parametrize("members, options", SMALL_CASES.values(), ids=SMALL_CASES.keys())
def test_small_members_in_path_order_make_the_bytes_of_a_sorted_pack(tmp_path, monkeypatch, members, options,
                                                                     route, threads):
    monkeypatch.setenv("PLOM_THREADS", threads)
    tree = write_tree(tmp_path / "tree", members)
    plom.pack(str(tree), str(tmp_path / "packed.plom"), sort=True, metadata=False, **options)
    with plom.Writer(str(tmp_path / "written.plom"), **options) as writer:
        add_each(writer, tree, {path: members[path] for path in sorted(members)}, route)
    assert (tmp_path / "written.plom").read_bytes() == (tmp_path / "packed.plom").read_bytes()


def mixed_members():
    big = os.urandom(2 * MiB + 17)
    return {
        "small/a": b"a" * 100,
        "big/random.bin": big,
        "small/b": prose(10 * KiB, 2),
        "big/exact": prose(3 * MiB, 3),  # a whole number of chunks
        "big/copy.bin": big,
        "big/photo.jpg": os.urandom(MiB + 5),  # stored, not compressed
        "small/empty": b"",
        "big/just-over": prose(64 * KiB + 1, 4),
        "small/c": prose(64 * KiB, 5),
        "big/last": prose(MiB, 6),
        # Close the shared block that holds small/a and small/b, after the
        # blocks of the large members: with dedup, their copies point back at it.
        **{f"small/fill-{i}": prose(60 * KiB, 100 + i) for i in range(20)},
        "small/a-copy": b"a" * 100,
        "small/b-copy": prose(10 * KiB, 2),
    }


def add_each(writer, tree, members, route):
    for path, data in members.items():
        if route == "add":
            writer.add(path, data)
        elif route == "add_file":
            writer.add_file(path, tree / path)
        else:
            writer.add_fileobj(path, io.BytesIO(data))


ROUTES = ["add", "add_file", "add_fileobj"]
MIXED_OPTIONS = {"default": {}, "dedup": {"dedup": True}, "level 9": {"level": 9},
                 "level 9 dedup": {"level": 9, "dedup": True}, "metadata": {"metadata": True}}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("options", MIXED_OPTIONS.values(), ids=MIXED_OPTIONS.keys())
def test_mixed_members_read_back_as_pack_of_their_tree(tmp_path, route, options):
    members = mixed_members()
    tree = write_tree(tmp_path / "tree", members)
    plom.pack(str(tree), str(tmp_path / "packed.plom"), **{"metadata": False, **options})
    written = tmp_path / "written.plom"
    with plom.Writer(str(written), **options) as writer:
        add_each(writer, tree, members, route)
    assert listing(written) == listing(tmp_path / "packed.plom")
    with plom.Archive(str(written)) as archive:
        for path, data in members.items():
            assert archive.get(path) == data
    plom.extract(str(written), str(tmp_path / "out"))
    for path, data in members.items():
        assert (tmp_path / "out" / path).read_bytes() == data
    if options.get("metadata"):
        for path in members:
            info = plom.getinfo(str(written), path)
            if route == "add_file":
                status = os.stat(tree / path)
                assert (info.mode, info.mtime_ns) == (status.st_mode & 0o7777, status.st_mtime_ns)
            else:
                assert (info.mode, info.mtime_ns) == (0o644, EPOCH * 10**9)


@pytest.mark.parametrize("options", MIXED_OPTIONS.values(), ids=MIXED_OPTIONS.keys())
def test_the_bytes_are_the_same_on_one_thread_and_eight(tmp_path, monkeypatch, options):
    members = mixed_members()
    tree = write_tree(tmp_path / "tree", members)
    outputs = []
    for threads in ["1", "8"]:
        monkeypatch.setenv("PLOM_THREADS", threads)
        output = tmp_path / f"{threads}.plom"
        with plom.Writer(str(output), **options) as writer:
            for route in ROUTES:
                add_each(writer, tree, {f"{route}/{p}": d for p, d in members.items()} if route != "add_file"
                         else {p: d for p, d in members.items()}, route)
        outputs.append(output.read_bytes())
    assert outputs[0] == outputs[1]


class Interrupting(io.RawIOBase):
    """Gives `before` bytes, then raises `error` from read."""

    def __init__(self, before, error):
        self.left, self.error = before, error

    def readable(self):
        return True

    def read(self, size=-1):
        if self.left == 0:
            raise self.error
        given = min(size, self.left)
        self.left -= given
        return b"z" * given


FAILURES = {
    "an exception in the block": (ValueError, lambda writer: (_ for _ in ()).throw(ValueError("in the block"))),
    "KeyboardInterrupt mid-member": (KeyboardInterrupt,
                                     lambda writer: writer.add_fileobj("big", Interrupting(3 * MiB, KeyboardInterrupt()))),
    "a file object that fails": (OSError, lambda writer: writer.add_fileobj("big", Interrupting(MiB, OSError("gone")))),
}


@pytest.mark.parametrize("expected, fail", FAILURES.values(), ids=FAILURES.keys())
def test_a_failed_block_leaves_the_old_output_and_no_partial_file(tmp_path, expected, fail):
    output = tmp_path / "out.plom"
    output.write_bytes(b"the old archive")
    with pytest.raises(expected):
        with plom.Writer(str(output)) as writer:
            writer.add("a", prose(2 * MiB, 1))
            writer.add("b", b"b")
            fail(writer)
    assert output.read_bytes() == b"the old archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.plom"]


def test_ctrl_c_while_the_writer_works_leaves_the_old_output(tmp_path):
    output = tmp_path / "out.plom"
    output.write_bytes(b"the old archive")
    data = prose(4 * MiB, 1)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        with plom.Writer(str(output)) as writer:
            timer.start()
            for i in itertools.count():  # until Ctrl-C
                writer.add(f"member-{i}", data)
    timer.join()
    assert output.read_bytes() == b"the old archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.plom"]


def test_a_writer_dropped_unclosed_leaves_the_old_output(tmp_path):
    output = tmp_path / "out.plom"
    output.write_bytes(b"the old archive")
    writer = plom.Writer(str(output))
    writer.add("a", b"a")
    del writer
    assert output.read_bytes() == b"the old archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.plom"]


def test_a_closed_writer_refuses_more(tmp_path):
    writer = plom.Writer(str(tmp_path / "out.plom"))
    writer.add("a", b"a")
    writer.close()
    writer.close()  # once closed, it stays so
    for call in (lambda: writer.add("b", b"b"), lambda: writer.add_fileobj("b", io.BytesIO(b"b")),
                 lambda: writer.add_file("b", tmp_path / "out.plom")):
        with pytest.raises(RuntimeError, match="^Writer is closed$"):
            call()
    assert plom.get(str(tmp_path / "out.plom"), "a") == b"a"


BAD_PATHS = {
    "": "it is empty",
    "/etc/passwd": "it starts with a separator",
    "\\x": "it starts with a separator",
    "C:x": "it starts with a drive",
    "a/../b": "it has a '..' component",
    "..": "it has a '..' component",
    "a\\..\\b": "it has a '..' component",
    "a/./b": "it has a '.' component",
    "a//b": "it has an empty component",
    "a/": "it has an empty component",
    "a\0b": "it holds a NUL byte",
}


@pytest.mark.parametrize("route", ROUTES)
def test_bad_and_repeated_paths_are_refused_and_the_writer_goes_on(tmp_path, route):
    source = tmp_path / "source"
    source.write_bytes(b"content")
    output = tmp_path / "out.plom"
    with plom.Writer(str(output)) as writer:
        add = {"add": lambda path: writer.add(path, b"content"),
               "add_file": lambda path: writer.add_file(path, source),
               "add_fileobj": lambda path: writer.add_fileobj(path, io.BytesIO(b"content"))}[route]
        for path, reason in BAD_PATHS.items():
            with pytest.raises(RuntimeError) as refused:
                add(path)
            assert str(refused.value) == f"Invalid archive path {path}: {reason}"
        add("kept")
        with pytest.raises(RuntimeError, match="^Two members map to archive path kept$"):
            add("kept")
    assert listing(output) == [("kept", 7, hashlib.sha256(b"content").hexdigest())]


def test_a_path_that_is_not_utf8_is_refused(tmp_path):
    with plom.Writer(str(tmp_path / "out.plom")) as writer:
        with pytest.raises(UnicodeEncodeError):
            writer.add("bad\udcff", b"")


class Hostile(io.RawIOBase):
    def __init__(self, answer):
        self.answer = answer

    def readable(self):
        return True

    def read(self, size=-1):
        return self.answer(self, size)


def reenter(writer):
    return lambda fileobj, size: writer.add("inner", b"inner")


HOSTILE = {
    "raises": (lambda w: lambda f, size: 1 / 0, ZeroDivisionError, "division by zero"),
    "returns str": (lambda w: lambda f, size: "text", TypeError, "^fileobj.read\\(\\) returned 'str', not a bytes-like object$"),
    "returns None": (lambda w: lambda f, size: None, TypeError, "returned 'NoneType'"),
    "returns too much": (lambda w: lambda f, size: b"x" * (size + 1), ValueError,
                         f"^fileobj.read\\({MiB}\\) returned {MiB + 1} bytes, more than asked$"),
    "calls the writer back": (reenter, RuntimeError, "^Writer is busy: it was called during another of its calls$"),
    "closes the writer": (lambda w: lambda f, size: w.close(), RuntimeError, "^Writer is busy"),
}


@pytest.mark.parametrize("answer, error, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_file_object_fails_the_writer_and_replaces_nothing(tmp_path, answer, error, message):
    output = tmp_path / "out.plom"
    output.write_bytes(b"the old archive")
    writer = plom.Writer(str(output))
    writer.add("first", b"first")
    with pytest.raises(error, match=message):
        writer.add_fileobj("member", Hostile(answer(writer)))
    with pytest.raises(RuntimeError, match="^The writer stopped at an earlier failure$"):
        writer.add("later", b"later")
    with pytest.raises(RuntimeError, match="^The writer stopped at an earlier failure$"):
        writer.close()
    assert output.read_bytes() == b"the old archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.plom"]


def test_wrong_arguments_are_type_errors(tmp_path):
    with plom.Writer(str(tmp_path / "out.plom")) as writer:
        with pytest.raises(TypeError):
            writer.add("a", "text")
        with pytest.raises(TypeError, match="^argument 'fileobj': 'int' object has no read\\(\\)$"):
            writer.add_fileobj("a", 3)
        with pytest.raises(TypeError):
            writer.add_file("a", 3)
    with pytest.raises(ValueError):
        plom.Writer(str(tmp_path / "x.plom"), level=20)
    with pytest.raises(RuntimeError, match="^creating "):
        plom.Writer(str(tmp_path / "missing" / "x.plom"))


def test_a_writer_to_a_url_uploads_on_close_and_nothing_after_a_failure():
    fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (plom-archive[remote])")
    memory = fsspec.filesystem("memory")
    members = mixed_members()
    with plom.Writer("memory://shards/0.plom") as writer:
        for path, data in members.items():
            writer.add(path, data)
        assert not memory.exists("/shards/0.plom")
    with plom.Archive.from_url("memory://shards/0.plom") as archive:
        assert {path: archive.get(path) for path in members} == members
    with pytest.raises(ValueError):
        with plom.Writer("memory://shards/1.plom") as writer:
            writer.add("a", b"a")
            raise ValueError
    assert not memory.exists("/shards/1.plom")


def write_shard(samples, index, output):
    import plom

    with plom.Writer(output.format(index=index)) as writer:
        for key, data in samples:
            writer.add(f"{key}.bin", data)
    return index


@pytest.mark.parametrize("scheme", ["", "file://"])
def test_dask_workers_write_one_shard_per_partition(tmp_path, scheme):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    dask = pytest.importorskip("dask")
    bag = pytest.importorskip("dask.bag")
    samples = [(f"sample-{i:04d}", prose(1000 + 97 * i, i)) for i in range(400)]
    partitions = bag.from_sequence(samples, npartitions=4)
    output = scheme + str(tmp_path / "shard-{index:02d}.plom")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=2, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        written = dask.compute(*[dask.delayed(write_shard)(part, i, output)
                                 for i, part in enumerate(partitions.to_delayed())])
    assert list(written) == [0, 1, 2, 3]
    read = {}
    for index in written:
        with plom.Archive(str(tmp_path / f"shard-{index:02d}.plom")) as archive:
            read.update(archive.iter_files())
    assert read == {f"{key}.bin": data for key, data in samples}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_is_refused_the_parents_writer_and_leaves_it_whole(tmp_path):
    output = tmp_path / "out.plom"
    writer = plom.Writer(str(output))
    writer.add("a", b"a" * 100_000)  # a large member: the workers have been at work
    outcome = in_forked_child(lambda: writer.add("b", b"b"))
    assert outcome == "RuntimeError: Writer belongs to the process that made it: a forked child makes its own"
    writer.add("b", b"b")
    writer.close()
    assert [plom.get(str(output), path) for path in ("a", "b")] == [b"a" * 100_000, b"b"]
