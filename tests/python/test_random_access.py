"""Archives packed with random_access=True: shared blocks made of small zstd
frames, which every reader reads back file for file, a single file by its
frame alone, each checked against its SHA-256."""

import os
import random
import struct

import pytest

import plom

ZSTD_MAGIC = struct.pack("<I", 0xFD2FB528)
HEADER_SIZE = 80


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """Small files of text (some empty) that fill a few blocks of many
    frames, and a large file."""
    root = tmp_path_factory.mktemp("random_access") / "tree"
    rng = random.Random(3)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randrange(2, 9))) for _ in range(300)]
    for i in range(500):
        place = root / f"d{i % 7}"
        place.mkdir(parents=True, exist_ok=True)
        size = 0 if i % 50 == 0 else rng.randrange(1, 12000)
        (place / f"f{i:03}.txt").write_bytes(b" ".join(rng.choice(words) for _ in range(size // 5))[:size])
    (root / "large.bin").write_bytes(b"".join(rng.choice(words) for _ in range(600_000)))
    return root


def originals(root):
    return {str(path.relative_to(root)): path.read_bytes() for path in sorted(root.rglob("*")) if path.is_file()}


@pytest.fixture(scope="module")
def archive(tree, tmp_path_factory):
    path = tmp_path_factory.mktemp("packed") / "ra.plom"
    plom.pack(str(tree), str(path), random_access=True)
    return path


def read_extracted(extract, tmp_path):
    output = tmp_path / "out"
    extract(str(output))
    return originals(output)


READERS = {
    "plom.get": lambda path, paths, tmp: {p: plom.get(str(path), p) for p in paths},
    "Archive.get, shuffled": lambda path, paths, tmp: with_archive(path, lambda a: {
        p: a.get(p) for p in random.Random(1).sample(paths, len(paths))}),
    "Archive.open": lambda path, paths, tmp: with_archive(path, lambda a: {p: read_stream(a, p) for p in paths}),
    "Archive.get_many": lambda path, paths, tmp: with_archive(path, lambda a: dict(zip(paths, a.get_many(paths)))),
    "Archive.iter_files": lambda path, paths, tmp: with_archive(path, lambda a: dict(a.iter_files())),
    "plom.extract": lambda path, paths, tmp: read_extracted(lambda out: plom.extract(str(path), out), tmp),
    "Archive.extract": lambda path, paths, tmp: with_archive(
        path, lambda a: read_extracted(a.extract, tmp)),
}


def with_archive(path, use):
    with plom.Archive(str(path)) as opened:
        return use(opened)


def read_stream(opened, path):
    with opened.open(path) as stream:
        return stream.read(1000) + stream.read()


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("reader", READERS)
def test_every_reader_gives_back_the_tree(tree, archive, tmp_path, monkeypatch, reader, threads):
    monkeypatch.setenv("PLOM_THREADS", threads)
    expected = originals(tree)
    assert READERS[reader](archive, sorted(expected), tmp_path) == expected


def test_the_same_bytes_on_any_number_of_threads(tree, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    packed = []
    for threads in ["1", "8"]:
        monkeypatch.setenv("PLOM_THREADS", threads)
        plom.pack(str(tree), str(tmp_path / f"{threads}.plom"), random_access=True)
        packed.append((tmp_path / f"{threads}.plom").read_bytes())
    plom.pack(str(tree), str(tmp_path / "default.plom"))
    assert packed[0] == packed[1] != (tmp_path / "default.plom").read_bytes()


def first_block_frames(data):
    """Where the frames of the first block (the small files') start in the
    archive, found by their magic number."""
    (length,) = struct.unpack_from("<I", data, HEADER_SIZE)
    payload = data[HEADER_SIZE + 4:HEADER_SIZE + 4 + length]
    starts = [at for at in range(len(payload) - 3) if payload[at:at + 4] == ZSTD_MAGIC]
    assert starts[0] == 0 and len(starts) > 3
    return [HEADER_SIZE + 4 + at for at in starts]


def outcome(call):
    try:
        return call()
    except RuntimeError as error:
        return str(error)


def damage_frame_data(data, frames):
    middle = (frames[1] + frames[2]) // 2
    data[middle:middle + 16] = bytes(b ^ 0x5A for b in data[middle:middle + 16])


def damage_frame_header(data, frames):
    data[frames[1]] ^= 0xFF


@pytest.mark.parametrize("damage", [damage_frame_data, damage_frame_header], ids=["frame data", "frame header"])
def test_a_damaged_frame_fails_its_files_as_get_fails(archive, tmp_path, damage):
    """A damaged frame fails the reads of its files, with the decoder's error
    or the digest's; where its header is damaged, the block is no run of
    frames and decodes whole, failing every file in it. Every reader meets
    what get meets."""
    data = bytearray(archive.read_bytes())
    frames = first_block_frames(data)
    damage(data, frames)
    damaged = tmp_path / "damaged.plom"
    damaged.write_bytes(data)
    intact = dict(plom.Archive(str(archive)).iter_files())
    with plom.Archive(str(damaged)) as opened:
        paths = [entry["path"] for entry in opened.list()]
        outcomes = {path: outcome(lambda: opened.get(path)) for path in paths}
        failed = [path for path in paths if isinstance(outcomes[path], str)]
        assert failed
        for path in failed:
            assert outcomes[path].startswith("Failed to decompress block: ") or outcomes[path].startswith(
                f"Hash mismatch for {path}: "), outcomes[path]
        assert all(outcomes[path] == intact[path] for path in paths if path not in failed)
        assert outcome(lambda: opened.get_many(paths)) == outcomes[failed[0]]
        assert outcome(lambda: opened.get_many(paths[::-1])) == outcomes[failed[-1]]
        assert outcome(lambda: plom.get(str(damaged), failed[0])) == outcomes[failed[0]]
    first_file = paths[0]
    if damage is damage_frame_data:
        # The first frame is intact: its files read as ever.
        assert outcomes[first_file] == intact[first_file]
    else:
        assert len(failed) > 1 and failed[0] == first_file


def test_the_option_is_refused_unless_a_bool(tree, tmp_path):
    with pytest.raises(TypeError):
        plom.pack(str(tree), str(tmp_path / "a.plom"), random_access="yes")
