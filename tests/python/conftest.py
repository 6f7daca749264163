"""Shared fixtures. `plom` and `plom_cli` are the installed ones (scripts/test.sh
installs the wheel into a fresh virtual environment), or those of a CMake build
directory given in PYTHONPATH."""

import importlib.util
import os
import random
import struct

import pytest

import plom

import nginx_server
import s3_server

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


MIB = 1 << 20


def _prose(size):
    """Text that compresses about as well as prose does."""
    rng = random.Random(3)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9)))
             for _ in range(4000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=200)) + b"\n"
    return bytes(out[:size])


def _long_tree(root, files):
    """Writes `files` (path -> (MiB, seed)) of compressible text; no two
    mebibytes of the tree are alike."""
    piece = _prose(MIB)
    for relative, (mebibytes, seed) in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            for i in range(mebibytes):
                turn = (seed * 7919 + i * 104729) % MIB
                out.write(piece[turn:] + piece[:turn])
    return root


def _damage_last_block(archive, damaged):
    """Copies `archive` with a byte of its last block flipped, so that a
    call which reads everything fails only at the very end."""
    data = bytearray(archive.read_bytes())
    manifest_offset = struct.unpack_from("<Q", data, 16)[0]
    data[manifest_offset - 16] ^= 0xFF
    damaged.write_bytes(data)
    return damaged


class LongWork:
    """A tree and its archive, large enough that pack, get and extract take a
    good part of a second, and a copy of the archive damaged at its end."""

    def __init__(self, root, files):
        self.tree = _long_tree(root / "tree", files)
        self.archive = root / "long.plom"
        plom.pack(str(self.tree), str(self.archive))
        self.damaged = _damage_last_block(self.archive, root / "damaged.plom")
        self.file_count = len(files)
        self.total_size = sum(mebibytes for mebibytes, _ in files.values()) * MIB


@pytest.fixture(scope="session")
def long_file(tmp_path_factory):
    """One file of 96 MiB."""
    return LongWork(tmp_path_factory.mktemp("long_file"), {"big.txt": (96, 1)})


@pytest.fixture(scope="session")
def huge_file(tmp_path_factory):
    """One file of 512 MiB, which extraction streams."""
    return LongWork(tmp_path_factory.mktemp("huge_file"), {"huge.txt": (512, 5)})


@pytest.fixture(scope="session")
def many_files(tmp_path_factory):
    """384 files of 1 MiB in 4 directories: workers write small files side
    by side, so fewer would be extracted before a signal 50 ms in."""
    files = {f"d{i % 4}/f{i:03}.txt": (1, i) for i in range(384)}
    return LongWork(tmp_path_factory.mktemp("many_files"), files)


@pytest.fixture
def nginx_with(tmp_path):
    """Starts a real nginx on 127.0.0.1 serving the directory `nginx.root`,
    with the given directives for its server block (see nginx_server.Nginx)."""
    pytest.importorskip("fsspec", reason="fsspec is not installed (plom-archive[remote])")
    pytest.importorskip("aiohttp", reason="fsspec's HTTP file system needs aiohttp")
    if not os.path.exists(nginx_server.NGINX):
        pytest.skip("nginx is not installed")
    servers = []

    def start(settings=""):
        place = tmp_path / f"nginx{len(servers)}"
        (place / "served").mkdir(parents=True)
        servers.append(nginx_server.Nginx(place / "served", place / "nginx", settings))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def nginx(nginx_with):
    """A real nginx on 127.0.0.1 serving the directory `nginx.root`."""
    return nginx_with()


@pytest.fixture
def s3(tmp_path):
    """moto's S3 server on 127.0.0.1 with one bucket (see s3_server.S3Server)."""
    pytest.importorskip("fsspec", reason="fsspec is not installed (plom-archive[remote])")
    pytest.importorskip("s3fs", reason="fsspec's s3:// needs s3fs")
    if importlib.util.find_spec("moto") is None or importlib.util.find_spec("flask_cors") is None:
        pytest.skip("moto's S3 server is not installed (pip install 'moto[server]')")
    server = s3_server.S3Server(tmp_path / "s3")
    yield server
    server.stop()
