// Test fixture: turns a manifest model and block payloads into archive bytes,
// intact or damaged on purpose. The container is laid out here by hand, not
// by the packer, so readers are checked against a second writer. Layouts as
// doc/FORMAT.md gives them: the container and the manifest body's sections.
//
//   ArchiveBuilder builder;
//   builder.add_file("docs/a.txt", "hello", Codec::zstd);
//   builder.files[0].sha256 = Sha256Digest{};   // damage the model...
//   builder.envelope_flags = 0x01;                      // ...or the container
//   std::string path = builder.write(dir / "a.plom");
#pragma once

#include <zstd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "format/container.h"
#include "format/digest.h"
#include "format/manifest.h"
#include "test_support.h"
#include "write/policy.h"

namespace plom::test {

inline void append_u32_le(std::string& out, uint32_t v) {
  uint8_t b[4];
  store_u32_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void append_u64_le(std::string& out, uint64_t v) {
  uint8_t b[8];
  store_u64_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

// One zstd frame through the streaming API.
inline std::string zstd_compress(std::string_view raw, int level = BLOCK_ZSTD_LEVEL) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_inBuffer input{raw.data(), raw.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("test zstd_compress failed");
  out.resize(output.pos);
  return out;
}

class ArchiveBuilder {
 public:
  // The model. Ids count up from 0 in the order entries are added; edit any
  // field afterwards to damage the manifest.
  std::vector<FileEntry> files;      // their paths kept by the builder
  std::vector<FilePacking> packing;  // parallel to files
  std::vector<ChunkEntry> chunks;
  std::vector<BlockEntry> blocks;
  // Stored bytes of each block, parallel to `blocks`, laid out in this order.
  // Replacing one with bytes of another length moves the blocks after it
  // without updating their entries' offsets.
  std::vector<std::string> payloads;
  std::optional<TreeMetadata> tree;  // the tree section, when set
  uint64_t created = 1700000000;

  // Container damage; unset means intact.
  // By default the envelope is the packer's (compressed only when smaller).
  std::optional<std::string> body;              // used instead of the encoded body
  bool compress_body = false;                   // the body (encoded or given) as one zstd frame
  std::optional<std::string> envelope;          // flag byte and body, used exactly as given
  std::optional<uint8_t> envelope_flags;        // replaces the envelope's flag byte
  std::optional<uint32_t> envelope_length;      // written instead of the true length, both copies
  std::optional<uint64_t> header_manifest_offset;  // written instead of the true offset
  std::optional<std::string> footer;            // replaces the 40-byte footer, any length

  ArchiveBuilder() = default;
  ArchiveBuilder(ArchiveBuilder&&) = default;
  ArchiveBuilder& operator=(ArchiveBuilder&&) = default;
  // The entries view paths this builder keeps: a copy's would be the original's.
  ArchiveBuilder(const ArchiveBuilder&) = delete;

  // Gives file `position` a path of its own.
  void set_path(size_t position, std::string_view path) { files[position].set_path(kept_paths_.emplace_back(path)); }

  // A block holding `raw`, stored as it is or, for Codec::zstd, as one frame.
  // Fills in the entry's offset, sizes and checksum; returns the block id.
  uint64_t add_block(std::string_view raw, Codec codec = Codec::store) {
    std::string payload = codec == Codec::zstd ? zstd_compress(raw) : std::string(raw);
    BlockEntry block;
    block.id = blocks.size();
    block.codec = codec;
    block.offset = data_end();
    block.stored_size = payload.size();
    block.raw_size = raw.size();
    block.checksum = crc32(as_bytes(payload));
    blocks.push_back(block);
    payloads.push_back(std::move(payload));
    return block.id;
  }

  // A chunk of `length` bytes at `offset` in block `block_id`; returns its id.
  uint64_t add_chunk(uint64_t block_id, uint64_t offset, uint64_t length, uint64_t file_id) {
    chunks.push_back({chunks.size(), file_id, offset, length, block_id});
    return chunks.back().id;
  }

  // A file entry for `contents` (size and digest) made of the given chunks.
  FileEntry& add_file_entry(const std::string& path, std::string_view contents,
                            std::vector<uint64_t> chunk_ids) {
    FileEntry& file = files.emplace_back();
    packing.emplace_back();
    set_path(files.size() - 1, path);
    file.size = contents.size();
    file.sha256 = sha256(as_bytes(contents));
    file.chunk_ids = std::move(chunk_ids);
    file.file_id = files.size() - 1;
    return file;
  }

  // A file in a block of its own, as one chunk (no chunk for empty contents).
  FileEntry& add_file(const std::string& path, std::string_view contents,
                      Codec codec = Codec::store) {
    if (contents.empty()) return add_file_entry(path, contents, {});
    uint64_t block_id = add_block(contents, codec);
    uint64_t chunk_id = add_chunk(block_id, 0, contents.size(), files.size());
    return add_file_entry(path, contents, {chunk_id});
  }

  // Several files one after another in one shared block, a chunk each.
  void add_shared_block(const std::vector<std::pair<std::string, std::string>>& path_contents,
                        Codec codec = Codec::zstd) {
    std::string raw;
    for (const auto& [path, contents] : path_contents) raw += contents;
    uint64_t block_id = add_block(raw, codec);
    uint64_t offset = 0;
    for (const auto& [path, contents] : path_contents) {
      uint64_t chunk_id = add_chunk(block_id, offset, contents.size(), files.size());
      add_file_entry(path, contents, {chunk_id});
      packing.back().group = 0;
      offset += contents.size();
    }
  }

  // Where the manifest envelope starts: just after the blocks.
  uint64_t data_end() const {
    uint64_t end = HEADER_SIZE;
    for (const auto& payload : payloads) end += 4 + payload.size();
    return end;
  }

  std::string bytes() const {
    std::string out(HEADER_SIZE, '\0');
    for (const auto& payload : payloads) {
      append_u32_le(out, uint32_t(payload.size()));
      out += payload;
    }
    const uint64_t manifest_offset = out.size();
    const std::string stored_envelope = make_envelope();
    for (int copy = 0; copy < 2; ++copy) {
      append_u32_le(out, envelope_length.value_or(uint32_t(stored_envelope.size())));
      out += stored_envelope;
    }
    const uint64_t backup_offset = manifest_offset + 4 + stored_envelope.size();
    if (footer) {
      out += *footer;
    } else {
      out += FOOTER_MAGIC;
      append_u64_le(out, manifest_offset);
      append_u64_le(out, backup_offset);
      out.append(16, '\0');
    }
    write_header(out, header_manifest_offset.value_or(manifest_offset), backup_offset);
    return out;
  }

  // Writes the archive to `path` and returns the path.
  std::string write(const std::string& path) const {
    write_file(path, bytes());
    return path;
  }

 private:
  std::deque<std::string> kept_paths_;  // a deque's elements stay where they are

  std::string make_envelope() const {
    std::string stored;
    if (envelope) {
      stored = *envelope;
    } else if (body || compress_body) {
      std::string plain =
          body ? *body
               : checked(encode_manifest_body(files, chunks, blocks, manifest_settings(), packing, tree_or_null()));
      stored = compress_body ? char(ENVELOPE_ZSTD_FLAG) + zstd_compress(plain, MANIFEST_ZSTD_LEVEL)
                             : '\0' + plain;
    } else {
      stored = checked(encode_manifest(files, chunks, blocks, manifest_settings(), MANIFEST_ZSTD_LEVEL, packing,
                                       tree_or_null()));
    }
    if (envelope_flags && !stored.empty()) stored[0] = char(*envelope_flags);
    return stored;
  }

  const TreeMetadata* tree_or_null() const { return tree ? &*tree : nullptr; }

  static std::string checked(Result<std::string> encoded) {
    if (!encoded) throw std::runtime_error("test manifest: " + encoded.error().render());
    return std::move(encoded).value();
  }

  void write_header(std::string& out, uint64_t manifest_offset, uint64_t backup_offset) const {
    std::string header = HEADER_MAGIC;
    append_u32_le(header, VERSION_MAJOR);
    append_u32_le(header, VERSION_MINOR);
    for (uint64_t field : {manifest_offset, uint64_t(HEADER_SIZE), backup_offset, uint64_t(0),
                           created, uint64_t(1), uint64_t(0)}) {
      append_u64_le(header, field);
    }
    append_u64_le(header, crc32(as_bytes(header)));
    out.replace(0, HEADER_SIZE, header);
  }
};

}  // namespace plom::test
