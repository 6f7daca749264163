#include "write/plan.h"

#include <algorithm>
#include <utility>

#include "format/digest.h"

namespace plom {
namespace {

// Ids are positions: each record's id is the length of its list before it
// was appended.
class PlanBuilder {
 public:
  // A shared block never holds more than CHUNK_SIZE + SMALL_FILE_LIMIT - 1
  // bytes unless files grow after the walk; reserving that much up front (or
  // less, when the small files are fewer) spares the copies of growing.
  explicit PlanBuilder(uint64_t small_bytes_listed) {
    shared_.reserve(std::min(small_bytes_listed, CHUNK_SIZE + SMALL_FILE_LIMIT - 1));
  }

  Status add_small_file(const InputFile& input);
  // Closes the last shared block. That happens whenever chunks are pending,
  // even with an empty buffer (every file since the last close was empty):
  // those chunks still need a block that readers can resolve.
  Status finish_small_files();
  Status add_large_file(const InputFile& input, FileClass file_class);

  PackPlan take_plan() { return std::move(plan_); }

 private:
  Result<uint64_t> close_block(std::span<const uint8_t> bytes, std::string_view requested_codec);
  Status close_shared_block();
  // The entry of the file whose bytes `contents_` holds, without chunks.
  FileEntry entry_for_file_read(const InputFile& input) const;

  PackPlan plan_;
  BlockCompressor compressor_;
  ByteBuffer contents_;  // the file being processed; reused for every file
  ByteBuffer shared_;    // the open shared block; reused for every shared block
  std::vector<size_t> pending_chunks_;
};

Result<uint64_t> PlanBuilder::close_block(std::span<const uint8_t> bytes,
                                          std::string_view requested_codec) {
  ByteBuffer payload;
  auto codec = compressor_.compress_block(bytes, requested_codec, payload);
  if (!codec) return fail(std::move(codec).error());
  BlockEntry block;
  block.id = plan_.blocks.size();
  block.codec = std::string(*codec);
  block.stored_size = payload.size();
  block.raw_size = bytes.size();
  block.checksum = crc32_hex(crc32(payload.span()));
  plan_.blocks.push_back(std::move(block));
  plan_.payloads.push_back(std::move(payload));
  return plan_.blocks.back().id;
}

FileEntry PlanBuilder::entry_for_file_read(const InputFile& input) const {
  FileEntry file;
  file.path = input.archive_path;
  file.size = input.listed_size;
  file.sha256 = file_digest_hex(contents_.span());
  file.file_id = plan_.files.size();
  return file;
}

Status PlanBuilder::add_small_file(const InputFile& input) {
  auto read = read_input_file(input, contents_);
  if (!read) return read;
  uint64_t chunk_id = plan_.chunks.size();
  FileEntry file = entry_for_file_read(input);
  file.chunk_ids.push_back(chunk_id);
  file.group = 0;
  plan_.chunks.push_back({chunk_id, file.file_id, shared_.size(), contents_.size(), UNASSIGNED_BLOCK});
  plan_.files.push_back(std::move(file));
  pending_chunks_.push_back(chunk_id);
  shared_.append(contents_.span());
  if (shared_.size() >= CHUNK_SIZE) return close_shared_block();
  return {};
}

Status PlanBuilder::close_shared_block() {
  auto block_id = close_block(shared_.span(), "zstd");
  if (!block_id) return fail(std::move(block_id).error());
  for (size_t position : pending_chunks_) plan_.chunks[position].block_id = *block_id;
  pending_chunks_.clear();
  shared_.clear();
  return {};
}

Status PlanBuilder::finish_small_files() {
  if (pending_chunks_.empty()) return {};
  return close_shared_block();
}

Status PlanBuilder::add_large_file(const InputFile& input, FileClass file_class) {
  auto read = read_input_file(input, contents_);
  if (!read) return read;
  std::string_view requested_codec = choose_codec(file_class);
  FileEntry file = entry_for_file_read(input);
  file.requested_codec = std::string(requested_codec);
  // Each chunk is compressed straight out of the file's buffer.
  std::span<const uint8_t> bytes = contents_.span();
  for (size_t start = 0; start < bytes.size(); start += CHUNK_SIZE) {
    std::span<const uint8_t> chunk = bytes.subspan(start, std::min<size_t>(CHUNK_SIZE, bytes.size() - start));
    auto block_id = close_block(chunk, requested_codec);
    if (!block_id) return fail(std::move(block_id).error());
    uint64_t chunk_id = plan_.chunks.size();
    plan_.chunks.push_back({chunk_id, file.file_id, 0, chunk.size(), *block_id});
    file.chunk_ids.push_back(chunk_id);
  }
  plan_.files.push_back(std::move(file));
  return {};
}

}  // namespace

Result<PackPlan> build_pack_plan(const std::vector<InputFile>& inputs) {
  std::vector<const InputFile*> small_files;
  std::vector<std::pair<const InputFile*, FileClass>> large_files;
  uint64_t small_bytes_listed = 0;
  for (const InputFile& input : inputs) {
    FileClass file_class = classify_file(input);
    if (file_class == FileClass::small) {
      small_files.push_back(&input);
      small_bytes_listed += input.listed_size;
    } else {
      large_files.emplace_back(&input, file_class);
    }
  }

  PlanBuilder builder(small_bytes_listed);
  for (const InputFile* input : small_files) {
    auto added = builder.add_small_file(*input);
    if (!added) return fail(std::move(added).error());
  }
  auto finished = builder.finish_small_files();
  if (!finished) return fail(std::move(finished).error());
  for (const auto& [input, file_class] : large_files) {
    auto added = builder.add_large_file(*input, file_class);
    if (!added) return fail(std::move(added).error());
  }
  return builder.take_plan();
}

}  // namespace plom
