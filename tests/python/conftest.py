"""Shared fixtures. `plom` and `plom_cli` are the installed ones (scripts/test.sh
installs the wheel into a fresh virtual environment), or those of a CMake build
directory given in PYTHONPATH."""

import random

import pytest

import plom

SAMPLE_FILES = {
    "a.txt": b"hello\n",
    "empty.txt": b"",
    "docs/readme.txt": b"read me\n" * 100,
    "docs/deep/noise.bin": random.Random(7).randbytes(300_000),
    "text/long.txt": b"a line that compresses well\n" * 150_000,
    "\u00fcn\u00ef/\u0444\u0430\u0439\u043b.txt": "non-ASCII name".encode(),
}


@pytest.fixture
def sample_tree(tmp_path):
    """A directory holding SAMPLE_FILES."""
    root = tmp_path / "tree"
    for relative, content in SAMPLE_FILES.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


@pytest.fixture
def sample_archive(sample_tree, tmp_path):
    """The path (str) of an archive packed from sample_tree."""
    output = tmp_path / "sample.plom"
    plom.pack(str(sample_tree), str(output))
    return str(output)


@pytest.fixture
def write_archive(tmp_path):
    """Writes the given bytes to a fresh file and returns its path (str)."""
    counter = iter(range(1_000_000))

    def write(data, name=None):
        path = tmp_path / (name or f"built{next(counter)}.plom")
        path.write_bytes(data)
        return str(path)

    return write
