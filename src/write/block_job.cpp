#include "write/block_job.h"

namespace plom {

bool LargeFileHash::hash_chunk(uint64_t chunk_index, std::span<const uint8_t> bytes, uint64_t length,
                               bool failed) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_passed_.wait(lock, [&] { return turn_ == chunk_index; });
  // The turn passes on however this ends, or every later chunk would wait.
  struct PassTurn {
    LargeFileHash& hash;
    ~PassTurn() {
      ++hash.turn_;
      hash.turn_passed_.notify_all();
    }
  } pass_turn{*this};
  if (ended_ || failed) {
    ended_ = true;
    return false;
  }
  hasher_.update(bytes);
  if (bytes.size() < length) ended_ = true;
  return true;
}

void BlockJob::clear() {
  raw.clear();
  raw_size = 0;
  payload.clear();
  pending_chunks.clear();
  framed = false;
  frame_starts.clear();
  chunks_only = false;
  chunks.clear();
  chunks_length = 0;
  content.reset();
  copy_of.reset();
  error.reset();
  later_name.reset();
}

void make_block(BlockJob& job, ReusePool<BlockCompressor>& compressors, ChunkCopies* copies,
                ReusePool<ByteBuffer>* spare_raw) {
  if (job.error || job.chunks_only || job.later_name) return;  // nothing to make; only to take in its turn
  if (job.holds_chunks()) {
    job.raw.clear();
    // Every chunk takes its turn at its file's digest, even past a failure,
    // or later chunks of the file would wait for it.
    for (ChunkRead& chunk : job.chunks) {
      const size_t start = job.raw.size();
      if (chunk.given) {
        job.raw.append(chunk.given->span());
      } else if (!job.error) {
        auto read = read_input_range(*chunk.input, *chunk.opened, chunk.chunk_index * CHUNK_SIZE, chunk.length,
                                     job.raw);
        if (!read) job.error = std::move(read).error();
      }
      const auto bytes = job.raw.span().subspan(start);
      // What a file that ended early reads further is not part of it.
      if (!chunk.hash->hash_chunk(chunk.chunk_index, bytes, chunk.length, job.error.has_value())) {
        job.raw.resize(start);
      }
      chunk.read = job.raw.size() - start;
    }
    job.raw_size = job.raw.size();
    if (job.error) return;
    // Chunks that read nothing make no block.
    if (job.raw.empty()) return;
    if (copies != nullptr) {
      job.content = content_key(job.raw.span());
      job.copy_of = copies->find(*job.content);
      if (job.copy_of) return;
    }
  }
  job.raw_size = job.raw.size();
  auto compressor = compressors.take();
  auto codec = job.framed ? compressor->compress_frames(job.raw.span(), job.frame_starts, job.payload)
                          : compressor->compress_block(job.raw.span(), job.requested_codec, job.payload);
  compressors.give_back(std::move(compressor));
  if (!codec) {
    job.error = std::move(codec).error();
    return;
  }
  job.codec = *codec;
  job.crc = crc32(job.payload.span());
  if (spare_raw != nullptr) {
    spare_raw->give_back(std::make_unique<ByteBuffer>(std::move(job.raw)));
    job.raw = ByteBuffer();
  }
}

}  // namespace plom
