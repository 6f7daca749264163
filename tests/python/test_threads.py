"""Calls on several threads: the thread count from PLOM_THREADS, the
interpreter lock let go during native work, one Archive shared between
Python threads, and the one pool of workers that every call shares: its
size, after fork(), and when no thread can be started."""

import concurrent.futures
import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import plom
from conftest import SAMPLE_FILES

BAD_THREAD_COUNTS = ["", "0", "-2", "+4", " 4", "4 ", "abc", "1.5", "0x10", "1025",
                     "99999999999999999999"]


@pytest.mark.parametrize("value", BAD_THREAD_COUNTS)
def test_invalid_thread_count_is_refused_before_any_work(value, sample_tree, sample_archive,
                                                         tmp_path, monkeypatch):
    monkeypatch.setenv("PLOM_THREADS", value)
    archive = plom.Archive(sample_archive)
    calls = [
        lambda: plom.pack(str(sample_tree), str(tmp_path / "new.plom")),
        lambda: plom.get("missing.plom", "a.txt"),
        lambda: plom.extract(sample_archive, str(tmp_path / "out")),
        lambda: archive.get("a.txt"),
        lambda: archive.extract(str(tmp_path / "out")),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as failure:
            call()
        assert str(failure.value) == (
            f"PLOM_THREADS must be a positive integer of at most 1024, got '{value}'")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sample.plom", "tree"]


def test_results_do_not_depend_on_the_thread_count(sample_tree, tmp_path, monkeypatch):
    counts = ["1", "3", "64", "1024"]
    for packed_with in counts:
        monkeypatch.setenv("PLOM_THREADS", packed_with)
        archive = str(tmp_path / f"packed{packed_with}.plom")
        plom.pack(str(sample_tree), archive)
        for read_with in counts:
            monkeypatch.setenv("PLOM_THREADS", read_with)
            output = tmp_path / f"out{packed_with}-{read_with}"
            plom.extract(archive, str(output))
            assert {path: plom.get(archive, path) for path in SAMPLE_FILES} == SAMPLE_FILES
            assert {path: (output / path).read_bytes() for path in SAMPLE_FILES} == SAMPLE_FILES
            assert sorted(entry["path"] for entry in plom.list(archive)) == sorted(SAMPLE_FILES)


def test_concurrent_reads_of_one_archive(sample_archive):
    paths = sorted(SAMPLE_FILES)
    listing = plom.list(sample_archive)

    def read(turn):
        if turn % 10 == 0:
            return "list", archive.list()
        path = paths[turn % len(paths)]
        return path, archive.get(path)

    with plom.Archive(sample_archive) as archive:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(read, range(200)))
    for key, value in results:
        assert value == (listing if key == "list" else SAMPLE_FILES[key])


@contextlib.contextmanager
def switches_only_when_the_lock_is_let_go():
    """With a switch interval this long, another Python thread runs only
    while the thread that holds the interpreter lock lets it go."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("call", [
    lambda long_file, many_files, tmp_path: plom.get(str(long_file.archive), "big.txt"),
    lambda long_file, many_files, tmp_path: plom.Archive(str(long_file.archive)).get("big.txt"),
    lambda long_file, many_files, tmp_path: plom.extract(str(many_files.archive),
                                                         str(tmp_path / "out")),
    lambda long_file, many_files, tmp_path: plom.pack(str(many_files.tree),
                                                      str(tmp_path / "new.plom")),
], ids=["get", "Archive.get", "extract", "pack"])
def test_other_threads_run_during_a_long_call(long_file, many_files, tmp_path, call):
    ticks = 0
    done = False

    def tick():
        nonlocal ticks
        while not done:
            ticks += 1
            time.sleep(0.001)  # lets the lock go, then waits to take it back

    ticker = threading.Thread(target=tick)
    with switches_only_when_the_lock_is_let_go():
        ticker.start()
        before = ticks
        call(long_file, many_files, tmp_path)
        during = ticks - before
        done = True
        ticker.join()
    assert during > 0


def test_closing_from_another_thread_during_a_read_is_refused(long_file):
    archive = plom.Archive(str(long_file.archive))
    reading = False
    outcomes = []

    def close_once_reading():
        while not reading:
            time.sleep(0.001)
        try:
            archive.__exit__()
            outcomes.append("closed")
        except RuntimeError as error:
            outcomes.append(str(error))

    closer = threading.Thread(target=close_once_reading)
    with switches_only_when_the_lock_is_let_go():
        closer.start()
        # The closer sees this only once get() lets the lock go, and then
        # tries to close while the read is running.
        reading = True
        content = archive.get("big.txt")
        closer.join()
    assert outcomes == ["Already borrowed"]
    assert content == (long_file.tree / "big.txt").read_bytes()
    assert archive.__exit__() is False
    assert repr(archive).endswith("closed)")


def small_and_large_tree(root):
    """Small files sharing a block, and a file of several chunks."""
    files = {f"small/{i}.txt": f"small file {i}\n".encode() * 50 for i in range(20)}
    files["large.bin"] = b"".join(i.to_bytes(4, "little") for i in range(800_000))  # 3.2 MB
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return files


def test_concurrent_calls_share_one_pool_of_threads(tmp_path):
    # In a fresh interpreter, so that the pool is that of these calls alone.
    small_and_large_tree(tmp_path / "tree")
    archive = tmp_path / "a.plom"
    plom.pack(str(tmp_path / "tree"), str(archive))
    script = textwrap.dedent(f"""
        import os, threading, time, plom
        archive = plom.Archive({str(archive)!r})
        start = threading.Barrier(33)
        def read():
            start.wait()
            for _ in range(5):
                assert archive.get("large.bin") == expected
        expected = open({str(tmp_path / "tree" / "large.bin")!r}, "rb").read()
        readers = [threading.Thread(target=read) for _ in range(32)]
        for reader in readers:
            reader.start()
        start.wait()
        most = 0
        while any(reader.is_alive() for reader in readers):
            most = max(most, len(os.listdir("/proc/self/task")))
            time.sleep(0.001)
        print(most)
    """)
    module_dir = os.path.dirname(plom.__file__)
    env = dict(os.environ, PLOM_THREADS="8",
               PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                           text=True, timeout=300, check=True)
    # The interpreter's 33 threads and one pool of at most 7 workers (each
    # caller is the eighth thread of its call), where each call used to
    # start workers of its own.
    assert int(child.stdout) <= 33 + 7 + 2


def in_forked_child(work, seconds=60):
    """Runs work() in a child made by os.fork() and returns what it
    returned, or the text of what it raised. A child that hangs is killed
    after `seconds`."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(reader)
            signal.alarm(seconds)
            try:
                outcome = repr(work())
            except BaseException as error:
                outcome = f"{type(error).__name__}: {error}"
            os.write(writer, outcome.encode())
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        outcome = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"child ended with {status}"
    return outcome


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_children_have_the_archive_and_a_pool_of_their_own(tmp_path, monkeypatch):
    """A child forked while other threads read an Archive (holding its block
    cache and the pool's workers) reads that Archive, packs and gets."""
    monkeypatch.setenv("PLOM_THREADS", "4")
    files = small_and_large_tree(tmp_path / "tree")
    archive_path = str(tmp_path / "a.plom")
    plom.pack(str(tmp_path / "tree"), archive_path)
    archive = plom.Archive(archive_path)
    stop = False

    def keep_reading():
        while not stop:
            for path in files:
                archive.get(path)

    readers = [threading.Thread(target=keep_reading) for _ in range(3)]
    for reader in readers:
        reader.start()

    def in_child(turn):
        read = {path: archive.get(path) for path in files}
        archive.extract(str(tmp_path / f"out{turn}"))
        plom.pack(str(tmp_path / "tree"), str(tmp_path / f"packed{turn}.plom"))
        got = plom.get(str(tmp_path / f"packed{turn}.plom"), "large.bin")
        archive.__exit__()
        return read == files and got == files["large.bin"]

    try:
        outcomes = [in_forked_child(lambda: in_child(turn)) for turn in range(4)]
    finally:
        stop = True
        for reader in readers:
            reader.join()
    assert outcomes == ["True"] * 4
    for turn in range(4):
        assert (tmp_path / f"out{turn}" / "large.bin").read_bytes() == files["large.bin"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="needs root to become an unprivileged user under a process limit")
def test_calls_complete_when_no_thread_can_be_started(monkeypatch):
    """As an unprivileged user whose process limit is reached (as under a
    container's pids limit), no worker starts: every call runs on its own
    thread, and none aborts."""
    import resource

    monkeypatch.setenv("PLOM_THREADS", "4")
    work = tempfile.mkdtemp(prefix="plom-nproc-")
    try:
        os.chmod(work, 0o777)
        root = os.path.join(work, "tree")
        files = small_and_large_tree(pathlib.Path(root))
        archive_path = os.path.join(work, "a.plom")
        plom.pack(root, archive_path)

        def as_nobody_without_threads():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
            packed = os.path.join(work, "packed.plom")
            plom.pack(root, packed)
            got = plom.get(packed, "large.bin")
            plom.extract(archive_path, os.path.join(work, "out"))
            with plom.Archive(packed) as archive:
                read = {path: archive.get(path) for path in files}
            return (got == files["large.bin"] and read == files,
                    len(os.listdir("/proc/self/task")))

        assert in_forked_child(as_nobody_without_threads) == "(True, 1)"
        assert open(os.path.join(work, "out", "large.bin"), "rb").read() == files["large.bin"]
    finally:
        shutil.rmtree(work)
