"""The bytes pack writes, read by a small reader written here from the layout
alone (the zstd command line tool decompresses), not by plom's own reader.
Layouts as doc/FORMAT.md gives them: the container and the manifest body."""

import hashlib
import os
import random
import shutil
import struct
import subprocess
import time
import zlib

import pytest

import plom

pytestmark = pytest.mark.skipif(shutil.which("zstd") is None, reason="needs the zstd tool")

MIB = 1024 * 1024


def unzstd(data):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=data, capture_output=True,
                          check=True).stdout


class Body:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        assert len(chunk) == n
        self.pos += n
        return chunk

    def varint(self):
        value = shift = 0
        while True:
            byte = self.take(1)[0]
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    def deltas(self, count):
        total, out = 0, []
        for _ in range(count):
            total = (total + self.varint()) % (1 << 64)
            out.append(total)
        return out


def zigzag(value):
    return (value >> 1) ^ -(value & 1)


def parse_manifest(body, level=3, metadata=False):
    """The files, chunks and blocks of a body; with `metadata`, also its tree
    section (directories, links, hard links), which must then be there."""
    r = Body(body)
    assert r.take(5) == b"MFv2\x01"
    # chunk size, small-file limit, codec zstd, the blocks' level, mode balanced
    assert r.take(r.varint()) == bytes.fromhex("80804080800401") + bytes([level, 1])
    strings = [r.take(r.varint()).decode() for _ in range(r.varint())]
    files = []
    for _ in range(r.varint()):
        file_id, dir_index, name_index, size, permissions, reserved = (r.varint() for _ in range(6))
        flags = r.take(1)[0]
        if metadata:
            assert flags == 1 and permissions <= 0o7777
            extra = dict(mode=permissions, mtime_ns=zigzag(reserved))
        else:
            assert permissions in (0o644, 0o755) and (reserved, flags) == (0, 0)
            extra = {}
        digest = r.take(32).hex()
        chunk_ids = r.deltas(r.varint())
        codec, group = r.take(1)[0], r.varint()
        directory, name = strings[dir_index], strings[name_index]
        path = f"{directory}/{name}" if directory else name
        files.append(dict(id=file_id, path=path, size=size, sha256=digest, chunk_ids=chunk_ids,
                          requested_codec=codec, group=group, **extra))
    chunk_count = r.varint()
    chunks = []
    previous = 0
    for _ in range(chunk_count):
        previous += r.varint()
        chunks.append(dict(id=previous, file_id=r.varint(), offset=r.varint(), length=r.varint(),
                           block_id=r.varint()))
    blocks = []
    previous_id = previous_offset = 0
    for _ in range(r.varint()):
        previous_id += r.varint()
        codec = r.take(1)[0]
        previous_offset += r.varint()
        blocks.append(dict(id=previous_id, codec=codec, offset=previous_offset,
                           stored_size=r.varint(), raw_size=r.varint(), checksum=r.take(8)))
    if not metadata:
        assert r.pos == len(body)
        return files, chunks, blocks
    assert r.take(4) == b"TRv1"
    tree = dict(directories=[], links=[], hard_links=[])
    for _ in range(r.varint()):
        path = r.take(r.varint()).decode()
        tree["directories"].append(dict(path=path, mode=r.varint(), mtime_ns=zigzag(r.varint())))
    for _ in range(r.varint()):
        path = r.take(r.varint()).decode()
        target = r.take(r.varint()).decode()
        tree["links"].append(dict(path=path, target=target, mtime_ns=zigzag(r.varint())))
    for _ in range(r.varint()):
        tree["hard_links"].append(dict(file=r.varint(), first=r.varint()))
    assert r.pos == len(body)
    return files, chunks, blocks, tree


def manifest_of(data, level=3, metadata=False):
    manifest_offset = struct.unpack_from("<Q", data, 16)[0]
    (envelope_length,) = struct.unpack_from("<I", data, manifest_offset)
    envelope = data[manifest_offset + 4:manifest_offset + 4 + envelope_length]
    return parse_manifest(unzstd(envelope[1:]) if envelope[0] == 1 else envelope[1:], level, metadata)


def blocks_of(data, level=3):
    """The manifest's blocks, each with its decoded bytes ("raw")."""
    _, _, blocks = manifest_of(data, level)
    for block in blocks:
        payload = data[block["offset"] + 4:block["offset"] + 4 + block["stored_size"]]
        block["raw"] = unzstd(payload) if block["codec"] == 1 else payload
    return blocks


def files_of(data, level=3):
    """Every stored file's content by path, each checked against its SHA-256."""
    files, chunks, _ = manifest_of(data, level)
    blocks = blocks_of(data, level)
    contents = {}
    for f in files:
        content = b"".join(blocks[chunks[c]["block_id"]]["raw"][chunks[c]["offset"]:][:chunks[c]["length"]]
                           for c in f["chunk_ids"])
        assert hashlib.sha256(content).hexdigest() == f["sha256"] and len(content) == f["size"]
        contents[f["path"]] = content
    return contents


@pytest.fixture
def packed(tmp_path):
    rng = random.Random(11)
    tree = tmp_path / "tree"
    contents = {
        "big.txt": b"some text that compresses\n" * 80_000,        # 2 chunks
        "photo.jpg": rng.randbytes(MIB + 5),                       # 2 store chunks
        "sub/zero": b"",
    }
    for i in range(20):                                            # closes one shared block
        contents[f"sub/f{i:02}.txt"] = (f"file {i} ".encode() * 9000)[:60_000]
    for relative, content in contents.items():
        (tree / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / relative).write_bytes(content)
    archive = tmp_path / "a.plom"
    before = int(time.time())
    plom.pack(str(tree), str(archive))
    return archive.read_bytes(), contents, before, int(time.time())


def test_layout_of_a_packed_archive(packed):
    data, contents, before, after = packed

    magic, major, minor, manifest_offset, data_offset, backup_offset, reserved_a, created, \
        reserved_b, reserved_c, header_crc, padding = struct.unpack("<8sIIQQQQQQQII", data[:80])
    assert (magic, major, minor, data_offset, reserved_a, reserved_b, reserved_c, padding) == \
        (b"PLOM0001", 0, 1, 80, 0, 1, 0, 0)
    assert header_crc == zlib.crc32(data[:72])
    assert before <= created <= after
    assert struct.unpack("<8sQQQQ", data[-40:]) == (b"PLOMEND1", manifest_offset, backup_offset, 0, 0)

    (envelope_length,) = struct.unpack_from("<I", data, manifest_offset)
    envelope = data[manifest_offset + 4:manifest_offset + 4 + envelope_length]
    assert backup_offset == manifest_offset + 4 + envelope_length
    assert data[backup_offset:backup_offset + 4 + envelope_length] == \
        data[manifest_offset:manifest_offset + 4 + envelope_length]
    assert backup_offset + 4 + envelope_length + 40 == len(data)
    body = unzstd(envelope[1:]) if envelope[0] == 1 else envelope[1:]
    assert envelope[0] in (0, 1)
    files, chunks, blocks = parse_manifest(body)

    # Ids count up from 0 in list order.
    for table in (files, chunks, blocks):
        assert [item["id"] for item in table] == list(range(len(table)))
    # Small files first, each group in walk order; codec request and group as planned.
    small = [f for f in files if f["size"] <= 65536]
    assert files[:len(small)] == small
    assert {f["path"] for f in files} == set(contents)
    for f in files:
        large = f["size"] > 65536
        assert f["requested_codec"] == ((1 if f["path"].endswith(".jpg") else 2) if large else 0)
        assert f["group"] == (1 if large else 0)  # zigzag: absent (-1) is 1, 0 is 0

    # Blocks back to back from 80, each with its CRC-32 and codec.
    position = 80
    for block in blocks:
        assert block["offset"] == position
        (length,) = struct.unpack_from("<I", data, position)
        payload = data[position + 4:position + 4 + length]
        assert length == block["stored_size"]
        assert block["checksum"] == struct.pack(">Q", zlib.crc32(payload))
        raw = unzstd(payload) if block["codec"] == 1 else payload
        assert len(raw) == block["raw_size"]
        if block["codec"] == 1:
            assert length < block["raw_size"]
        block["raw"] = raw
        position += 4 + length
    assert position == manifest_offset
    assert blocks_of(data) == blocks

    # The shared block closes once it holds 1048576 bytes or more.
    shared = [b for b in blocks if any(c["block_id"] == b["id"] for c in chunks[:len(small)])]
    assert shared[0]["raw_size"] >= 1048576
    # Photos are stored raw; text is compressed.
    for f in files:
        content = b"".join(blocks[chunks[c]["block_id"]]["raw"][chunks[c]["offset"]:][:chunks[c]["length"]]
                           for c in f["chunk_ids"])
        assert content == contents[f["path"]]
        assert f["sha256"] == hashlib.sha256(content).hexdigest()
        if f["path"] == "photo.jpg":
            assert [blocks[chunks[c]["block_id"]]["codec"] for c in f["chunk_ids"]] == [0, 0]
        if f["path"] == "big.txt":
            assert [chunks[c]["length"] for c in f["chunk_ids"]] == [MIB, len(contents["big.txt"]) - MIB]


def test_deduplicated_archive_at_level_19_read_by_the_layout(tmp_path):
    rng = random.Random(5)
    large = rng.randbytes(MIB // 2) * 5                                   # 3 chunks, 2 alike
    contents = {}
    for copy in ("a", "b/c"):
        contents.update({f"{copy}/large.bin": large, f"{copy}/small.txt": b"small and alike\n" * 40,
                         f"{copy}/empty": b""})
    contents["unique.txt"] = b"only once"
    for relative, content in contents.items():
        (tmp_path / "tree" / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "tree" / relative).write_bytes(content)
    archive = tmp_path / "dedup.plom"
    plom.pack(str(tmp_path / "tree"), str(archive), level=19, dedup=True)
    data = archive.read_bytes()
    assert files_of(data, level=19) == contents
    # One block for the small files, two for the large file's three chunks
    # (the first two are alike), none for the copy.
    assert len(blocks_of(data, level=19)) == 3


def read_back(archive, out, contents):
    """Whether get, extract, Archive.get and a stream across blocks give `contents`."""
    plom.extract(archive, str(out))
    with plom.Archive(archive) as opened, opened.open("l/b.txt") as stream:
        streamed = stream.read(5)
        stream.seek(3 * MIB - 2)
        streamed += stream.read(4)
        return ({entry["path"]: plom.get(archive, entry["path"]) for entry in plom.list(archive)} == contents
                and {path: (out / path).read_bytes() for path in contents} == contents
                and {path: opened.get(path) for path in contents} == contents
                and streamed == contents["l/b.txt"][:5] + contents["l/b.txt"][3 * MIB - 2:3 * MIB + 2])


def test_level_19_blocks_of_4_mib_shared_by_files_and_chunks(tmp_path, monkeypatch):
    rng = random.Random(19)

    def text(size):  # compressible, and quick to compress at level 19
        return b"".join(rng.randbytes(2000) * 2 for _ in range(size // 4000 + 1))[:size]

    contents = {f"s/{i:02}.txt": text(60_000) for i in range(80)}  # 4.8 MB: a block closes at 4 MiB
    contents["s/empty"] = b""
    contents.update({"l/a.txt": text(MIB + MIB // 2), "l/b.txt": text(3 * MIB + 300_000),
                     "l/c.jpg": rng.randbytes(MIB + 7), "l/d.txt": text(MIB + 10)})
    tree = tmp_path / "tree"
    for relative, content in contents.items():
        (tree / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / relative).write_bytes(content)
    packed = []
    for threads in ("1", "2"):
        monkeypatch.setenv("PLOM_THREADS", threads)
        archive = str(tmp_path / f"{threads}.plom")
        plom.pack(str(tree), archive, level=19, sort=True)
        packed.append(open(archive, "rb").read())
    assert packed[0][80:] == packed[1][80:]  # past the header and its creation time
    data = packed[0]
    assert files_of(data, level=19) == contents
    assert read_back(str(tmp_path / "1.plom"), tmp_path / "out", contents)

    files, chunks, blocks = manifest_of(data, level=19)
    block_of = {f["path"]: [chunks[c]["block_id"] for c in f["chunk_ids"]] for f in files}
    # The small files' first block closed at 4 MiB; the rest make a second.
    assert len({block_of[f"s/{i:02}.txt"][0] for i in range(80)}) == 2
    assert blocks[block_of["s/00.txt"][0]]["raw_size"] >= 4 * MIB
    # a.txt's chunks and b.txt's first three share a block closed at 4 MiB;
    # b.txt's last goes on to the next. The photo's stored chunks take a
    # block each and close the open one; d.txt starts afresh.
    a, b, c, d = (block_of[f"l/{name}"] for name in ("a.txt", "b.txt", "c.jpg", "d.txt"))
    assert a == [a[0]] * 2 and b[:3] == [a[0]] * 3 and b[3] != a[0]
    assert len(set(c)) == 2 and not set(c) & set(b + d) and b[3] not in d and d == [d[0]] * 2
    assert [blocks[i]["codec"] for i in c] == [0, 0]
    assert blocks[a[0]]["raw_size"] == 4.5 * MIB
    assert max(block["raw_size"] for block in blocks) <= 5 * MIB  # what readers keep whole

    # With deduplication: a copy of b.txt and of a small file.
    (tree / "l/copy.txt").write_bytes(contents["l/b.txt"])
    (tree / "s/copy.txt").write_bytes(contents["s/07.txt"])
    contents.update({"l/copy.txt": contents["l/b.txt"], "s/copy.txt": contents["s/07.txt"]})
    archive = str(tmp_path / "dedup.plom")
    plom.pack(str(tree), archive, level=19, dedup=True)
    assert files_of(open(archive, "rb").read(), level=19) == contents
    assert read_back(archive, tmp_path / "out-dedup", contents)


def whole_tree(root):
    """A tree of what metadata keeps, and what it must record of it: files by
    path (mode, mtime_ns), directories, links (path -> target, mtime_ns), hard
    links (later name -> first). Times are set last, deepest first, since
    making an entry changes its directory's time."""
    (root / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "skipped").mkdir()
    (root / "skipped" / "inside").write_bytes(b"never seen")
    files = {"f0600": (0o600, 1_600_000_000_123_456_789), "f0640": (0o640, 1_600_000_001_000_000_001),
             "f0700": (0o700, 1), "f4755": (0o4755, 1_700_000_000_999_999_999),
             "sub/text": (0o644, 1_500_000_000_000_000_007), "big": (0o644, 1_650_000_000_000_000_000)}
    for path in files:
        (root / path).write_bytes(random.Random(path).randbytes(300_000 if path == "big" else 100))
    (root / "x.skip").write_bytes(b"excluded")
    os.link(root / "f0600", root / "sub" / "hard")
    os.link(root / "big", root / "sub" / "big2")
    links = {"absolute": "/etc/passwd", "sub/relative": "../f0640", "dangling": "nowhere/at/all",
             "outside": "../../../outside", "to-dir": "sub", "link.skip": "f0600"}
    for path, target in links.items():
        os.symlink(target, root / path)
    link_time = 1_400_000_000_000_000_042
    for path in links:
        os.utime(root / path, ns=(link_time, link_time), follow_symlinks=False)
    for path, (mode, mtime) in files.items():
        os.chmod(root / path, mode)
        os.utime(root / path, ns=(mtime, mtime))
    directories = {"empty": (0o700, 1_300_000_000_000_000_003), "skipped": (0o755, 0),
                   "sub": (0o750, 1_200_000_000_500_000_000)}
    for path, (mode, mtime) in directories.items():
        os.chmod(root / path, mode)
        os.utime(root / path, ns=(mtime, mtime))
    files["sub/hard"] = files["f0600"]
    files["sub/big2"] = files["big"]
    del links["link.skip"], directories["skipped"]
    return files, directories, {p: (t, link_time) for p, t in links.items()}, {"sub/hard": "f0600",
                                                                              "sub/big2": "big"}


def test_metadata_layout_records_the_tree_whole(tmp_path, monkeypatch):
    files, directories, links, hard_links = whole_tree(tmp_path / "tree")
    before_1970 = tmp_path / "tree" / "f0700"
    os.utime(before_1970, ns=(-1_500_000_001, -1_500_000_001))
    if os.stat(before_1970).st_mtime_ns == -1_500_000_001:  # where the file system keeps it
        files["f0700"] = (0o700, -1_500_000_001)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    written = []
    for threads in ("1", "8"):
        monkeypatch.setenv("PLOM_THREADS", threads)
        archive = tmp_path / f"{threads}.plom"
        plom.pack(str(tmp_path / "tree"), str(archive), sort=True, metadata=True,
                  exclude=["*.skip", "skipped/"])
        written.append(archive.read_bytes())
    assert written[0] == written[1]
    entries, chunks, _, tree = manifest_of(written[0], metadata=True)
    small = sorted(p for p in files if p not in ("big", "sub/big2"))
    assert [f["path"] for f in entries] == small + ["big", "sub/big2"]
    assert {f["path"]: (f["mode"], f["mtime_ns"]) for f in entries} == files
    assert tree["directories"] == [dict(path=p, mode=m, mtime_ns=t) for p, (m, t) in sorted(directories.items())]
    assert tree["links"] == [dict(path=p, target=t, mtime_ns=m) for p, (t, m) in sorted(links.items())]
    position = {f["path"]: i for i, f in enumerate(entries)}
    assert tree["hard_links"] == sorted((dict(file=position[later], first=position[first])
                                         for later, first in hard_links.items()), key=lambda h: h["file"])
    # A later name's chunks lie at its first's bytes: its content is stored once.
    by_id = {c["id"]: c for c in chunks}
    for later, first in hard_links.items():
        assert ([(by_id[c]["block_id"], by_id[c]["offset"], by_id[c]["length"])
                 for c in entries[position[later]]["chunk_ids"]] ==
                [(by_id[c]["block_id"], by_id[c]["offset"], by_id[c]["length"])
                 for c in entries[position[first]]["chunk_ids"]])
    # The link to a directory was not walked, nor any link followed.
    assert not any(f["path"].startswith(("to-dir/", "absolute")) for f in entries)
