"""Stopping a long call: Ctrl-C (SIGINT) during pack, get and extract, and
the progress callable of the private hooks that the plom command uses.

The long calls read archives damaged in their last block, so a call that
runs to the end fails there: an exception of another kind than the one the
stop raises shows that the call was not stopped on the way."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import plom

CHILD = textwrap.dedent("""
    import io, os, signal, sys, threading, time
    import plom
    {setup}
    # Python leaves SIGINT ignored when it starts ignored, as it does in a
    # job started in the background of a shell: Ctrl-C is made to raise here.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # The signal comes from a thread of the child's own, a moment after the
    # call has begun; the call lets the interpreter lock go, so the thread
    # runs meanwhile. How long the call took to give way goes to stderr.
    signalled = []
    def send_sigint():
        signalled.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer({delay}, send_sigint).start()
    try:
        {call}
    except KeyboardInterrupt as interrupt:
        print("%.3f" % (time.monotonic() - signalled[0]), file=sys.stderr)
        print("KeyboardInterrupt", "alone" if interrupt.__context__ is None else "late")
    except BaseException as error:
        print(type(error).__name__, error)
    else:
        print("finished")
""")


def interrupted_child_timed(call, threads, delay=0.05, setup=""):
    """Runs `call` in a fresh interpreter on `threads` threads, after the
    statements `setup`, which gets SIGINT `delay` seconds into the call, and
    returns what the child printed about the outcome, and the seconds from
    the signal to KeyboardInterrupt (None without one)."""
    module_dir = os.path.dirname(plom.__file__)
    env = dict(os.environ, PLOM_THREADS=threads,
               PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    child = subprocess.run([sys.executable, "-c", CHILD.format(call=call, delay=delay, setup=setup)], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    seconds = child.stderr.strip().splitlines()[-1:] if child.stdout.startswith("KeyboardInterrupt") else []
    return child.stdout.strip(), float(seconds[0]) if seconds else None


def interrupted_child(call, threads, setup=""):
    return interrupted_child_timed(call, threads, setup=setup)[0]


# One thread makes each call last longest; with several, the calling thread
# waits on the workers and runs tasks of its own.
THREAD_COUNTS = pytest.mark.parametrize("threads", ["1", "4"])


@THREAD_COUNTS
def test_sigint_stops_get(long_file, threads):
    outcome = interrupted_child(f"plom.get({str(long_file.damaged)!r}, 'big.txt')", threads)
    assert outcome == "KeyboardInterrupt alone"


@THREAD_COUNTS
def test_sigint_stops_extract_leaving_whole_files(many_files, tmp_path, threads):
    output = tmp_path / "out"
    outcome = interrupted_child(f"plom.extract({str(many_files.damaged)!r}, {str(output)!r})",
                                threads)
    assert outcome == "KeyboardInterrupt alone"
    written = [path for path in output.rglob("*") if path.is_file()]
    for path in written:
        assert path.read_bytes() == (many_files.tree / path.relative_to(output)).read_bytes()


@THREAD_COUNTS
def test_sigint_stops_extract_within_one_huge_file(huge_file, tmp_path, threads):
    output = tmp_path / "out"
    outcome, seconds = interrupted_child_timed(
        f"plom.extract({str(huge_file.damaged)!r}, {str(output)!r})", threads, delay=0.3)
    assert outcome == "KeyboardInterrupt alone"
    # Within about a second, not once the file is done: a generous bound.
    assert seconds < 3
    # Nothing of the file, not even under a partial name.
    assert not output.exists() or list(output.iterdir()) == []


@THREAD_COUNTS
def test_sigint_stops_pack_leaving_the_old_output(many_files, tmp_path, threads):
    output = tmp_path / "old.plom"
    output.write_bytes(b"the archive that was there before")
    outcome = interrupted_child(f"plom.pack({str(many_files.tree)!r}, {str(output)!r})", threads)
    assert outcome == "KeyboardInterrupt alone"
    assert output.read_bytes() == b"the archive that was there before"
    assert [path.name for path in tmp_path.iterdir()] == ["old.plom"]


# A file object that takes its time over each read, as a network file does.
SLOW_FILE = """
class SlowFile(io.BytesIO):
    def readinto(self, buffer):
        time.sleep(0.05)
        return super().readinto(buffer)
"""


@THREAD_COUNTS
@pytest.mark.parametrize("call", ["plom.Archive.from_file(SlowFile(data))",
                                  "archive.get('big.txt')"], ids=["opening", "get"])
def test_sigint_stops_a_call_waiting_on_a_file_object(long_file, threads, call):
    setup = SLOW_FILE + f"data = open({str(long_file.damaged)!r}, 'rb').read()\n"
    if call.startswith("archive."):
        setup += "archive = plom.Archive.from_file(SlowFile(data))\n"
    outcome = interrupted_child(call, threads, setup=setup)
    assert outcome == "KeyboardInterrupt alone"


@THREAD_COUNTS
def test_sigint_stops_from_url_waiting_on_a_slow_server(nginx_with, sample_tree, threads):
    server = nginx_with("limit_rate 100;")
    plom.pack(str(sample_tree), str(server.root / "a.plom"))
    # The signal comes once fsspec is imported and the request sent.
    outcome, _ = interrupted_child_timed(f"plom.Archive.from_url({server.url('a.plom')!r})", threads, delay=1,
                                         setup="import fsspec.implementations.http\n")
    assert outcome == "KeyboardInterrupt alone"


class Recorder:
    """A progress callable that keeps every report, and checks that it runs
    on the thread that made the call."""

    def __init__(self):
        self.thread = threading.get_ident()
        self.reports = []

    def __call__(self, files_done, files_total, bytes_done, bytes_total):
        assert threading.get_ident() == self.thread
        self.reports.append((files_done, files_total, bytes_done, bytes_total))


@pytest.mark.parametrize("run", [
    lambda work, tmp_path, progress: plom._pack_with_progress(
        str(work.tree), str(tmp_path / "new.plom"), progress),
    lambda work, tmp_path, progress: plom._extract_with_progress(
        str(work.archive), str(tmp_path / "out"), progress=progress),
], ids=["pack", "extract"])
def test_progress_climbs_to_the_totals(many_files, tmp_path, run):
    recorder = Recorder()
    assert run(many_files, tmp_path, recorder) is None
    reports = recorder.reports
    assert reports[-1] == (many_files.file_count, many_files.file_count,
                           many_files.total_size, many_files.total_size)
    for files_done, files_total, bytes_done, bytes_total in reports:
        assert files_done <= files_total and bytes_done <= bytes_total
    for earlier, later in zip(reports, reports[1:]):
        assert earlier[0] <= later[0] and earlier[2] <= later[2]


def test_progress_hooks_do_what_pack_and_extract_do(sample_tree, tmp_path):
    plom._pack_with_progress(str(sample_tree), str(tmp_path / "hooked.plom"), Recorder())
    plom.pack(str(sample_tree), str(tmp_path / "plain.plom"))
    assert plom.list(str(tmp_path / "hooked.plom")) == plom.list(str(tmp_path / "plain.plom"))
    plom._extract_with_progress(str(tmp_path / "hooked.plom"), str(tmp_path / "out"), Recorder())
    for path in sample_tree.rglob("*"):
        if path.is_file():
            assert (tmp_path / "out" / path.relative_to(sample_tree)).read_bytes() == \
                path.read_bytes()
    with pytest.raises(RuntimeError) as failure:
        plom._extract_with_progress("missing.plom", str(tmp_path / "out"), Recorder())
    assert str(failure.value).startswith("Cannot open archive: missing.plom: ")


class Refusal(Exception):
    pass


def refuse(*counts):
    raise Refusal(counts)


def test_raising_callback_stops_extract(many_files, tmp_path):
    with pytest.raises(Refusal):
        plom._extract_with_progress(str(many_files.damaged), str(tmp_path / "out"), refuse)


def test_raising_callback_stops_pack(many_files, tmp_path):
    with pytest.raises(Refusal):
        plom._pack_with_progress(str(many_files.tree), str(tmp_path / "new.plom"), refuse)
    assert list(tmp_path.iterdir()) == []
