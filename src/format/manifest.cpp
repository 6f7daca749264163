#include "format/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "format/coding.h"
#include "format/digest.h"
#include "format/utf8.h"
#include "format/zstd_stream.h"

namespace plom {

namespace {

constexpr char MANIFEST_MAGIC[] = "MFv2";
constexpr size_t MAGIC_SIZE = 4;
constexpr uint8_t MANIFEST_VERSION = 1;
constexpr uint8_t BALANCED_BYTE = 1;
constexpr int64_t NO_GROUP = -1;
constexpr size_t DIGEST_SIZE = 32;
constexpr size_t CHECKSUM_SIZE = 8;
constexpr char TREE_MAGIC[] = "TRv1";
// First output capacity when decompressing a body: room for this many
// times the stored bytes, at least INITIAL_BODY_CAPACITY; it grows from
// there. A body's digests do not compress, so a body seldom comes to more,
// and room not written to is only address space: most bodies are decoded
// without a copy for growth.
constexpr size_t INITIAL_BODY_CAPACITY = 64 * KiB;
constexpr uint64_t BODY_ROOM_PER_STORED_BYTE = 4;

// The smallest encoding of each kind of entry: every varint one byte, plus
// the fixed bytes. Counts in a body are untrusted; reservations are capped by
// what the remaining bytes could hold.
constexpr size_t MIN_STRING_SIZE = 1;
constexpr size_t MIN_FILE_SIZE = 6 + 1 + DIGEST_SIZE + 1 + 1 + 1;
constexpr size_t MIN_CHUNK_SIZE = 5;
constexpr size_t MIN_BLOCK_SIZE = 5 + CHECKSUM_SIZE;
constexpr size_t MIN_DIRECTORY_SIZE = 4;   // a path of one byte
constexpr size_t MIN_LINK_SIZE = 5;        // a path and a target of one byte each
constexpr size_t MIN_HARD_LINK_SIZE = 2;

// A file entry's directory and name in the string table, kept while the
// file table is read and its paths are not yet joined.
struct PathParts {
  uint32_t directory;
  uint32_t name;
};

// What each decoded item costs in memory, charged against the model budget:
// the entry itself and its place in the archive's indexes (the path index
// holds up to four 32-bit slots a file), and while decoding its path's
// parts. A path's own bytes are charged as it is read.
constexpr uint64_t STRING_COST = sizeof(std::string_view);
constexpr uint64_t FILE_COST = sizeof(FileEntry) + 4 * sizeof(uint32_t) + sizeof(PathParts);
constexpr uint64_t CHUNK_ID_COST = sizeof(uint64_t);
constexpr uint64_t CHUNK_COST = sizeof(ChunkEntry) + 32;
constexpr uint64_t BLOCK_COST = sizeof(BlockEntry) + 32 + 32;
constexpr uint64_t DIRECTORY_COST = sizeof(DirectoryEntry) + 32;
constexpr uint64_t LINK_COST = sizeof(LinkEntry) + 64;
constexpr uint64_t HARD_LINK_COST = sizeof(HardLink);

void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct SplitPath {
  std::string_view directory;
  std::string_view name;
};

// Cuts at the last slash, which neither part keeps: "a/b/c" gives "a/b" and "c", while "c" gives
// an empty directory. rebuild_path puts the slash back only when the directory is not empty.
SplitPath split_path(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Each distinct text once, in order of first appearance. The texts are
// copied into pieces of storage that never move, so the views that key the
// index stay valid however many come.
class ManifestEncoder::StringTable {
 public:
  // The index given to a new text is the size of texts_ before it is added, so the map entry is
  // made ahead of the push_back. The key has to be the kept copy, since the caller's text need not
  // outlive the call.
  uint64_t index_of(std::string_view text) {
    auto found = indexes_.find(text);
    if (found != indexes_.end()) return found->second;
    const std::string_view kept = keep(text);
    indexes_.emplace(kept, texts_.size());
    texts_.push_back(kept);
    return texts_.size() - 1;
  }
  void write(std::string& out) const {
    write_varint(out, texts_.size());
    for (auto text : texts_) {
      write_varint(out, text.size());
      out.append(text);
    }
  }

 private:
  static constexpr size_t PIECE_SIZE = 64 * KiB;

  std::string_view keep(std::string_view text) {
    // A text that does not fit in the last piece opens a new one, and the old tail stays unused.
    // The test for no pieces is needed as well: at the start piece_used_ is 0, so a short text
    // would seem to fit in a piece that does not exist.
    if (text.size() > PIECE_SIZE - piece_used_ || pieces_.empty()) {
      pieces_.push_back(std::make_unique<char[]>(std::max(PIECE_SIZE, text.size())));
      piece_used_ = 0;
    }
    char* at = pieces_.back().get() + piece_used_;
    std::copy(text.begin(), text.end(), at);
    piece_used_ += text.size();
    // Without this cap piece_used_ would exceed PIECE_SIZE, and the unsigned subtraction above
    // would wrap to a huge amount of free room. Capped, it leaves no room, so the next text that
    // is not empty opens a new piece.
    if (text.size() > PIECE_SIZE) piece_used_ = PIECE_SIZE;  // a piece of its own
    return {at, text.size()};
  }

  std::unordered_map<std::string_view, uint64_t> indexes_;
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<char[]>> pieces_;
  size_t piece_used_ = 0;
};

namespace {

// Sorts pointers, so the caller's list keeps its order and must outlive the result. Ascending ids
// keep the stored differences small, and entries with equal ids stay in the order given.
template <typename Entry>
std::vector<const Entry*> sorted_by_id(std::span<const Entry> entries) {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->id < b->id; });
  return sorted;
}

}  // namespace

ManifestEncoder::ManifestEncoder(const ManifestSettings& settings, size_t segment_size)
    : settings_(settings),
      segment_size_(segment_size),
      strings_(std::make_unique<StringTable>()) {}

// Defined here rather than inline because destroying the owned StringTable needs its full
// definition.
ManifestEncoder::~ManifestEncoder() = default;
ManifestEncoder::ManifestEncoder(ManifestEncoder&&) noexcept = default;

// The order of these calls matters: the n-th add_file takes the n-th pair of indexes recorded
// here, without comparing paths.
void ManifestEncoder::add_path(std::string_view path) {
  PLOM_INVARIANT(strings_ != nullptr, "a path added after the string table was written");
  auto [directory, name] = split_path(path);
  const uint64_t directory_index = strings_->index_of(directory);
  const uint64_t name_index = strings_->index_of(name);
  PLOM_INVARIANT(name_index <= UINT32_MAX, "more strings than a manifest can index");
  indexes_.push_back({uint32_t(directory_index), uint32_t(name_index)});
}

void ManifestEncoder::end_paths() {
  std::string defaults;
  write_varint(defaults, settings_.chunk_size);
  write_varint(defaults, settings_.small_file_limit);
  defaults.push_back(char(codec_row(Codec::zstd).byte));
  write_varint(defaults, settings_.compression_level);
  defaults.push_back(char(BALANCED_BYTE));
  prefix_.append(MANIFEST_MAGIC, MAGIC_SIZE);
  prefix_.push_back(char(MANIFEST_VERSION));
  write_varint(prefix_, defaults.size());
  prefix_ += defaults;
  strings_->write(prefix_);
  strings_.reset();
  write_varint(prefix_, indexes_.size());
  paths_ended_ = true;
}

void ManifestEncoder::add_file(const FileEntry& file, const FilePacking& packing) {
  PLOM_INVARIANT(next_file_ < indexes_.size(), "a file added before its path");
  const PathIndexes indexes = indexes_[next_file_++];
  write_varint(rest_, file.file_id);
  write_varint(rest_, indexes.directory);
  write_varint(rest_, indexes.name);
  write_varint(rest_, file.size);
  write_varint(rest_, file.permissions);
  write_varint(rest_, file.has_metadata ? zigzag_encode(file.mtime_ns) : 0);  // reserved
  rest_.push_back(char(file.has_metadata ? ENTRY_FLAG_METADATA : 0));
  append_bytes(rest_, file.sha256);
  write_varint(rest_, file.chunk_ids.size());
  uint64_t previous = 0;
  for (uint64_t id : file.chunk_ids) {
    write_varint(rest_, id - previous);
    previous = id;
  }
  rest_.push_back(char(requested_codec_byte(packing.requested_codec)));
  write_varint(rest_, zigzag_encode(packing.group.value_or(NO_GROUP)));
}

// Chunks and blocks collect in tables of their own because the body puts each count before its
// entries, and the counts are known only at finish.
void ManifestEncoder::add_chunk(const ChunkEntry& chunk) {
  write_varint(chunk_table_, chunk.id - previous_chunk_);
  previous_chunk_ = chunk.id;
  write_varint(chunk_table_, chunk.file_id);
  write_varint(chunk_table_, chunk.offset);
  write_varint(chunk_table_, chunk.length);
  write_varint(chunk_table_, chunk.block_id);
  ++chunk_count_;
}

void ManifestEncoder::add_block(const BlockEntry& block) {
  write_varint(block_table_, block.id - previous_block_);
  previous_block_ = block.id;
  block_table_.push_back(char(codec_row(block.codec).byte));
  write_varint(block_table_, block.offset - previous_offset_);
  previous_offset_ = block.offset;
  write_varint(block_table_, block.stored_size);
  write_varint(block_table_, block.raw_size);
  // Widened to 64 bits, most significant byte first.
  const uint8_t checksum[CHECKSUM_SIZE] = {0, 0, 0, 0, uint8_t(block.checksum >> 24), uint8_t(block.checksum >> 16),
                                           uint8_t(block.checksum >> 8), uint8_t(block.checksum)};
  append_bytes(block_table_, checksum);
  ++block_count_;
}

namespace {

void write_tree_section(std::string& out, const TreeMetadata& tree) {
  out.append(TREE_MAGIC, MAGIC_SIZE);
  write_varint(out, tree.directories.size());
  for (const DirectoryEntry& directory : tree.directories) {
    write_text(out, directory.path);
    write_varint(out, directory.mode);
    write_varint(out, zigzag_encode(directory.mtime_ns));
  }
  write_varint(out, tree.links.size());
  for (const LinkEntry& link : tree.links) {
    write_text(out, link.path);
    write_text(out, link.target);
    write_varint(out, zigzag_encode(link.mtime_ns));
  }
  write_varint(out, tree.hard_links.size());
  for (const HardLink& link : tree.hard_links) {
    write_varint(out, link.file);
    write_varint(out, link.first);
  }
}

}  // namespace

void ManifestEncoder::finish(const TreeMetadata* tree) {
  PLOM_INVARIANT(paths_ended_ && next_file_ == indexes_.size(), "fewer files than paths");
  indexes_ = {};
  write_varint(rest_, chunk_count_);
  rest_ += chunk_table_;
  chunk_table_ = {};
  write_varint(rest_, block_count_);
  rest_ += block_table_;
  block_table_ = {};
  if (tree) write_tree_section(rest_, *tree);
  finished_ = true;
}

namespace {

std::string cut_front(std::string& text, size_t most) {
  const size_t length = std::min(text.size(), most);
  std::string front = text.substr(0, length);
  text.erase(0, length);
  return front;
}

}  // namespace

// Returns the next piece of the body, or nothing while too little has gathered; with `last` set
// after finish, repeated calls drain the remainder. The prefix comes out completely before any of
// rest_, and the two never share a piece once the body is split. With segments of 100 bytes, a
// prefix of 250 and a rest of 130 give 100, 100, 50, 100 and, at the end, 30.
std::optional<ManifestEncoder::Segment> ManifestEncoder::take_segment(bool last) {
  // The body is cut only once what follows the string table fills a
  // segment, which depends on the bytes alone; a smaller body stays whole.
  if (!split_ && rest_.size() >= segment_size_) split_ = true;
  if (!split_) {
    if (!(last && finished_)) return std::nullopt;
    // A body whose rest never filled a segment is joined first and cut afterwards: with segments
    // of 100, a prefix of 80 and a rest of 60 leave as 100 and 40, not as 80 and 60.
    prefix_ += rest_;
    rest_.clear();
    split_ = true;
  }
  std::optional<Segment> segment;
  if (paths_ended_ && !prefix_.empty()) {
    segment = Segment{cut_front(prefix_, segment_size_), true};
  } else if (rest_.size() >= segment_size_ || (last && finished_ && !rest_.empty())) {
    segment = Segment{cut_front(rest_, segment_size_), false};
  }
  if (segment) taken_ += segment->bytes.size();
  return segment;
}

ManifestCompressor::ManifestCompressor(int level) : encoder_(level, ZstdStreamEncoder::ContentSize::recorded) {}

// Each segment becomes a frame that manifest_envelope can decode by itself. frame_ is a work
// buffer used again by the next call, so the result is copied out of it.
Result<std::string> ManifestCompressor::compress(std::string_view segment) {
  auto made = encoder_.compress({reinterpret_cast<const uint8_t*>(segment.data()), segment.size()}, false, frame_);
  if (!made) return fail(ArchiveError("zstd compress manifest"));
  return std::string(reinterpret_cast<const char*>(frame_.data()), frame_.size());
}

uint64_t ManifestEnvelope::size() const {
  uint64_t size = 1;
  for (const std::string& piece : pieces) size += piece.size();
  return size;
}

std::string ManifestEnvelope::bytes() const {
  std::string joined(1, char(flag));
  for (const std::string& piece : pieces) joined += piece;
  return joined;
}

// `body_size` must be the total length of the segments the frames were made from. It decides both
// the limit and the choice of form, and is checked against the decoded bytes only when the plain
// form is chosen.
Result<ManifestEnvelope> manifest_envelope(std::vector<std::string> frames, uint64_t body_size, uint64_t limit) {
  // The reader refuses compressed bodies that decode past the same limit.
  if (body_size > limit) {
    return fail(ArchiveError("manifest too large: " + std::to_string(body_size) + " bytes"));
  }
  uint64_t compressed_size = 0;
  for (const std::string& frame : frames) compressed_size += frame.size();
  ManifestEnvelope envelope;
  // On a tie the plain body wins: frames of 900 bytes for a body of 1000 are kept, frames of 1000
  // are not. The plain form leaves the flag at its default, which must not contain
  // ENVELOPE_ZSTD_FLAG, since the reader goes by that bit.
  if (compressed_size < body_size) {
    envelope.flag = ENVELOPE_ZSTD_FLAG;
    envelope.pieces = std::move(frames);
    return envelope;
  }
  // Compression did not pay: the body as it is, decoded back from its frames.
  ZstdStreamDecoder decoder;
  ByteBuffer segment;
  uint64_t decoded_size = 0;
  for (std::string& frame : frames) {
    const auto frame_bytes = ArchiveBytes::viewing(
        std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    // The frame's own size serves as the first output capacity: on this path the frames together
    // are no smaller than the body.
    auto decoded = decoder.decode(frame_bytes, {0, frame.size()}, limit, limit, frame.size(),
                                  "manifest", segment);
    PLOM_INVARIANT(decoded.ok(), "a manifest frame just made does not decode");
    frame = {};
    envelope.pieces.emplace_back(reinterpret_cast<const char*>(segment.data()), segment.size());
    decoded_size += segment.size();
  }
  PLOM_INVARIANT(decoded_size == body_size, "manifest frames decode to another size");
  return envelope;
}

namespace {

// Encodes a whole manifest, the entries in the order given apart from chunks
// and blocks, which the body lists by ascending id.
ManifestEncoder encoded(std::span<const FileEntry> files, std::span<const ChunkEntry> chunks,
                        std::span<const BlockEntry> blocks, const ManifestSettings& settings,
                        std::span<const FilePacking> packing, const TreeMetadata* tree) {
  PLOM_INVARIANT(packing.empty() || packing.size() == files.size(), "packing for some files only");
  ManifestEncoder encoder(settings, SIZE_MAX);
  for (const auto& file : files) encoder.add_path(file.path());
  encoder.end_paths();
  for (size_t i = 0; i < files.size(); ++i) encoder.add_file(files[i], packing.empty() ? FilePacking{} : packing[i]);
  for (const ChunkEntry* chunk : sorted_by_id(chunks)) encoder.add_chunk(*chunk);
  for (const BlockEntry* block : sorted_by_id(blocks)) encoder.add_block(*block);
  encoder.finish(tree);
  return encoder;
}

}  // namespace

std::string encode_manifest_body(std::span<const FileEntry> files, std::span<const ChunkEntry> chunks,
                                 std::span<const BlockEntry> blocks, const ManifestSettings& settings,
                                 std::span<const FilePacking> packing, const TreeMetadata* tree) {
  return std::move(encoded(files, chunks, blocks, settings, packing, tree).take_segment(true)->bytes);
}

Result<std::string> encode_manifest(std::span<const FileEntry> files, std::span<const ChunkEntry> chunks,
                                    std::span<const BlockEntry> blocks, const ManifestSettings& settings,
                                    int level, std::span<const FilePacking> packing,
                                    const TreeMetadata* tree) {
  std::string body = encode_manifest_body(files, chunks, blocks, settings, packing, tree);
  if (body.size() > MAX_MANIFEST_BODY_SIZE) {
    return fail(ArchiveError("manifest too large: " + std::to_string(body.size()) + " bytes"));
  }
  auto frame = ManifestCompressor(level).compress(body);
  PLOM_FORWARD_IF_ERROR(frame);
  if (frame->size() < body.size()) {
    frame->insert(frame->begin(), char(ENVELOPE_ZSTD_FLAG));
    return std::move(*frame);
  }
  body.insert(body.begin(), '\0');
  return body;
}

namespace {

// One forward pass over an untrusted body. Each read reports success; the
// first failure is kept and ends decoding.
class BodyDecoder {
 public:
  // The body must outlive the decoder, as the reader and strings_ look into it. The Manifest that
  // comes out holds its own copies of the texts.
  BodyDecoder(std::span<const uint8_t> body, uint64_t archive_size)
      : reader_(body),
        archive_size_(archive_size),
        budget_left_(manifest_model_budget(archive_size)) {}

  Result<Manifest> decode() {
    std::span<const uint8_t> header;
    if (!reader_.bytes(MAGIC_SIZE + 1, header)) return fail(ArchiveError("Manifest too short"));
    if (std::memcmp(header.data(), MANIFEST_MAGIC, MAGIC_SIZE) != 0) {
      return fail(ArchiveError("Invalid manifest magic"));
    }
    if (header[MAGIC_SIZE] != MANIFEST_VERSION) {
      return fail(ArchiveError("Unknown manifest version: " + std::to_string(header[MAGIC_SIZE])));
    }
    Manifest manifest;
    if (!read_defaults(manifest) || !read_strings() || !read_files(manifest) ||
        !read_chunks(manifest.chunks) || !read_blocks(manifest.blocks) || !read_tree(manifest)) {
      return fail(std::move(*error_));
    }
    return manifest;
  }

 private:
  bool read_defaults(Manifest& manifest) {
    uint64_t defaults_length = 0;
    uint8_t codec = 0;
    uint8_t mode = 0;
    if (!varint(defaults_length) || !varint(manifest.chunk_size) ||
        !varint(manifest.small_file_limit) || !byte(codec) ||
        !varint(manifest.compression_level) || !byte(mode)) {
      return false;
    }
    manifest.codec = codec_of_byte(codec);
    manifest.mode = mode == BALANCED_BYTE ? "balanced" : "fast";
    return true;
  }

  bool read_strings() {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto strings_declared = [&] { return std::to_string(count) + " strings"; };
    // The charge comes before the reservation, so a count over budget fails before memory is taken
    // for it. A count of a billion with 1000 bytes left is charged and reserved as 1000; the loop
    // still runs to the declared count and fails where the data ends.
    if (!charge(capped(count, MIN_STRING_SIZE), STRING_COST, strings_declared)) return false;
    strings_.reserve(capped(count, MIN_STRING_SIZE));
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t length = 0;
      std::span<const uint8_t> text;
      if (!varint(length)) return false;
      // The length is compared as 64 bits before the cast, so a large value cannot be cut down to
      // a small one where size_t is narrower.
      if (length > reader_.remaining() || !reader_.bytes(size_t(length), text)) {
        return stop(ArchiveError("String table entry extends beyond data"));
      }
      // Checking each text once here covers the paths too: valid texts joined by a slash are valid
      // again.
      if (auto invalid = find_invalid_utf8(text)) {
        return stop(ArchiveError::with_cause("Invalid UTF-8 in string table", *invalid));
      }
      strings_.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return true;
  }

  bool read_files(Manifest& manifest) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto files_declared = [&] { return std::to_string(count) + " files"; };
    if (!charge(capped(count, MIN_FILE_SIZE), FILE_COST, files_declared)) return false;
    std::vector<FileEntry>& files = manifest.files;
    files.reserve(capped(count, MIN_FILE_SIZE));
    path_parts_.reserve(files.capacity());
    size_t path_bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
      FileEntry& file = files.emplace_back();
      uint64_t directory_index = 0;
      uint64_t name_index = 0;
      uint64_t reserved = 0;
      if (!varint(file.file_id) || !varint(directory_index) || !varint(name_index) ||
          !varint(file.size) || !varint(file.permissions) || !varint(reserved)) {
        return false;
      }
      std::span<const uint8_t> flags_and_digest;
      if (!reader_.bytes(1 + DIGEST_SIZE, flags_and_digest)) {
        return stop(ArchiveError("File entry sha256 extends beyond data"));
      }
      if (flags_and_digest[0] & ENTRY_FLAG_METADATA) {
        file.has_metadata = true;
        file.permissions &= MODE_BITS;
        file.mtime_ns = zigzag_decode(reserved);
      }
      std::copy_n(flags_and_digest.begin() + 1, DIGEST_SIZE, file.sha256.begin());
      uint64_t chunk_count = 0;
      uint8_t requested_codec = 0;
      uint64_t group = 0;
      if (!varint(chunk_count)) return false;
      if (!charge(capped(chunk_count, 1), CHUNK_ID_COST, [&] {
            return std::to_string(chunk_count) + " chunk ids in file entry " + std::to_string(i);
          })) {
        return false;
      }
      file.chunk_ids.reserve(capped(chunk_count, 1));
      uint64_t chunk_id = 0;
      for (uint64_t c = 0; c < chunk_count; ++c) {
        uint64_t delta = 0;
        if (!varint(delta)) return false;
        chunk_id += delta;
        file.chunk_ids.push_back(chunk_id);
      }
      if (!byte(requested_codec) || !varint(group)) return false;
      if (!add_path_parts(i, directory_index, name_index, path_bytes)) return false;
    }
    join_paths(manifest, path_bytes);
    return true;
  }

  // Checks a file entry's path references and pays for the path it makes,
  // whose parts are joined once every entry is read.
  bool add_path_parts(uint64_t entry, uint64_t directory_index, uint64_t name_index, size_t& path_bytes) {
    auto out_of_range = [&](const char* which, uint64_t index) {
      return stop(ArchiveError("File entry " + std::to_string(entry) + " " + which + " index " +
                               std::to_string(index) + " out of range (" +
                               std::to_string(strings_.size()) + " strings)"));
    };
    if (directory_index >= strings_.size()) return out_of_range("directory", directory_index);
    if (name_index >= strings_.size()) return out_of_range("name", name_index);
    // Paths share their texts in the body but not in the model, so each
    // joined path is paid for once, here.
    const size_t length = path_length(strings_[directory_index], strings_[name_index]);
    auto path_of_entry = [&] { return "path of file entry " + std::to_string(entry); };
    if (!charge(1, length, path_of_entry)) return false;
    // The string table, and so each index, is smaller than the body.
    path_parts_.push_back({uint32_t(directory_index), uint32_t(name_index)});
    path_bytes += length;
    return true;
  }

  static size_t path_length(std::string_view directory, std::string_view name) {
    return directory.empty() ? name.size() : directory.size() + 1 + name.size();
  }

  // Every path, back to back in one buffer of `path_bytes`, each entry
  // viewing its own.
  void join_paths(Manifest& manifest, size_t path_bytes) {
    manifest.path_bytes = std::make_unique_for_overwrite<char[]>(path_bytes);
    char* next = manifest.path_bytes.get();
    for (size_t i = 0; i < manifest.files.size(); ++i) {
      const std::string_view directory = strings_[path_parts_[i].directory];
      const std::string_view name = strings_[path_parts_[i].name];
      char* const path = next;
      if (!directory.empty()) {
        next = std::copy(directory.begin(), directory.end(), next);
        *next++ = '/';
      }
      next = std::copy(name.begin(), name.end(), next);
      manifest.files[i].set_path({path, size_t(next - path)});
    }
    path_parts_ = {};
  }

  bool read_chunks(std::vector<ChunkEntry>& chunks) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto chunks_declared = [&] { return std::to_string(count) + " chunks"; };
    if (!charge(capped(count, MIN_CHUNK_SIZE), CHUNK_COST, chunks_declared)) return false;
    chunks.reserve(capped(count, MIN_CHUNK_SIZE));
    uint64_t id = 0;
    for (uint64_t i = 0; i < count; ++i) {
      ChunkEntry& chunk = chunks.emplace_back();
      uint64_t delta = 0;
      if (!varint(delta) || !varint(chunk.file_id) || !varint(chunk.offset) ||
          !varint(chunk.length) || !varint(chunk.block_id)) {
        return false;
      }
      // One running sum for the whole table, matching previous_chunk_ in the encoder.
      id += delta;
      chunk.id = id;
    }
    return true;
  }

  bool read_blocks(std::vector<BlockEntry>& blocks) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto blocks_declared = [&] { return std::to_string(count) + " blocks"; };
    if (!charge(capped(count, MIN_BLOCK_SIZE), BLOCK_COST, blocks_declared)) return false;
    blocks.reserve(capped(count, MIN_BLOCK_SIZE));
    uint64_t id = 0;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      BlockEntry& block = blocks.emplace_back();
      uint64_t id_delta = 0;
      uint64_t offset_delta = 0;
      uint8_t codec = 0;
      if (!varint(id_delta) || !byte(codec) || !varint(offset_delta) ||
          !varint(block.stored_size) || !varint(block.raw_size)) {
        return false;
      }
      id += id_delta;
      offset += offset_delta;
      block.id = id;
      block.offset = offset;
      block.codec = codec_of_byte(codec);
      std::span<const uint8_t> checksum;
      if (!reader_.bytes(CHECKSUM_SIZE, checksum)) {
        return stop(ArchiveError("Block entry checksum extends beyond data"));
      }
      // The upper four bytes are zero as written, and not read.
      block.checksum = uint32_t(checksum[4]) << 24 | uint32_t(checksum[5]) << 16 | uint32_t(checksum[6]) << 8 |
                       uint32_t(checksum[7]);
    }
    return true;
  }

  // The tree section, where the bytes after the block table start with its
  // magic; any other bytes there are ignored, as they always were.
  bool read_tree(Manifest& manifest) {
    std::span<const uint8_t> magic;
    if (reader_.remaining() < MAGIC_SIZE) return true;
    ByteReader peek = reader_;
    if (!peek.bytes(MAGIC_SIZE, magic) || std::memcmp(magic.data(), TREE_MAGIC, MAGIC_SIZE) != 0) return true;
    reader_ = peek;
    TreeMetadata& tree = manifest.tree.emplace();
    return read_directories(tree.directories) && read_links(tree.links) &&
           read_hard_links(manifest.files, tree.hard_links);
  }

  bool read_directories(std::vector<DirectoryEntry>& directories) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto declared = [&] { return std::to_string(count) + " directories"; };
    if (!charge(capped(count, MIN_DIRECTORY_SIZE), DIRECTORY_COST, declared)) return false;
    directories.reserve(capped(count, MIN_DIRECTORY_SIZE));
    for (uint64_t i = 0; i < count; ++i) {
      DirectoryEntry& directory = directories.emplace_back();
      uint64_t mode = 0;
      uint64_t mtime = 0;
      if (!tree_text("Directory", i, "path", directory.path) || !varint(mode) || !varint(mtime)) return false;
      directory.mode = uint32_t(mode & MODE_BITS);
      directory.mtime_ns = zigzag_decode(mtime);
    }
    return true;
  }

  bool read_links(std::vector<LinkEntry>& links) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto declared = [&] { return std::to_string(count) + " links"; };
    if (!charge(capped(count, MIN_LINK_SIZE), LINK_COST, declared)) return false;
    links.reserve(capped(count, MIN_LINK_SIZE));
    for (uint64_t i = 0; i < count; ++i) {
      LinkEntry& link = links.emplace_back();
      uint64_t mtime = 0;
      if (!tree_text("Link", i, "path", link.path) || !tree_text("Link", i, "target", link.target) ||
          !varint(mtime)) {
        return false;
      }
      link.mtime_ns = zigzag_decode(mtime);
    }
    return true;
  }

  // A hard link gives a second name the content of the first; the two
  // entries must agree on it (their chunks may differ: a copy may be stored
  // again), so that linking them never hands one name
  // bytes its own digest did not vouch for.
  bool read_hard_links(const std::vector<FileEntry>& files, std::vector<HardLink>& links) {
    uint64_t count = 0;
    if (!varint(count)) return false;
    auto declared = [&] { return std::to_string(count) + " hard links"; };
    if (!charge(capped(count, MIN_HARD_LINK_SIZE), HARD_LINK_COST, declared)) return false;
    links.reserve(capped(count, MIN_HARD_LINK_SIZE));
    for (uint64_t i = 0; i < count; ++i) {
      HardLink& link = links.emplace_back();
      if (!varint(link.file) || !varint(link.first)) return false;
      const std::string entry = "Hard link entry " + std::to_string(i);
      if (link.file >= files.size() || link.first >= link.file) {
        return stop(ArchiveError(entry + " names file entries " + std::to_string(link.file) + " and " +
                                 std::to_string(link.first) + " (" + std::to_string(files.size()) +
                                 " files; the first must come earlier)"));
      }
      const FileEntry& later = files[size_t(link.file)];
      const FileEntry& first = files[size_t(link.first)];
      if (later.size != first.size || later.sha256 != first.sha256) {
        return stop(ArchiveError(entry + ": " + std::string(later.path()) + " and " + std::string(first.path()) +
                                 " hold different contents"));
      }
    }
    return true;
  }

  // A path or link target: UTF-8, not empty, no NUL.
  bool tree_text(const char* kind, uint64_t entry, const char* field, std::string& out) {
    const std::string where = std::string(kind) + " entry " + std::to_string(entry) + " " + field;
    uint64_t length = 0;
    std::span<const uint8_t> text;
    if (!varint(length)) return false;
    if (length > reader_.remaining() || !reader_.bytes(size_t(length), text)) {
      return stop(ArchiveError(where + " extends beyond data"));
    }
    if (auto invalid = find_invalid_utf8(text)) {
      return stop(ArchiveError::with_cause("Invalid UTF-8 in " + where, *invalid));
    }
    if (text.empty() || std::find(text.begin(), text.end(), 0) != text.end()) {
      return stop(ArchiveError(where + " is empty or holds a NUL byte"));
    }
    if (!charge(1, length, [&] { return where; })) return false;
    out.assign(reinterpret_cast<const char*>(text.data()), text.size());
    return true;
  }

  // How many entries of at least `min_size` bytes the rest of the body could
  // hold, at most `count`.
  size_t capped(uint64_t count, size_t min_size) const {
    // With 130 bytes left and entries of at least 13, a declared count of 1000 becomes 10. The
    // result is never more than the remaining bytes, so the cast loses nothing.
    return size_t(std::min<uint64_t>(count, reader_.remaining() / min_size));
  }

  // Takes `count` items of `cost` bytes each from the budget. Counts are
  // first capped by what the rest of the body could hold, so a damaged body
  // still fails with the message of the field it ends in.
  // `what` names the items for the message, built only when it is needed.
  template <typename Describe>
  bool charge(uint64_t count, uint64_t cost, Describe what) {
    // Dividing avoids the overflow that multiplying first could cause, and once the test has
    // passed the product below fits. With 1000 bytes left and a cost of 32, 31 items pass and
    // leave 8, while 32 are refused. A cost of zero, as for an empty path, must skip the division.
    if (cost != 0 && count > budget_left_ / cost) {
      return stop(ArchiveError("Manifest too large for an archive of " +
                               std::to_string(archive_size_) + " bytes: " + what()));
    }
    budget_left_ -= count * cost;
    return true;
  }

  bool varint(uint64_t& out) { return reader_.short_varint(out) || any_varint(out); }

  bool any_varint(uint64_t& out) {
    auto read = reader_.varint();
    if (!read) return stop(std::move(read).error());
    out = *read;
    return true;
  }

  bool byte(uint8_t& out) {
    if (reader_.byte(out)) return true;
    return stop(ArchiveError("Unexpected end of data reading byte at offset " +
                             std::to_string(reader_.position())));
  }

  // Always returns false, so a reader can record its error and leave in one statement. Callers
  // must return at once, since a second call would replace the first error.
  bool stop(ArchiveError error) {
    error_.emplace(std::move(error));
    return false;
  }

  ByteReader reader_;
  uint64_t archive_size_;
  uint64_t budget_left_;
  std::vector<std::string_view> strings_;  // views into the body
  std::vector<PathParts> path_parts_;  // one per file entry, until the paths are joined
  std::optional<ArchiveError> error_;
};

}  // namespace

uint64_t manifest_model_budget(uint64_t archive_size) {
  // The limit is rearranged so that neither the product nor the sum can overflow; longer archives
  // get the largest value instead. A length of 0 still gets MODEL_ALLOWANCE.
  if (archive_size > (UINT64_MAX - MODEL_ALLOWANCE) / MODEL_BYTES_PER_ARCHIVE_BYTE) {
    return UINT64_MAX;
  }
  return archive_size * MODEL_BYTES_PER_ARCHIVE_BYTE + MODEL_ALLOWANCE;
}

Status load_manifest_body(const ArchiveBytes& bytes, ByteRange stored, bool compressed,
                          uint64_t limit, ByteBuffer& out) {
  // An empty stream decodes to an empty body, which the decoder then refuses.
  if (compressed && stored.length != 0) {
    ZstdStreamDecoder decoder;
    // Not the limit itself, which would ask for a body of exactly that size.
    const uint64_t room = std::max<uint64_t>(INITIAL_BODY_CAPACITY, stored.length * BODY_ROOM_PER_STORED_BYTE);
    auto decoded = decoder.decode(bytes, stored, limit, limit, room < limit ? room : INITIAL_BODY_CAPACITY,
                                  "manifest", out);
    if (decoded) return {};
    return fail(ArchiveError::with_cause("Failed to decompress manifest", decoded.error().message()));
  }
  out.resize(size_t(stored.length));
  if (Status read = bytes.read(stored.offset, {out.data(), out.size()}); !read) {
    return fail(ArchiveError::with_cause("Failed to read manifest", read.error().message()));
  }
  return {};
}

// The range must cover at least the flag byte, because the body's length is taken as one less and
// would wrap for an empty range.
Result<Manifest> decode_manifest_envelope(const ArchiveBytes& bytes, ByteRange envelope,
                                          uint64_t archive_size) {
  uint8_t flags;
  if (Status read = bytes.read(envelope.offset, {&flags, 1}); !read) {
    return fail(ArchiveError::with_cause("Failed to read archive", read.error().message()));
  }
  // Only this one bit is tested; the others have no effect on how the body is read.
  const bool compressed = (flags & ENVELOPE_ZSTD_FLAG) != 0;
  ByteBuffer body;
  // The body is transient, but a small archive must not expand into a
  // large one any more than its model may.
  const uint64_t body_limit = std::min(MAX_MANIFEST_BODY_SIZE, manifest_model_budget(archive_size));
  auto loaded = load_manifest_body(bytes, {envelope.offset + 1, envelope.length - 1}, compressed,
                                   body_limit, body);
  PLOM_FORWARD_IF_ERROR(loaded);
  // `body` ends with this call, so the returned Manifest must never hold views into it.
  return decode_manifest(body.span(), archive_size);
}

Result<Manifest> decode_manifest(std::span<const uint8_t> body, uint64_t archive_size) {
  return BodyDecoder(body, archive_size).decode();
}

// With no archive around it, the body's own length sets the budget and is the size named in a "too
// large" message.
Result<Manifest> decode_manifest(std::span<const uint8_t> body) {
  return decode_manifest(body, body.size());
}

}  // namespace plom
