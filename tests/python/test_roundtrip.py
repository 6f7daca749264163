"""pack, then list, get and extract, compared with the tree that was packed."""

import hashlib
import os
import random

import pytest

import plom

KIB = 1024
MIB = 1024 * KIB


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def text(size):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (size // len(line) + 1))[:size]


TREES = {
    "nested directories and empty files": {
        "empty": b"",
        "a/empty": b"",
        "a/b/c/d/e/deep.txt": b"deep\n",
        "a/b/sibling.txt": text(1000),
        "z/last-empty": b"",
    },
    "only empty files": {"x": b"", "y/z": b""},
    "sizes around the small-file limit": {
        "limit.bin": noise(65536, 1),
        "limit+1.bin": noise(65537, 2),
        "limit-as-text.txt": text(65536),
        "limit+1-as-text.txt": text(65537),
    },
    "a file of two chunks and one byte": {"big.txt": text(2 * MIB + 1)},
    "a shared block closed at its limit": {f"f{i:02}.txt": text(60 * KIB + i) for i in range(20)},
    "incompressible names": {
        "photo.JPG": noise(200 * KIB, 3),
        "music/track.flac": text(300 * KIB),
        "fonts/a.woff2": noise(70 * KIB, 4),
        "small.png": noise(10 * KIB, 5),
        "archive.tar.gz": text(3 * MIB),
    },
    "unusual names": {
        "sp ace/na;me's.txt": b"1",
        "\u00fc\u00f1\u00ee\u00e7\u00f8d\u00e9/\u65e5\u672c.txt": b"2",
        "back\\slash": b"3",
    },
}


def make_tree(root, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def check_round_trip(archive, files, output):
    listing = plom.list(archive)
    # Pack stores "\\" as "/", so a name holding a backslash reads back as a path.
    stored = {path.replace("\\", "/"): content for path, content in files.items()}
    assert sorted(item["path"] for item in listing) == sorted(stored)
    for item in listing:
        content = stored[item["path"]]
        assert item["size"] == len(content)
        assert item["sha256"] == hashlib.sha256(content).hexdigest()
        assert plom.get(archive, item["path"]) == content
    plom.extract(archive, str(output))
    for path, content in stored.items():
        assert (output / path).read_bytes() == content
    info = plom.info(archive)
    assert info["files"] == len(files)
    assert info["total_size"] == sum(len(c) for c in files.values())
    assert info["compressed_size"] == os.path.getsize(archive)


@pytest.mark.parametrize("files", TREES.values(), ids=TREES.keys())
def test_round_trip(tmp_path, files):
    make_tree(tmp_path / "tree", files)
    archive = str(tmp_path / "t.plom")
    assert plom.pack(str(tmp_path / "tree"), archive) is None
    check_round_trip(archive, files, tmp_path / "out")


def test_small_files_come_first_in_walk_order(tmp_path):
    files = {"large.txt": text(100 * KIB), "small.txt": b"s", "sub/large2.bin": noise(70 * KIB, 6)}
    make_tree(tmp_path / "tree", files)
    archive = str(tmp_path / "t.plom")
    plom.pack(str(tmp_path / "tree"), archive)
    paths = [item["path"] for item in plom.list(archive)]
    assert paths[0] == "small.txt"
    assert sorted(paths[1:]) == ["large.txt", "sub/large2.bin"]


def test_links_are_neither_stored_nor_followed(tmp_path):
    tree = tmp_path / "tree"
    make_tree(tree, {"real.txt": b"real", "dir/inside.txt": b"inside"})
    outside = tmp_path / "outside"
    make_tree(outside, {"secret.txt": b"secret"})
    os.symlink(tree / "real.txt", tree / "link-to-file")
    os.symlink(outside, tree / "link-to-dir")
    os.symlink(tmp_path / "nowhere", tree / "dangling")
    archive = str(tmp_path / "t.plom")
    with pytest.warns(UserWarning, match="pack skipped 3 symbolic links"):
        plom.pack(str(tree), archive)
    assert sorted(item["path"] for item in plom.list(archive)) == ["dir/inside.txt", "real.txt"]


def test_a_root_that_links_to_a_directory_is_packed_as_that_directory(tmp_path):
    make_tree(tmp_path / "tree", {"a.txt": b"a"})
    os.symlink(tmp_path / "tree", tmp_path / "link")
    archive = str(tmp_path / "t.plom")
    plom.pack(str(tmp_path / "link"), archive)
    assert [item["path"] for item in plom.list(archive)] == ["a.txt"]


def test_a_single_regular_file_is_stored_under_the_empty_path(tmp_path):
    source = tmp_path / "only.txt"
    source.write_bytes(text(5000))
    archive = str(tmp_path / "t.plom")
    plom.pack(str(source), archive)
    assert [item["path"] for item in plom.list(archive)] == [""]
    assert plom.get(archive, "") == text(5000)
    with plom.Archive(archive) as opened:
        assert opened.get("") == text(5000)


def test_packing_again_replaces_the_archive(tmp_path):
    make_tree(tmp_path / "one", {"a.txt": text(500 * KIB)})
    make_tree(tmp_path / "two", {"b.txt": b"b"})
    archive = str(tmp_path / "t.plom")
    plom.pack(str(tmp_path / "one"), archive)
    plom.pack(str(tmp_path / "two"), archive)
    assert [item["path"] for item in plom.list(archive)] == ["b.txt"]
    assert plom.get(archive, "b.txt") == b"b"


def test_info_of_a_packed_archive(tmp_path):
    import time

    make_tree(tmp_path / "tree", {"a.txt": text(3 * MIB), "b.txt": b"b"})
    archive = str(tmp_path / "t.plom")
    before = int(time.time())
    plom.pack(str(tmp_path / "tree"), archive)
    after = int(time.time())
    info = plom.info(archive)
    assert list(info) == ["files", "blocks", "chunks", "chunk_size", "version", "created",
                          "ratio", "total_size", "compressed_size"]
    assert info["version"] == "0.1"
    assert before <= info["created"] <= after
    assert (info["files"], info["blocks"], info["chunks"], info["chunk_size"]) == (2, 4, 4, 1048576)
    assert info["ratio"] == info["compressed_size"] / info["total_size"]
