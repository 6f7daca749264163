"""The plom command, run as a user would: in a child process, on a terminal or not."""

import datetime
import fcntl
import importlib.metadata
import json
import os
import pathlib
import pty
import re
import shutil
import subprocess
import struct
import sys
import sysconfig
import termios

import pytest

import plom
import plom_cli
import test_verify
from conftest import SAMPLE_FILES
from test_written_layout import manifest_of

COMMAND = [sys.executable, "-m", "plom_cli"]
# The child finds plom and plom_cli where this process found them (build tree or install).
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "PYTHONUTF8": "1"}


def plom_command(*args, **kwargs):
    kwargs.setdefault("env", ENV)
    return subprocess.run([*COMMAND, *args], capture_output=True, stdin=subprocess.DEVNULL, **kwargs)


def on_terminal(*args, stream="stderr", env=ENV, columns=None):
    """Runs the command with standard error (or `stream`) on a pseudo-terminal
    (`columns` wide, where given) and the other output discarded; returns the exit
    status and what the terminal received."""
    controller, terminal = pty.openpty()
    if columns is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    outputs = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: terminal}
    process = subprocess.Popen([*COMMAND, *args], stdin=subprocess.DEVNULL, env=env, **outputs)
    os.close(terminal)
    shown = bytearray()
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # EIO: the child closed its end
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return process.wait(), shown.decode()


def tree_files(root):
    return {os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/"):
            open(os.path.join(directory, name), "rb").read()
            for directory, _, names in os.walk(root) for name in names}


def test_round_trip_through_every_command(sample_tree, tmp_path):
    archive = str(tmp_path / "out.plom")
    packed = plom_command("pack", str(sample_tree), archive)
    assert (packed.returncode, packed.stdout, packed.stderr) == (0, b"", b"")  # quiet off a terminal

    entries = plom.list(archive)
    listed = plom_command("list", archive)
    assert listed.returncode == 0
    rows = [line.split(maxsplit=1) for line in listed.stdout.decode().splitlines()]
    assert rows == [[str(entry["size"]), entry["path"]] for entry in entries]
    assert json.loads(plom_command("list", "--json", archive).stdout) == entries

    got = plom_command("get", archive, "text/long.txt")
    assert (got.returncode, got.stdout) == (0, SAMPLE_FILES["text/long.txt"])
    written = tmp_path / "noise.bin"
    got = plom_command("get", archive, "docs/deep/noise.bin", "-o", str(written))
    assert (got.returncode, got.stdout) == (0, b"")
    assert written.read_bytes() == SAMPLE_FILES["docs/deep/noise.bin"]

    output = tmp_path / "restored"
    extracted = plom_command("extract", archive, str(output))
    assert (extracted.returncode, extracted.stdout, extracted.stderr) == (0, b"", b"")
    assert tree_files(output) == SAMPLE_FILES

    metadata = plom.info(archive)
    shown = dict(line.split(":", 1) for line in plom_command("info", archive).stdout.decode().splitlines())
    assert {key: value.strip() for key, value in shown.items()} == {k: str(v) for k, v in metadata.items()}
    assert json.loads(plom_command("info", "--json", archive).stdout) == metadata


FAILURES = [
    # arguments ({archive}: a good archive, {missing}: a path that does not exist), exit status, stderr start
    (["list", "{missing}"], 1, "plom: Cannot open archive: {missing}: "),
    (["info", "{missing}"], 1, "plom: Cannot open archive: {missing}: "),
    (["extract", "{missing}", "{missing}"], 1, "plom: Cannot open archive: {missing}: "),
    (["get", "{archive}", "no/such/file"], 1, "plom: "),
    (["pack", "{missing}", "{missing}.plom"], 1, "plom: "),
    (["get", "{archive}", "a.txt", "-o", "{missing}/a.txt"], 1, "plom: {missing}/a.txt: No such file or directory"),
    (["get", "{archive}", "a.txt", "no/such/file"], 1, "plom: File not found in archive: no/such/file"),
    (["list", "{archive}", "a.txt", "no/such/file"], 1, "plom: File not found in archive: no/such/file"),
    (["list", "{archive}", "doc"], 1, "plom: File not found in archive: doc"),
    (["list", "{archive}", "a.txt", "*.md"], 1, "plom: File not found in archive: *.md"),
    (["list", "-l", "{archive}", "no/such/file"], 1, "plom: Entry not found in archive: no/such/file"),
    (["verify", "{missing}"], 1, "plom: Cannot open archive: {missing}: "),
    ([], 2, "usage: plom"),
    (["unpack", "{archive}"], 2, "usage: plom"),
    (["get", "{archive}"], 2, "usage: plom get"),
    (["list", "--bogus", "{archive}"], 2, "usage: plom"),
    (["pack", "--level", "30", "{missing}", "{missing}.plom"], 1,
     "plom: pack() argument 'level' must be between 1 and 19, got 30"),
    (["pack", "--level", "0", "{missing}", "{missing}.plom"], 1,
     "plom: pack() argument 'level' must be between 1 and 19, got 0"),
    (["pack", "--level", "high", "{missing}", "{missing}.plom"], 2, "usage: plom pack"),
]


@pytest.mark.parametrize("arguments, status, message", FAILURES)
def test_failures_are_one_line_with_status_1_and_usage_errors_status_2(sample_archive, tmp_path,
                                                                        arguments, status, message):
    places = {"archive": sample_archive, "missing": str(tmp_path / "missing")}
    result = plom_command(*(argument.format(**places) for argument in arguments))
    stderr = result.stderr.decode()
    assert result.returncode == status, stderr
    assert stderr.startswith(message.format(**places)), stderr
    assert "Traceback" not in stderr and result.stdout == b""
    if status == 1:
        assert stderr.count("\n") == 1 and stderr.endswith("\n")


def test_pack_options_reach_pack(sample_tree, tmp_path):
    archive = str(tmp_path / "out.plom")
    packed = plom_command("pack", "--level", "19", "--dedup", "--sort", "--exclude", "*.bin",
                          "--exclude", "docs/", str(sample_tree), archive)
    assert (packed.returncode, packed.stderr) == (0, b"")
    paths = [entry["path"] for entry in plom.list(archive)]
    kept = [path for path in SAMPLE_FILES if not path.startswith("docs/") and path.endswith(".txt")]
    small = sorted(path for path in kept if len(SAMPLE_FILES[path]) <= 65536)
    assert paths == small + sorted(set(kept) - set(small))


def test_pack_random_access_writes_what_the_module_writes(sample_tree, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    archive = tmp_path / "cli.plom"
    packed = plom_command("pack", "--random-access", str(sample_tree), str(archive),
                          env={**ENV, "SOURCE_DATE_EPOCH": "1700000000"})
    assert (packed.returncode, packed.stderr) == (0, b"")
    plom.pack(str(sample_tree), str(tmp_path / "module.plom"), metadata=True, random_access=True)
    plom.pack(str(sample_tree), str(tmp_path / "default.plom"), metadata=True)
    assert archive.read_bytes() == (tmp_path / "module.plom").read_bytes() != (tmp_path / "default.plom").read_bytes()


@pytest.mark.skipif(shutil.which("zstd") is None, reason="the layout's reader needs the zstd tool")
@pytest.mark.parametrize("options, tree", [
    ([], dict(directories=[dict(path="empty", mode=0o755, mtime_ns=1_000_000_000_000_000_000)],
              links=[dict(path="link", target="f", mtime_ns=1_000_000_000_000_000_000)], hard_links=[])),
    (["--contents-only"], None),
])
def test_pack_keeps_the_tree_unless_asked_for_contents_only(tmp_path, options, tree):
    root = tmp_path / "tree"
    (root / "empty").mkdir(parents=True)
    (root / "f").write_bytes(b"content")
    os.symlink("f", root / "link")
    for path in ("link", "empty", "f"):
        os.utime(root / path, ns=(10**18, 10**18), follow_symlinks=False)
    os.chmod(root / "empty", 0o755)
    archive = tmp_path / "out.plom"
    packed = plom_command("pack", *options, str(root), str(archive))
    assert (packed.returncode, packed.stderr) == (0, b"")  # and so no warning
    layout = manifest_of(archive.read_bytes(), metadata=tree is not None)
    assert [f["path"] for f in layout[0]] == ["f"]
    if tree is not None:
        assert layout[3] == tree


def test_version():
    result = plom_command("--version")
    assert result.returncode == 0 and result.stdout.decode().startswith("plom ")


def test_version_is_that_of_the_distribution_installed():
    # The distribution that installed the command's module run here, if any:
    # on PyPI, a distribution named plom is another project.
    here = pathlib.Path(plom_cli.__file__).resolve()
    installed_by = [name for name in importlib.metadata.packages_distributions().get("plom_cli", [])
                    if pathlib.Path(importlib.metadata.distribution(name).locate_file("plom_cli.py")).resolve() == here]
    expected = importlib.metadata.version(installed_by[0]) if installed_by else "(not installed)"
    assert plom_command("--version").stdout.decode() == f"plom {expected}\n"


def test_info_on_a_terminal_shows_a_date_and_a_percentage(sample_archive):
    status, shown = on_terminal("info", sample_archive, stream="stdout")
    assert status == 0
    lines = dict(line.split(":", 1) for line in shown.splitlines())
    metadata = plom.info(sample_archive)
    created = datetime.datetime.fromtimestamp(metadata["created"], datetime.timezone.utc)
    assert lines["created"].strip() == created.strftime("%Y-%m-%d %H:%M:%S UTC")
    assert lines["ratio"].strip() == f"{metadata['ratio'] * 100:.1f}%"
    assert lines["files"].strip() == str(metadata["files"])


@pytest.mark.parametrize("created, shown", [
    (0, "1970-01-01 00:00:00 UTC"),
    (253402300799, "9999-12-31 23:59:59 UTC"),
    (253402300800, "253402300800"),  # the year 10000
    (2 ** 63, str(2 ** 63)),
    (2 ** 64 - 1, str(2 ** 64 - 1)),
])
def test_info_on_a_terminal_shows_the_number_where_no_date_can_be_shown(sample_tree, tmp_path, monkeypatch,
                                                                        created, shown):
    archive = str(tmp_path / "dated.plom")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", str(created))
    plom.pack(str(sample_tree), archive)
    status, output = on_terminal("info", archive, stream="stdout")
    assert status == 0, output
    lines = dict(line.split(":", 1) for line in output.splitlines())
    assert lines["created"].strip() == shown


@pytest.mark.parametrize("command", ["pack", "list", "get", "extract", "info", "verify"])
def test_every_command_has_help(command):
    result = plom_command(command, "--help")
    assert result.returncode == 0
    assert result.stdout.decode().startswith(f"usage: plom {command}")


def test_the_console_script_is_installed_beside_the_module():
    script = os.path.join(sysconfig.get_path("scripts"), "plom")
    if os.path.dirname(plom.__file__) != sysconfig.get_path("platlib"):
        pytest.skip("plom is not installed here (run from a build tree)")
    result = subprocess.run([script, "--help"], capture_output=True, env=ENV)
    assert result.returncode == 0 and result.stdout.startswith(b"usage: plom")


@pytest.mark.parametrize("told_by", ["COLUMNS", "the terminal"])
@pytest.mark.parametrize("columns", [30, 40, 200])
@pytest.mark.parametrize("command", ["pack", "extract", "verify"])
def test_progress_fits_the_terminal_and_ends_with_a_summary(sample_tree, sample_archive, tmp_path, command, columns,
                                                            told_by):
    arguments = {"pack": ["pack", str(sample_tree), str(tmp_path / "new.plom")],
                 "extract": ["extract", sample_archive, str(tmp_path / "restored")],
                 "verify": ["verify", sample_archive]}[command]
    without_columns = {name: value for name, value in ENV.items() if name != "COLUMNS"}
    if told_by == "COLUMNS":  # which wins over the terminal's own width
        status, shown = on_terminal(*arguments, env={**without_columns, "COLUMNS": str(columns)}, columns=120)
    else:
        status, shown = on_terminal(*arguments, env=without_columns, columns=columns)
    assert status == 0, shown
    # One line, rewritten in place, each form of it short of the last column,
    # so that the terminal never wraps it; the summary ends it.
    assert shown.count("\n") == 1 and shown.endswith("\r\n"), shown
    drawn = [form.removeprefix("\x1b[K") for form in shown.removesuffix("\r\n").split("\r") if form]
    assert all(len(form) < columns for form in drawn), drawn
    total = len(SAMPLE_FILES)
    if columns == 200:
        assert f"/{total} files, " in drawn[0], drawn  # the totals from the first report
    summary = drawn[-1]
    done = {"pack": "packed", "extract": "extracted", "verify": "verified"}[command]
    megabytes = f"{sum(len(content) for content in SAMPLE_FILES.values()) / 2**20:.1f} MiB"
    assert re.fullmatch(f"({done} )?{total} files, {re.escape(megabytes)}( in [0-9.]+ s)?(, .+/s)?", summary), summary
    assert summary.startswith(done) == (columns > 30), summary
    assert summary.endswith("/s") == (columns == 200), summary
    if command == "pack":
        assert len(plom.list(str(tmp_path / "new.plom"))) == total
    elif command == "extract":
        assert tree_files(tmp_path / "restored") == SAMPLE_FILES


@pytest.mark.parametrize("command", [["pack", "{tree}", "-"], ["list", "-"], ["list", "-l", "-"], ["get", "-", "a.txt"],
                                     ["extract", "-", "{out}"], ["info", "-"], ["verify", "-"],
                                     ["mount", "-", "{out}"]])
def test_a_dash_for_an_archive_is_refused_for_want_of_a_seekable_file(sample_tree, tmp_path, command):
    arguments = [argument.format(tree=sample_tree, out=tmp_path / "out") for argument in command]
    result = plom_command(*arguments, cwd=tmp_path)
    stderr = result.stderr.decode()
    assert result.returncode == 2 and result.stdout == b"", stderr
    assert stderr.startswith(f"usage: plom {command[0]}")
    assert stderr.endswith("argument ARCHIVE: an archive needs a seekable file, not standard input or output: "
                           "its header is written last and its tail read first (./- names a file called -)\n")
    assert sorted(os.listdir(tmp_path)) == ["tree"]  # no file named -, nothing extracted


MEMBERS = [
    # arguments after the archive, what standard output holds
    (["get", "a.txt"], SAMPLE_FILES["a.txt"]),
    (["get", "docs/readme.txt", "a.txt", "empty.txt", "a.txt"],
     SAMPLE_FILES["docs/readme.txt"] + SAMPLE_FILES["a.txt"] + SAMPLE_FILES["a.txt"]),
    (["list", "docs/deep/noise.bin", "a.txt"], b"     6  a.txt\n300000  docs/deep/noise.bin\n"),
    (["list", "a.txt"], b"6  a.txt\n"),
    (["list", "docs/*.txt", "a.txt"], b"  6  a.txt\n800  docs/readme.txt\n"),
    # "docs/*" names the directory docs/deep too, and with it what lies below.
    (["get", "docs/*", "a.txt"], SAMPLE_FILES["docs/readme.txt"] + SAMPLE_FILES["docs/deep/noise.bin"]
     + SAMPLE_FILES["a.txt"]),
    (["get", "docs"], SAMPLE_FILES["docs/readme.txt"] + SAMPLE_FILES["docs/deep/noise.bin"]),
]


@pytest.mark.parametrize("arguments, expected", MEMBERS)
def test_several_members(sample_tree, tmp_path, arguments, expected):
    archive = str(tmp_path / "sorted.plom")
    plom.pack(str(sample_tree), archive, sort=True)  # a.txt stored before docs/
    result = plom_command(arguments[0], archive, *arguments[1:])
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", expected)
    if arguments[0] == "get":  # -o FILE takes the same bytes
        written = tmp_path / "written"
        result = plom_command(arguments[0], archive, *arguments[1:], "-o", str(written))
        assert (result.returncode, result.stdout, written.read_bytes()) == (0, b"", expected)


@pytest.mark.parametrize("members, extracted", [
    (["a.txt"], ["a.txt"]),
    (["docs"], ["docs/deep/noise.bin", "docs/readme.txt"]),
    (["docs/deep", "a.txt"], ["a.txt", "docs/deep/noise.bin"]),
    (["doc*"], ["docs/deep/noise.bin", "docs/readme.txt"]),
    (["**/*.bin", "a.txt"], ["a.txt", "docs/deep/noise.bin"]),
    (["a.txt", "no/such/file"], None),
    (["a.txt", "x*"], None),
])
def test_extract_members(sample_archive, tmp_path, members, extracted):
    output = tmp_path / "out"
    result = plom_command("extract", sample_archive, str(output), *members)
    if extracted is None:
        assert (result.returncode, result.stderr.decode()) == (1, f"plom: Entry not found in archive: {members[-1]}\n")
        assert not output.exists()
        return
    assert (result.returncode, result.stderr) == (0, b"")
    assert tree_files(output) == {path: SAMPLE_FILES[path] for path in extracted}


def test_list_members_long_and_json(sample_archive):
    long = plom_command("list", "-l", sample_archive, "docs/readme.txt", "docs")
    lines = long.stdout.decode().splitlines()
    assert long.returncode == 0 and [line.split()[-1] for line in lines] == \
        ["docs/readme.txt", "docs/deep/noise.bin", "docs/", "docs/deep/"]
    listed = plom_command("list", "--json", sample_archive, "a.txt")
    assert json.loads(listed.stdout) == [entry for entry in plom.list(sample_archive) if entry["path"] == "a.txt"]


@pytest.mark.parametrize("case", test_verify.DAMAGE, ids=list(test_verify.DAMAGE))
def test_verify_prints_the_failing_paths_and_exits_1(sample_archive, case):
    damage, failing = test_verify.DAMAGE[case]
    expected = failing and test_verify.in_storage_order(sample_archive, failing)
    damage(sample_archive)
    result = plom_command("verify", sample_archive)
    stderr = result.stderr.decode()
    if failing == []:
        assert (result.returncode, result.stdout, stderr) == (0, b"", "")
    elif failing is None:
        assert (result.returncode, result.stdout, stderr) == (1, b"", "plom: Invalid PLOM footer magic\n")
    else:
        assert result.returncode == 1
        assert result.stdout.decode().splitlines() == expected
        many = "file" if len(expected) == 1 else "files"
        assert stderr == f"plom: {sample_archive}: {len(expected)} damaged {many}\n"


def test_ctrl_c_exits_with_130_and_no_traceback(monkeypatch, capsys, sample_tree, tmp_path):
    def interrupted(*args, **options):
        raise KeyboardInterrupt

    monkeypatch.setattr(plom, "pack", interrupted)
    assert plom_cli.main(["pack", str(sample_tree), str(tmp_path / "out.plom")]) == 130
    assert capsys.readouterr() == ("", "")


def test_a_reader_that_goes_away_ends_the_command_quietly(sample_archive):
    # text/long.txt is far larger than a pipe's buffer, so the writer meets the closed end.
    process = subprocess.Popen([*COMMAND, "get", sample_archive, "text/long.txt"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    process.stdout.read(1)
    process.stdout.close()
    stderr = process.stderr.read()
    assert (process.wait(), stderr) == (1, b"")


@pytest.mark.skipif(os.name == "nt", reason="these names cannot be made on Windows")
def test_listing_escapes_control_characters_in_stored_paths(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "two\nlines.txt").write_bytes(b"x")
    (tree / "red\x1b[31m.txt").write_bytes(b"y")
    archive = str(tmp_path / "names.plom")
    plom.pack(str(tree), archive)
    listed = plom_command("list", archive).stdout.decode().splitlines()
    assert sorted(listed) == ["1  red\\x1b[31m.txt", "1  two\\x0alines.txt"]
