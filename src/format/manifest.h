// The manifest: the archive's table of contents, and its binary encoding.
//
// Body: "MFv2", version byte 1, defaults, string table, file table, chunk
// table, block table; integers as varints. Paths are stored as a directory
// and a name, both indexes into the string table. Digests are raw bytes in
// the body and in the model alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/archive_bytes.h"
#include "format/chunk_ids.h"
#include "format/codec.h"
#include "format/digest.h"
#include "format/error.h"
#include "format/zstd_stream.h"
#include "platform/buffer.h"
#include "platform/units.h"

namespace plom {

// The stored `permissions`: executable by anyone (octal 755) or not (octal
// 644); no other mode bit is kept.
inline constexpr uint64_t EXECUTABLE_PERMISSIONS = 0755;
inline constexpr uint64_t PLAIN_PERMISSIONS = 0644;

// The fewest bytes one file entry takes in a body: every varint one byte,
// the flag byte, the digest, the chunk count, the codec byte and the group.
inline constexpr uint64_t MIN_FILE_ENTRY_SIZE = 6 + 1 + 32 + 1 + 1 + 1;

// Bodies longer than this are compressed as consecutive zstd frames of this
// many body bytes each, the last one shorter (readers join consecutive
// frames), so that the packer can compress them while it still writes
// blocks. A body of at most this size is one frame.
inline constexpr size_t MANIFEST_SEGMENT_SIZE = 1 * MiB;

// The envelope's flag byte when the body that follows is zstd-compressed.
inline constexpr uint8_t ENVELOPE_ZSTD_FLAG = 0x01;

// The largest manifest body the packer writes and a compressed envelope may
// decode to. A hostile envelope of a few kilobytes can otherwise expand to
// gigabytes, and the decoded model takes up to about fifteen times the
// body's size. 256 MiB of body is some four million files, more than the
// packer is built for; it refuses larger manifests outright, so no archive
// it writes can reach this limit.
inline constexpr uint64_t MAX_MANIFEST_BODY_SIZE = 256 * MiB;

// What decoding may build from an archive of N bytes: about this many bytes
// of model (entries, chunk id lists, joined paths, index entries) per
// archive byte, plus a fixed allowance. Archives that pack writes stay well
// below: an archive of real files takes less than one, and one of 100,000
// empty files in 100 folders, nearly all manifest, about 10. A hostile
// manifest that compresses millions of entries, or one long string shared
// by every path, into a few kilobytes is refused before it is built.
inline constexpr uint64_t MODEL_BYTES_PER_ARCHIVE_BYTE = 32;
inline constexpr uint64_t MODEL_ALLOWANCE = 32 * MiB;
// That budget for an archive of `archive_size` bytes, saturating. Opening
// also bounds the decompressed body by it.
uint64_t manifest_model_budget(uint64_t archive_size);

// Tree metadata, recorded only when asked for (pack's `metadata`): a file's
// every mode bit and modification time, the tree's directories and symbolic
// links, which files are hard links of which. Readers that know nothing of
// it find it in fields they ignore, and see the files alone.
//
// A file entry's flag bit 0: its `permissions` hold every mode bit (at most
// MODE_BITS) and its `reserved` field its modification time.
inline constexpr uint8_t ENTRY_FLAG_METADATA = 0x01;
inline constexpr uint64_t MODE_BITS = 07777;

// A file as the manifest lists it. The path's bytes are not the entry's
// own: a decoded Manifest keeps every path in one buffer, and whoever sets
// one otherwise keeps its bytes for as long as the entry is used.
struct FileEntry {
  std::string_view path() const { return {path_data_, path_size_}; }
  void set_path(std::string_view path) {
    PLOM_INVARIANT(path.size() <= UINT32_MAX, "a path longer than a file entry holds");
    path_data_ = path.data();
    path_size_ = uint32_t(path.size());
  }

  uint64_t size = 0;
  Sha256Digest sha256{};
  ChunkIds chunk_ids;
  uint64_t file_id = 0;
  // Without metadata: EXECUTABLE_PERMISSIONS or PLAIN_PERMISSIONS.
  uint64_t permissions = PLAIN_PERMISSIONS;
  // Nanoseconds since 1970, with metadata; stored zigzag in `reserved`,
  // which is 0 without it.
  int64_t mtime_ns = 0;

 private:
  const char* path_data_ = "";
  uint32_t path_size_ = 0;

 public:
  // Here, in the room the path's length leaves, so an entry stays 96 bytes.
  bool has_metadata = false;
};

// What the packer records of a file after its entry, never read back: the
// codec it asked for and the group of files packed together.
struct FilePacking {
  std::optional<Codec> requested_codec;
  std::optional<int64_t> group;
};

struct ChunkEntry {
  uint64_t id = 0;
  uint64_t file_id = 0;
  uint64_t offset = 0;  // within the block's decoded bytes
  uint64_t length = 0;
  uint64_t block_id = 0;
};

struct BlockEntry {
  uint64_t id = 0;
  Codec codec = Codec::store;
  uint64_t offset = 0;   // absolute position of the block's length prefix
  uint64_t stored_size = 0;
  uint64_t raw_size = 0;
  uint32_t checksum = 0;  // CRC-32 of the payload as stored
};

// A directory of the tree, empty or not (one that holds files is implied by
// their paths; recording it keeps its mode and time).
struct DirectoryEntry {
  std::string path;
  uint32_t mode = 0;  // at most MODE_BITS
  int64_t mtime_ns = 0;

  bool operator==(const DirectoryEntry&) const = default;
};

// A symbolic link, as it was: its target text is never resolved when packing.
struct LinkEntry {
  std::string path;
  std::string target;  // not empty, no NUL
  int64_t mtime_ns = 0;

  bool operator==(const LinkEntry&) const = default;
};

// The file at position `file` in the file table is a hard link of the one
// at `first` (first < file): same size, digest and chunks.
struct HardLink {
  uint64_t file = 0;
  uint64_t first = 0;

  bool operator==(const HardLink&) const = default;
};

// What the tree section after the block table holds, in stored order:
// directories parents first, links and hard links in walk order.
struct TreeMetadata {
  std::vector<DirectoryEntry> directories;
  std::vector<LinkEntry> links;
  std::vector<HardLink> hard_links;

  bool operator==(const TreeMetadata&) const = default;
};

// The writer's settings that a manifest records as its defaults; the
// packer's choice (write/policy.h), read back as they were written.
struct ManifestSettings {
  uint64_t chunk_size = 0;
  uint64_t small_file_limit = 0;
  uint64_t compression_level = 0;  // of the blocks
};

struct Manifest {
  uint64_t chunk_size = 0;
  uint64_t small_file_limit = 0;
  Codec codec = Codec::zstd;
  uint64_t compression_level = 0;
  std::string mode = "balanced";
  std::vector<FileEntry> files;  // their paths in path_bytes
  std::unique_ptr<char[]> path_bytes;
  std::vector<ChunkEntry> chunks;
  std::vector<BlockEntry> blocks;
  // Present when the archive records its whole tree.
  std::optional<TreeMetadata> tree;
};

// Encodes a body as its records arrive, so that no list of entries need be
// kept: each file's path as soon as its place in file order is known (the
// string table), each file once it is complete, each chunk and block once
// its place is known. Once what follows the string table fills a segment of
// `segment_size` bytes, the body is cut into segments, each to be
// compressed alone (readers join consecutive frames): the part up to the
// file count, and the rest from the first file entry on, each cut every
// `segment_size` bytes. A smaller body stays one segment, one frame.
class ManifestEncoder {
 public:
  // `settings`: what the defaults record.
  explicit ManifestEncoder(const ManifestSettings& settings, size_t segment_size = MANIFEST_SEGMENT_SIZE);
  ~ManifestEncoder();
  ManifestEncoder(ManifestEncoder&&) noexcept;

  // The next file's path, in file order.
  void add_path(std::string_view path);
  // Once every path is added: writes magic, version, defaults, the string
  // table and the file count.
  void end_paths();
  // The next file in file order, once its path is added.
  void add_file(const FileEntry& file, const FilePacking& packing = {});
  // At any time, each in ascending id order.
  void add_chunk(const ChunkEntry& chunk);
  void add_block(const BlockEntry& block);
  // Once every file is added: the chunk and block tables join the body, then
  // the tree section when `tree` is given.
  void finish(const TreeMetadata* tree = nullptr);

  // A piece of the body and where it goes: the pieces of the part up to the
  // file count come first, in the order taken, then the others.
  struct Segment {
    std::string bytes;
    bool leading = false;
  };
  // The next segment ready to compress; after finish(), with `last`, the
  // rest however short.
  std::optional<Segment> take_segment(bool last = false);
  // Bytes of body so far.
  uint64_t body_size() const { return taken_ + prefix_.size() + rest_.size(); }
  // Right after end_paths: the bytes up to the file count.
  uint64_t leading_size() const { return prefix_.size(); }

 private:
  class StringTable;
  struct PathIndexes {
    uint32_t directory;
    uint32_t name;
  };

  ManifestSettings settings_;
  size_t segment_size_;
  std::unique_ptr<StringTable> strings_;  // until end_paths
  std::vector<PathIndexes> indexes_;      // one per file
  size_t next_file_ = 0;
  std::string prefix_;  // up to the file count, not taken yet
  std::string rest_;    // from the first file entry on, not taken yet
  std::string chunk_table_;
  std::string block_table_;
  uint64_t taken_ = 0;
  uint64_t chunk_count_ = 0;
  uint64_t block_count_ = 0;
  uint64_t previous_chunk_ = 0;
  uint64_t previous_block_ = 0;
  uint64_t previous_offset_ = 0;
  bool paths_ended_ = false;
  bool finished_ = false;
  bool split_ = false;
};

// Compresses segments, each as one zstd frame at `level` with its size
// recorded in the frame header. The envelope, not each segment, gives up on
// compression when it does not pay (manifest_envelope below).
class ManifestCompressor {
 public:
  explicit ManifestCompressor(int level);

  // Fails with "zstd compress manifest".
  Result<std::string> compress(std::string_view segment);

 private:
  ZstdStreamEncoder encoder_;
  ByteBuffer frame_;
};

// An envelope in pieces, so that a large one is never copied whole: the
// flag byte, then the pieces back to back.
struct ManifestEnvelope {
  uint8_t flag = 0;
  std::vector<std::string> pieces;

  uint64_t size() const;
  std::string bytes() const;  // joined
};

// The envelope from every segment's frame, in order, for a body of
// `body_size` bytes: the flag 1 and the frames when together they are
// strictly smaller than the body, else the flag 0 and the body, decoded back
// from them. Fails with "manifest too large: {n} bytes" past `limit`.
Result<ManifestEnvelope> manifest_envelope(std::vector<std::string> frames, uint64_t body_size,
                                           uint64_t limit = MAX_MANIFEST_BODY_SIZE);

// The envelope for the container: a flag byte (1 when the body is
// zstd-compressed at `level`, which is kept only when it is strictly
// smaller) and the body. Fails on a programming error ("zstd compress
// manifest") and on a body larger than MAX_MANIFEST_BODY_SIZE ("manifest too
// large: {n} bytes").
// `packing` is empty or gives each file's, in file order.
Result<std::string> encode_manifest(std::span<const FileEntry> files, std::span<const ChunkEntry> chunks,
                                    std::span<const BlockEntry> blocks, const ManifestSettings& settings,
                                    int level, std::span<const FilePacking> packing = {},
                                    const TreeMetadata* tree = nullptr);

// The uncompressed body alone, as encode_manifest joins it before compressing.
std::string encode_manifest_body(std::span<const FileEntry> files, std::span<const ChunkEntry> chunks,
                                 std::span<const BlockEntry> blocks, const ManifestSettings& settings,
                                 std::span<const FilePacking> packing = {},
                                 const TreeMetadata* tree = nullptr);

// Copies an envelope's body, the `stored` bytes of the archive, into `out`,
// decompressing it (consecutive zstd frames) when `compressed`; a compressed
// body may decode to at most `limit` bytes. Errors: "Failed to decompress
// manifest" over the zstd error name, "incomplete frame" or "manifest
// decodes to more than {limit} bytes"; "Failed to decompress manifest" or
// "Failed to read manifest" over "archive changed on disk while it was read".
Status load_manifest_body(const ArchiveBytes& bytes, ByteRange stored, bool compressed,
                          uint64_t limit, ByteBuffer& out);

// Decodes the stored envelope, flag byte and body, at `envelope` in an
// archive that counts as `archive_size` bytes (see MappedArchive::open): the
// body, decompressed if so flagged, is bounded by MAX_MANIFEST_BODY_SIZE and
// the model budget, then decoded as below. Errors: those of
// load_manifest_body and decode_manifest, and "Failed to read archive" over
// "archive changed on disk while it was read" when the flag byte is gone.
// `envelope` is not empty.
Result<Manifest> decode_manifest_envelope(const ArchiveBytes& bytes, ByteRange envelope,
                                          uint64_t archive_size);

// Decodes an uncompressed body that came from an archive of `archive_size`
// bytes. The body is untrusted: besides the format's own messages, a missing
// single byte fails with "Unexpected end of data reading byte at offset
// {pos}" and a path reference past the string table with "File entry {n}
// directory index {i} out of range ({count} strings)" (or "name index").
// Counts are never trusted for reservations, and a model that would pass the
// budget above fails, before it is built, with "Manifest too large for an
// archive of {archive_size} bytes: {what}" ("{n} files", "{n} chunk ids in
// file entry {i}", "path of file entry {i}", "{n} strings", "{n} chunks",
// "{n} blocks", "{n} directories", "{n} links", "{n} hard links"). A tree
// section is read where the bytes after the block table start with its
// magic; its own failures are listed in the format's documentation.
Result<Manifest> decode_manifest(std::span<const uint8_t> body, uint64_t archive_size);
// The same for a body stored as it is, the archive's size taken as its own.
Result<Manifest> decode_manifest(std::span<const uint8_t> body);

}  // namespace plom
