"""An archive that another process truncates or rewrites under an open
Archive: reads fail with RuntimeError instead of killing the process."""

import os
import subprocess
import sys
import textwrap

import pytest

import plom

CHANGED = "archive changed on disk while it was read"
REWRITTEN = "|".join([
    rf"^Block \d+ could not be read: {CHANGED}$",
    r"^Block \d+ payload extends beyond file end$",
    r"^Chunk \d+ slice \d+\.\.\d+ exceeds block \d+ size \d+$",
    r"^Hash mismatch for large\.txt: expected [0-9a-f]{64}, got [0-9a-f]{64}$",
])


@pytest.fixture
def large_archive(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "small.txt").write_bytes(b"small file\n" * 100)
    (tree / "large.txt").write_bytes(os.urandom(3 * 1024 * 1024))
    archive = tmp_path / "a.plom"
    plom.pack(str(tree), str(archive))
    return archive


def test_truncated_under_an_open_archive(large_archive):
    with plom.Archive(str(large_archive)) as archive:
        # The first chunk of large.txt stays whole; its second one loses its pages.
        os.truncate(large_archive, 1024 * 1024 + 8192)
        assert archive.get("small.txt") == b"small file\n" * 100
        with pytest.raises(RuntimeError, match=CHANGED):
            archive.get("large.txt")
        # Still usable for what needs no block.
        assert len(archive.list()) == 2


def test_rewritten_in_place_under_an_open_archive(large_archive, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (other / "tiny.txt").write_bytes(b"tiny")
    plom.pack(str(other), str(tmp_path / "other.plom"))
    with plom.Archive(str(large_archive)) as archive:
        # Another program writes a different archive over the same file.
        with open(large_archive, "r+b") as f:
            f.write((tmp_path / "other.plom").read_bytes())
            f.truncate()
        # What the old block positions now hold depends on the new archive's
        # bytes, so any of the checks a read makes may be the one that fails.
        with pytest.raises(RuntimeError, match=REWRITTEN):
            archive.get("large.txt")
        assert len(archive.list()) == 2


def test_replaced_by_pack_under_an_open_archive(large_archive, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (other / "tiny.txt").write_bytes(b"tiny")
    with plom.Archive(str(large_archive)) as archive:
        before = archive.get("large.txt")
        plom.pack(str(other), str(large_archive))
        # pack puts a new file in the old one's place; what is open reads on.
        assert archive.get("large.txt") == before
    assert [entry["path"] for entry in plom.list(str(large_archive))] == ["tiny.txt"]


def test_the_process_survives_in_a_clean_interpreter(large_archive):
    # A fresh interpreter, so no handler installed by earlier tests hides a crash.
    script = textwrap.dedent(f"""
        import os, plom
        archive = plom.Archive({str(large_archive)!r})
        os.truncate({str(large_archive)!r}, 0)
        try:
            archive.get("large.txt")
        except RuntimeError as error:
            print("RuntimeError:", error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert CHANGED in result.stdout
