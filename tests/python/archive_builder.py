"""Lays out .plom archives byte by byte, so that tests can damage any field.
Layouts as doc/FORMAT.md gives them: the container (header, blocks, manifest
envelope, footer) and the manifest body's sections.

Blocks are stored raw ("store") unless a test sets another codec byte; the
manifest body is stored uncompressed. Build a `Layout` with `layout_of`,
change what the test needs, then call `Layout.archive()`.
"""

import hashlib
import struct
import zlib
from dataclasses import dataclass, field

HEADER_SIZE = 80
STORE = 0
ZSTD = 1


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def deltas(values):
    previous = 0
    for value in values:
        yield varint(value - previous)
        previous = value


def text(value):
    encoded = value.encode() if isinstance(value, str) else value
    return varint(len(encoded)) + encoded


def zigzag(value):
    return (value << 1) ^ (value >> 63)


@dataclass
class FileEntry:
    path: str
    size: int
    sha256: str
    chunk_ids: list
    file_id: int = 0
    mode: int = None      # with a mode, the entry records metadata: mode and time
    mtime_ns: int = 0


@dataclass
class Tree:
    """The tree section: (path, mode, mtime_ns) directories, (path, target,
    mtime_ns) links, (file, first) hard links; texts may be bytes."""
    directories: list = field(default_factory=list)
    links: list = field(default_factory=list)
    hard_links: list = field(default_factory=list)

    def section(self):
        out = bytearray(b"TRv1" + varint(len(self.directories)))
        for path, mode, mtime_ns in self.directories:
            out += text(path) + varint(mode) + varint(zigzag(mtime_ns))
        out += varint(len(self.links))
        for path, target, mtime_ns in self.links:
            out += text(path) + text(target) + varint(zigzag(mtime_ns))
        out += varint(len(self.hard_links))
        for file, first in self.hard_links:
            out += varint(file) + varint(first)
        return bytes(out)


@dataclass
class ChunkEntry:
    id: int
    file_id: int
    offset: int
    length: int
    block_id: int


@dataclass
class BlockEntry:
    id: int
    payload: bytes
    codec: int = STORE
    raw_size: int = None      # defaults to the payload's length
    offset: int = None        # defaults to where the block is written
    length_prefix: int = None  # defaults to the payload's length


@dataclass
class Layout:
    files: list = field(default_factory=list)
    chunks: list = field(default_factory=list)
    blocks: list = field(default_factory=list)
    tree: Tree = None

    def place_blocks(self):
        """Gives every block without an offset the one it is written at."""
        position = HEADER_SIZE
        for block in self.blocks:
            if block.offset is None:
                block.offset = position
            position += 4 + len(block.payload)

    def body(self):
        """The manifest body, laid out as the packer lays it out."""
        self.place_blocks()
        strings, indexes = [], {}

        def index_of(value):
            if value not in indexes:
                indexes[value] = len(strings)
                strings.append(value)
            return indexes[value]

        file_table = bytearray(varint(len(self.files)))
        for entry in self.files:
            directory, _, name = entry.path.rpartition("/")
            file_table += varint(entry.file_id) + varint(index_of(directory))
            file_table += varint(index_of(name)) + varint(entry.size)
            if entry.mode is None:
                file_table += varint(420) + varint(0) + b"\x00"
            else:
                file_table += varint(entry.mode) + varint(zigzag(entry.mtime_ns)) + b"\x01"
            file_table += bytes.fromhex(entry.sha256)
            file_table += varint(len(entry.chunk_ids)) + b"".join(deltas(entry.chunk_ids))
            file_table += b"\x00" + varint(0)  # requested codec, group 0 (zigzag)

        chunk_table = bytearray(varint(len(self.chunks)))
        for chunk, id_delta in zip(self.chunks, deltas(c.id for c in self.chunks)):
            chunk_table += id_delta + varint(chunk.file_id) + varint(chunk.offset)
            chunk_table += varint(chunk.length) + varint(chunk.block_id)

        block_table = bytearray(varint(len(self.blocks)))
        ids = deltas(b.id for b in self.blocks)
        offsets = deltas(b.offset for b in self.blocks)
        for block, id_delta, offset_delta in zip(self.blocks, ids, offsets):
            raw_size = len(block.payload) if block.raw_size is None else block.raw_size
            block_table += id_delta + bytes([block.codec]) + offset_delta
            block_table += varint(len(block.payload)) + varint(raw_size)
            block_table += struct.pack(">Q", zlib.crc32(block.payload))

        defaults = varint(1048576) + varint(65536) + b"\x01" + varint(3) + b"\x01"
        string_table = varint(len(strings)) + b"".join(text(s) for s in strings)
        return (b"MFv2\x01" + varint(len(defaults)) + defaults + string_table
                + bytes(file_table) + bytes(chunk_table) + bytes(block_table)
                + (self.tree.section() if self.tree else b""))

    def archive(self, body=None, flags=0):
        """The whole archive file; `body` replaces the manifest body."""
        if body is None:
            body = self.body()
        data = bytearray()
        for block in self.blocks:
            prefix = len(block.payload) if block.length_prefix is None else block.length_prefix
            data += struct.pack("<I", prefix) + block.payload
        envelope = struct.pack("<IB", 1 + len(body), flags) + body
        manifest_offset = HEADER_SIZE + len(data)
        backup_offset = manifest_offset + len(envelope)
        header = struct.pack("<8sIIQQQQQQQ", b"PLOM0001", 0, 1, manifest_offset, HEADER_SIZE,
                             backup_offset, 0, 1700000000, 1, 0)
        header += struct.pack("<II", zlib.crc32(header), 0)
        footer = struct.pack("<8sQQQQ", b"PLOMEND1", manifest_offset, backup_offset, 0, 0)
        return header + bytes(data) + envelope + envelope + footer


def layout_of(contents):
    """One file entry, one chunk and one stored block per item of `contents`
    (a dict from archive path to bytes), ids counting from 0."""
    layout = Layout()
    for number, (path, content) in enumerate(contents.items()):
        digest = hashlib.sha256(content).hexdigest()
        layout.files.append(FileEntry(path, len(content), digest, [number], number))
        layout.chunks.append(ChunkEntry(number, number, 0, len(content), number))
        layout.blocks.append(BlockEntry(number, content))
    return layout
