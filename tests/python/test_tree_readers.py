"""What every reader shows of an archive that records its tree: EntryInfo from
getinfo and infolist, reads through symbolic links, and `plom list -l`. The
archives are laid out by the tests' own writer (archive_builder)."""

import hashlib
import os
import subprocess
import sys
import time

import pytest

import plom
from archive_builder import FileEntry, Tree, layout_of

COMMAND = [sys.executable, "-m", "plom_cli"]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "PYTHONUTF8": "1"}

T1 = 1_700_000_000_123_456_789  # ns
T2 = -1_000_000_001  # before 1970
T3 = 1_600_000_000_000_000_000

CONTENTS = {
    "bin/tool": b"#!/bin/sh\n",
    "lib/libx.so.1.2": b"library",
    "lib/copy.so": b"library",        # a hard link of lib/libx.so.1.2
    "secret": b"s",
}
DIRECTORIES = [("bin", 0o755, T1), ("lib", 0o750, T2), ("empty", 0o700, T3)]
LINKS = [
    ("lib/libx.so", "libx.so.1", T1),          # a chain of two
    ("lib/libx.so.1", "libx.so.1.2", T2),
    ("up", "lib/../bin/tool", T3),
    ("to-directory", "lib", T1),
    ("outside", "../elsewhere/file", T1),
    ("absolute", "/etc/hostname", T1),
    ("dangling", "lib/missing", T1),
    ("loop", "loop2", T1),
    ("loop2", "loop", T1),
]


def tree_archive(path):
    layout = layout_of(CONTENTS)
    for entry, (mode, mtime_ns) in zip(layout.files, [(0o4755, T1), (0o644, T2), (0o644, T2), (0o600, T3)]):
        entry.mode, entry.mtime_ns = mode, mtime_ns
    layout.tree = Tree(directories=DIRECTORIES, links=LINKS, hard_links=[(2, 1)])
    path.write_bytes(layout.archive())
    return str(path)


@pytest.fixture
def archive(tmp_path):
    return tree_archive(tmp_path / "tree.plom")


@pytest.fixture(params=["module", "Archive"])
def reader(request, archive):
    """(getinfo, infolist, get) of the module functions or of an open Archive."""
    if request.param == "module":
        yield (lambda path: plom.getinfo(archive, path), lambda: plom.infolist(archive),
               lambda path: plom.get(archive, path))
    else:
        with plom.Archive(archive) as opened:
            yield opened.getinfo, opened.infolist, opened.get


def digest(path):
    return hashlib.sha256(CONTENTS[path]).hexdigest()


def record(path, kind, size, mode, mtime_ns, target=None, sha256=None, hardlink=None):
    mtime = None if mtime_ns is None else mtime_ns / 1e9
    return (path, kind, size, mode, mtime, mtime_ns, target, sha256, hardlink)


EXPECTED = [
    record("bin/tool", "file", 10, 0o4755, T1, sha256=digest("bin/tool")),
    record("lib/libx.so.1.2", "file", 7, 0o644, T2, sha256=digest("lib/libx.so.1.2")),
    record("lib/copy.so", "file", 7, 0o644, T2, sha256=digest("lib/copy.so"), hardlink="lib/libx.so.1.2"),
    record("secret", "file", 1, 0o600, T3, sha256=digest("secret")),
    *[record(path, "directory", 0, mode, mtime_ns) for path, mode, mtime_ns in DIRECTORIES],
    *[record(path, "symlink", 0, 0o777, mtime_ns, target=target) for path, target, mtime_ns in LINKS],
]


def test_infolist_shows_every_entry_files_then_directories_then_links(reader):
    getinfo, infolist, _ = reader
    entries = infolist()
    assert [tuple(entry) for entry in entries] == EXPECTED
    for entry in entries:
        assert type(entry) is plom.EntryInfo
        assert getinfo(entry.path) == entry
    link = entries[-1]
    assert (link.path, link.kind, link.target, link.mtime_ns) == ("loop2", "symlink", "loop", T1)
    with pytest.raises(AttributeError):
        link.mode = 0


@pytest.mark.parametrize("missing", ["missing", "lib/", "bin/tool/x", ""])
def test_getinfo_of_what_is_not_there_fails_as_get_does(reader, missing):
    getinfo, _, get = reader
    with pytest.raises(RuntimeError, match=f"^Entry not found in archive: {missing}$"):
        getinfo(missing)
    with pytest.raises(RuntimeError, match=f"^File not found in archive: {missing}$"):
        get(missing)


def test_an_archive_without_metadata_shows_the_modes_extraction_gives(tmp_path):
    layout = layout_of({"dir/plain": b"p", "dir/sub/run": b"r"})
    path = tmp_path / "old.plom"
    path.write_bytes(layout.archive())
    plain = [record("dir/plain", "file", 1, 0o644, None, sha256=hashlib.sha256(b"p").hexdigest()),
             record("dir/sub/run", "file", 1, 0o644, None, sha256=hashlib.sha256(b"r").hexdigest()),
             record("dir", "directory", 0, 0o755, None), record("dir/sub", "directory", 0, 0o755, None)]
    assert [tuple(entry) for entry in plom.infolist(str(path))] == plain
    assert tuple(plom.getinfo(str(path), "dir/sub")) == plain[3]
    # list() is the file table as it always was.
    assert [entry["path"] for entry in plom.list(str(path))] == ["dir/plain", "dir/sub/run"]


LINK_READS = [
    ("lib/libx.so", b"library"),
    ("lib/libx.so.1", b"library"),
    ("up", b"#!/bin/sh\n"),
    ("to-directory", "Cannot read symbolic link to-directory -> lib: it points at a directory"),
    ("outside", "Cannot read symbolic link outside -> ../elsewhere/file: it points outside the archive"),
    ("absolute", "Cannot read symbolic link absolute -> /etc/hostname: it points outside the archive"),
    ("dangling", "Cannot read symbolic link dangling -> lib/missing: it points at nothing in the archive"),
    ("loop", "Cannot read symbolic link loop -> loop2: it leads through more than 40 symbolic links (a loop)"),
]


@pytest.mark.parametrize("path, expected", LINK_READS)
def test_get_and_open_of_a_link_read_the_file_it_leads_to_or_say_why_not(archive, path, expected):
    with plom.Archive(archive) as opened:
        reads = [lambda: plom.get(archive, path), lambda: opened.get(path), lambda: opened.open(path).read()]
        for read in reads:
            if isinstance(expected, bytes):
                assert read() == expected
            else:
                with pytest.raises(RuntimeError) as failure:
                    read()
                assert str(failure.value) == expected


def test_a_link_to_a_damaged_file_fails_its_check(tmp_path):
    layout = layout_of({"f": b"good"})
    layout.blocks[0].payload = b"evil"
    layout.tree = Tree(links=[("l", "f", 0)])
    path = tmp_path / "damaged.plom"
    path.write_bytes(layout.archive())
    with pytest.raises(RuntimeError, match="^Hash mismatch for f: "):
        plom.get(str(path), "l")


def test_list_long_shows_the_tree_as_tar_does(archive):
    listed = subprocess.run([*COMMAND, "list", "-l", archive], capture_output=True, env={**ENV, "TZ": "UTC"},
                            stdin=subprocess.DEVNULL)
    assert (listed.returncode, listed.stderr) == (0, b"")

    def at(ns):
        return time.strftime("%Y-%m-%d %H:%M", time.gmtime(ns // 1_000_000_000))

    assert listed.stdout.decode().splitlines() == [
        f"-rwsr-xr-x 10 {at(T1)} bin/tool",
        f"-rw-r--r--  7 {at(T2)} lib/libx.so.1.2",
        f"-rw-r--r--  7 {at(T2)} lib/copy.so",
        f"-rw-------  1 {at(T3)} secret",
        f"drwxr-xr-x  0 {at(T1)} bin/",
        f"drwxr-x---  0 {at(T2)} lib/",
        f"drwx------  0 {at(T3)} empty/",
        f"lrwxrwxrwx  0 {at(T1)} lib/libx.so -> libx.so.1",
        f"lrwxrwxrwx  0 {at(T2)} lib/libx.so.1 -> libx.so.1.2",
        f"lrwxrwxrwx  0 {at(T3)} up -> lib/../bin/tool",
        f"lrwxrwxrwx  0 {at(T1)} to-directory -> lib",
        f"lrwxrwxrwx  0 {at(T1)} outside -> ../elsewhere/file",
        f"lrwxrwxrwx  0 {at(T1)} absolute -> /etc/hostname",
        f"lrwxrwxrwx  0 {at(T1)} dangling -> lib/missing",
        f"lrwxrwxrwx  0 {at(T1)} loop -> loop2",
        f"lrwxrwxrwx  0 {at(T1)} loop2 -> loop",
    ]
    plain = subprocess.run([*COMMAND, "list", archive], capture_output=True, env=ENV, stdin=subprocess.DEVNULL)
    assert plain.stdout.decode().splitlines() == [f"{len(c):>2}  {p}" for p, c in CONTENTS.items()]


def test_list_long_marks_times_not_recorded(tmp_path):
    path = tmp_path / "old.plom"
    path.write_bytes(layout_of({"d/f": b"x"}).archive())
    listed = subprocess.run([*COMMAND, "list", "-l", str(path)], capture_output=True, env=ENV,
                            stdin=subprocess.DEVNULL)
    assert listed.stdout.decode().splitlines() == ["-rw-r--r-- 1 -                d/f",
                                                   "drwxr-xr-x 0 -                d/"]
