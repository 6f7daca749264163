"""Archive failures reach Python as RuntimeError carrying the whole error
chain, joined by ": ", with nothing added or lost on the way."""

import hashlib
import os
import shutil
import struct
import subprocess
import sys

import pytest

import plom
from archive_builder import ZSTD, BlockEntry, ChunkEntry, FileEntry, Layout, layout_of

NO_SUCH_FILE = "No such file or directory (os error 2)"


def one_file_layout():
    return layout_of({"dir/a.txt": b"abc"})


def patched(data, offset, replacement):
    offset %= len(data)
    return data[:offset] + replacement + data[offset + len(replacement):]


def with_envelope_length(length):
    data = one_file_layout().archive()
    (manifest_offset,) = struct.unpack_from("<Q", data, 16)
    return patched(data, manifest_offset, struct.pack("<I", length))


def with_body(body, flags=0):
    return one_file_layout().archive(body=body, flags=flags)


def good_body():
    return one_file_layout().body()


# The defaults length and defaults as doc/FORMAT.md gives them, for bodies laid
# out by hand.
DEFAULTS = b"\x09\x80\x80\x40\x80\x80\x04\x01\x03\x01"

OPEN_ERRORS = {
    "empty file": (b"", "File too short for PLOM header"),
    "79 bytes": (one_file_layout().archive()[:79], "File too short for PLOM header"),
    "header magic": (patched(one_file_layout().archive(), 0, b"PLOM0002"), "Invalid PLOM magic"),
    "footer magic": (patched(one_file_layout().archive(), -40, b"PLOMEND2"),
                     "Invalid PLOM footer magic"),
    "manifest offset near 2**64": (
        patched(one_file_layout().archive(), 16, struct.pack("<Q", 2**64 - 2)),
        "Manifest offset beyond file end"),
    "envelope past the end": (with_envelope_length(2**32 - 1),
                              "Manifest data extends beyond file end"),
    "empty envelope": (with_envelope_length(0), "Empty manifest data"),
    "raw body flagged compressed": (with_body(good_body(), flags=1),
                                    "Failed to decompress manifest: Unknown frame descriptor"),
    "body of 3 bytes": (with_body(b"MFv"), "Manifest too short"),
    "manifest magic": (with_body(b"MFv3" + good_body()[4:]), "Invalid manifest magic"),
    "manifest version": (with_body(b"MFv2\x02" + good_body()[5:]), "Unknown manifest version: 2"),
    "body ends after the version": (with_body(b"MFv2\x01"),
                                    "Unexpected end of data reading varint at offset 5"),
    "string past the end": (with_body(b"MFv2\x01" + DEFAULTS + b"\x01\x32ab"),
                            "String table entry extends beyond data"),
    "file digest cut off": (with_body(good_body()[:45]), "File entry sha256 extends beyond data"),
    "block checksum cut off": (with_body(good_body()[:-4]),
                               "Block entry checksum extends beyond data"),
}


@pytest.mark.parametrize("data, message", OPEN_ERRORS.values(), ids=OPEN_ERRORS.keys())
@pytest.mark.parametrize("open_archive", [plom.list, plom.Archive], ids=["list", "Archive"])
def test_damaged_archive_fails_to_open(write_archive, open_archive, data, message):
    archive = write_archive(data)
    with pytest.raises(RuntimeError) as failure:
        open_archive(archive)
    assert str(failure.value) == message


def test_invalid_utf8_in_a_stored_path_names_its_cause(write_archive):
    archive = write_archive(with_body(b"MFv2\x01" + DEFAULTS + b"\x01\x02a\xff"))
    with pytest.raises(RuntimeError) as failure:
        plom.list(archive)
    message = str(failure.value)
    assert message.startswith("Invalid UTF-8 in string table: ")
    assert len(message) > len("Invalid UTF-8 in string table: ")


@pytest.mark.parametrize("call", [
    lambda: plom.get("missing.plom", "a.txt"),
    lambda: plom.list("missing.plom"),
    lambda: plom.extract("missing.plom", "out"),
    lambda: plom.info("missing.plom"),
    lambda: plom.Archive("missing.plom"),
], ids=["get", "list", "extract", "info", "Archive"])
def test_missing_archive_names_path_and_system_error(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as failure:
        call()
    assert str(failure.value) == f"Cannot open archive: missing.plom: {NO_SUCH_FILE}"
    assert os.listdir(tmp_path) == []


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def change_chunk_ids(layout):
    layout.files[0].chunk_ids = [7]


def change_block_id(layout):
    layout.chunks[0].block_id = 9


def move_block_far(layout):
    layout.blocks[0].offset = 2**64 - 2


def lengthen_payload_prefix(layout):
    layout.blocks[0].length_prefix = 2**32 - 1


def empty_zstd_payload(layout):
    layout.blocks[0].codec = ZSTD
    layout.blocks[0].payload = b""


def lengthen_chunk(layout):
    layout.chunks[0].length = 4


def change_content(layout):
    layout.blocks[0].payload = b"abd"


def unchanged(layout):
    pass


def zstd_of_zeros(size):
    """One zstd frame of `size` zero bytes, made of run-length blocks."""
    frame = b"\x28\xb5\x2f\xfd\xa0" + struct.pack("<I", size)  # single segment, 4-byte size
    left = size
    while left:
        count = min(left, 128 * 1024)
        left -= count
        frame += struct.pack("<I", count << 3 | 1 << 1 | (left == 0))[:3] + b"\x00"
    return frame


def ten_bytes_from_ten_large_blocks(layout):
    """Ten block entries naming one frame of 8 MiB; a byte from the end of each."""
    layout.blocks[0].codec = ZSTD
    layout.blocks[0].payload = zstd_of_zeros(8 << 20)
    layout.place_blocks()
    for number in range(1, 10):
        layout.blocks.append(BlockEntry(number, b"", ZSTD, offset=layout.blocks[0].offset))
    layout.chunks = [ChunkEntry(number, 0, (8 << 20) - 1, 1, number) for number in range(10)]
    layout.files[0].chunk_ids = list(range(10))


READ_ERRORS = {
    "path not stored": (unchanged, "dir/b.txt", "File not found in archive: dir/b.txt"),
    "backslash separator": (unchanged, "dir\\a.txt", "File not found in archive: dir\\a.txt"),
    "chunk missing": (change_chunk_ids, "dir/a.txt", "Chunk 7 not found"),
    "block missing": (change_block_id, "dir/a.txt", "Block 9 not found"),
    "block offset near 2**64": (move_block_far, "dir/a.txt", "Block 0 offset beyond file end"),
    "payload past the end": (lengthen_payload_prefix, "dir/a.txt",
                             "Block 0 payload extends beyond file end"),
    "empty zstd payload": (empty_zstd_payload, "dir/a.txt",
                           "Failed to decompress block: incomplete frame"),
    "chunk past its block": (lengthen_chunk, "dir/a.txt",
                             "Chunk 0 slice 0..4 exceeds block 0 size 3"),
    "decoding out of proportion": (
        ten_bytes_from_ten_large_blocks, "dir/a.txt",
        "Reading dir/a.txt stopped: 75497472 bytes decoded for 10 bytes, out of proportion"),
    "content changed": (change_content, "dir/a.txt",
                        f"Hash mismatch for dir/a.txt: expected {sha256(b'abc')}, "
                        f"got {sha256(b'abd')}"),
}


@pytest.mark.parametrize("change, path, message", READ_ERRORS.values(), ids=READ_ERRORS.keys())
@pytest.mark.parametrize("read", [
    plom.get,
    lambda archive, path: plom.Archive(archive).get(path),
], ids=["get", "Archive.get"])
def test_damaged_content_fails_to_read(write_archive, read, change, path, message):
    layout = one_file_layout()
    change(layout)
    archive = write_archive(layout.archive())
    with pytest.raises(RuntimeError) as failure:
        read(archive, path)
    assert str(failure.value) == message


def test_extract_stops_at_the_first_damaged_file(write_archive, tmp_path):
    layout = layout_of({"first.txt": b"one", "second.txt": b"two", "third.txt": b"three"})
    layout.blocks[1].payload = b"twx"
    archive = write_archive(layout.archive())
    output = tmp_path / "out"
    with pytest.raises(RuntimeError) as failure:
        plom.extract(archive, str(output))
    assert str(failure.value) == (
        f"Hash mismatch for second.txt: expected {sha256(b'two')}, got {sha256(b'twx')}")
    assert os.listdir(output) == ["first.txt"]


def test_extract_refuses_a_path_that_climbs_out(write_archive, tmp_path):
    archive = write_archive(layout_of({"../escaped.txt": b"x"}).archive())
    with pytest.raises(RuntimeError) as failure:
        plom.extract(archive, str(tmp_path / "out"))
    assert str(failure.value) == "Refusing to extract unsafe path: ../escaped.txt"
    assert not (tmp_path / "escaped.txt").exists() and not (tmp_path / "out").exists()


def repeated_files(sizes_mib, blocks_per_file=1):
    """An archive of files of the given sizes in MiB, each of 1 MiB chunks
    that point in turn at `blocks_per_file` stored blocks of its own: large
    files that cost the archive little."""
    layout = Layout()
    for number, (path, mib) in enumerate(sizes_mib.items()):
        pieces = [hashlib.sha256(f"{path} {k}".encode()).digest() * (1 << 15)  # 1 MiB
                  for k in range(blocks_per_file)]
        first_block = len(layout.blocks)
        layout.blocks += [BlockEntry(first_block + k, piece) for k, piece in enumerate(pieces)]
        digest = hashlib.sha256()
        chunk_ids = list(range(len(layout.chunks), len(layout.chunks) + mib))
        for k, id in enumerate(chunk_ids):
            digest.update(pieces[k % blocks_per_file])
            layout.chunks.append(ChunkEntry(id, number, 0, 1 << 20, first_block + k % blocks_per_file))
        layout.files.append(FileEntry(path, mib << 20, digest.hexdigest(), chunk_ids, number))
    return layout.archive()


def run_python(code, prefix=()):
    """Runs `code` in a fresh interpreter that imports plom as this one does;
    its standard output and error, joined."""
    child = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=120)
    return child.stdout + child.stderr


def test_extract_stops_at_once_when_a_file_cannot_be_written(write_archive, tmp_path):
    """A file too large for the file size limit fails before it is read (its
    room is set aside first), not once it has been read to its end: of its
    256 MiB, which read the 32 MiB of its 32 blocks over and over, at most
    what is fetched ahead when it is opened is read (a range of up to 32 MiB,
    and the block left over)."""
    pytest.importorskip("resource")
    archive = write_archive(repeated_files({"big": 256}, blocks_per_file=32))
    output = tmp_path / "out"
    outcome = run_python(f"""
import io, resource, signal, plom
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, resource.RLIM_INFINITY))
class Counting(io.FileIO):
    read_bytes = 0
    def readinto(self, buffer):
        got = super().readinto(buffer)
        Counting.read_bytes += got or 0
        return got
archive = plom.Archive.from_file(Counting({archive!r}))
opened = Counting.read_bytes
try:
    archive.extract({str(output)!r})
except RuntimeError as error:
    print(error)
print("not read on" if Counting.read_bytes - opened < 40 << 20 else
      f"{{Counting.read_bytes - opened}} bytes read")
""")
    assert outcome == f"Failed to write {output}/big: File too large (os error 27)\nnot read on\n"
    assert not output.exists() or list(output.iterdir()) == []


def in_own_tmpfs(code, mount_point):
    """Runs `code` with a tmpfs of 8 MiB mounted at `mount_point` in a mount
    namespace of its own (a user namespace too, without root)."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("needs unshare and mount (util-linux)")
    root = ["--map-root-user"] if os.geteuid() != 0 else []
    probe = subprocess.run(["unshare", *root, "--mount", "mount", "-t", "tmpfs", "-o", "size=8m",
                            "tmpfs", str(mount_point)], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"may not mount a tmpfs here: {probe.stderr.strip()}")
    script = f"mount -t tmpfs -o size=8m tmpfs {mount_point} && exec \"$0\" \"$@\""
    return run_python(code, ["unshare", *root, "--mount", "sh", "-c", script])


def test_extract_refuses_what_the_file_system_cannot_hold(write_archive, tmp_path):
    archive = write_archive(repeated_files({"a": 5, "sub/b": 5}))
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    output = mount_point / "out"
    outcome = in_own_tmpfs(f"""
import os, plom
space = os.statvfs({str(mount_point)!r})
print(space.f_bavail * space.f_frsize, "bytes free")
try:
    plom.extract({archive!r}, {str(output)!r})
except RuntimeError as error:
    print(error)
print(os.listdir({str(mount_point)!r}))
""", mount_point)
    free = int(outcome.split()[0])
    assert outcome == (f"{free} bytes free\n"
                       f"Not enough free space in {output}: 10485760 bytes needed, {free} bytes free\n[]\n")


def test_pack_reports_context_over_the_system_error(sample_tree, tmp_path):
    output = str(tmp_path / "no-such-dir" / "out.plom")
    with pytest.raises(RuntimeError) as failure:
        plom.pack(str(sample_tree), output)
    assert str(failure.value) == f"creating {output}: {NO_SUCH_FILE}"


def test_pack_of_a_missing_directory_shows_the_walk_error(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError) as failure:
        plom.pack(missing, str(tmp_path / "out.plom"))
    assert str(failure.value) == (
        f"IO error for operation on {missing}: {NO_SUCH_FILE}: {NO_SUCH_FILE}")
    assert not (tmp_path / "out.plom").exists()


def refuses_huge_allocations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as setting:
            return setting.read().strip() in ("0", "2")
    except OSError:
        return False


@pytest.mark.skipif(not refuses_huge_allocations(),
                    reason="needs a system that refuses a 4 TiB allocation outright")
def test_content_too_large_for_memory_raises_memory_error(write_archive):
    # Every chunk id names the same 2 MiB chunk: 2**21 of them describe 4 TiB.
    layout = layout_of({"bomb": bytes(1 << 21)})
    layout.files[0].chunk_ids = [0] * (1 << 21)
    archive = write_archive(layout.archive())
    with pytest.raises(MemoryError):
        plom.get(archive, "bomb")
    # The module stays usable afterwards.
    with pytest.raises(RuntimeError) as failure:
        plom.get(archive, "nope")
    assert str(failure.value) == "File not found in archive: nope"
