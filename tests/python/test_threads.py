"""Calls on several threads: the thread count from PLOM_THREADS, the
interpreter lock let go during native work, and one Archive shared between
Python threads."""

import concurrent.futures
import contextlib
import sys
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
