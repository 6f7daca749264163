#include "read/batch_read.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/ordered_queue.h"
#include "platform/units.h"
#include "read/block_needs.h"
#include "read/saturating_add.h"

namespace plom {

namespace {

// Files are handed to workers in runs of consecutive ones, up to
// BATCH_FILES of them or BATCH_BYTES of work, so that handing work over
// costs little next to it; a run holds its files' contents until their
// turn, and at most BATCHES_AHEAD_PER_THREAD runs per thread wait.
constexpr size_t BATCH_FILES = 64;
constexpr uint64_t BATCH_BYTES = 1 * MiB;
constexpr size_t BATCHES_AHEAD_PER_THREAD = 2;
// A file of more content is read at its turn, on the calling thread, as get
// reads it: its blocks decoded on the workers and the observer asked between
// them, rather than by the one worker of its run.
constexpr uint64_t READ_AT_ITS_TURN = BATCH_BYTES;

// Blocks kept for the runs in flight: neighbouring runs share blocks of
// about 1 MiB, a few of which cover the window.
size_t cache_bytes_for(unsigned threads) { return size_t((16 + threads) * MiB); }

}  // namespace

uint64_t content_length(const MappedArchive& archive, const FileEntry& entry) {
  uint64_t length = 0;
  for (uint64_t id : entry.chunk_ids) {
    if (auto chunk = archive.find_chunk(id)) {
      length = saturating_add(length, archive.manifest().chunks[*chunk].length);
    }
  }
  return length;
}

std::vector<size_t> read_runs(const MappedArchive& archive, std::span<const size_t> positions) {
  const Manifest& manifest = archive.manifest();
  std::vector<size_t> starts{0};
  uint64_t work = 0;
  std::optional<uint64_t> last_block;
  for (size_t k = 0; k < positions.size(); ++k) {
    for (uint64_t id : manifest.files[positions[k]].chunk_ids) {
      auto chunk = archive.find_chunk(id);
      if (!chunk) continue;
      const ChunkEntry& entry = manifest.chunks[*chunk];
      work = saturating_add(work, entry.length);
      if (entry.block_id == last_block) continue;
      // A block the file before did not use is decoded for this one.
      last_block = entry.block_id;
      if (auto block = archive.find_block(entry.block_id)) work = saturating_add(work, manifest.blocks[*block].raw_size);
    }
    if (k + 1 - starts.back() >= BATCH_FILES || work >= BATCH_BYTES) {
      starts.push_back(k + 1);
      work = 0;
    }
  }
  if (starts.back() != positions.size()) starts.push_back(positions.size());
  return starts;
}

std::vector<size_t> storage_order(const MappedArchive& archive, std::span<const FileEntry* const> files) {
  const FileEntry* first = archive.manifest().files.data();
  std::vector<size_t> positions;
  positions.reserve(files.size());
  for (const FileEntry* file : files) positions.push_back(size_t(file - first));
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

std::unique_ptr<ArchiveBytes::FetchAhead> fetch_files_ahead(const MappedArchive& archive,
                                                            std::span<const size_t> positions) {
  if (!archive.bytes().fetched()) return nullptr;
  const auto& files = archive.manifest().files;
  std::vector<Need> needs;
  for (size_t k = 0; k < positions.size(); ++k) add_entry_needs(archive, files[positions[k]], k, 0, needs);
  return archive.bytes().fetch_ahead(needs);
}

Status read_files(const MappedArchive& archive, std::span<const size_t> positions, BlockCache& cache,
                  const RunOptions& options, const std::function<Result<bool>(size_t, FileOutcome&)>& take) {
  const auto& files = archive.manifest().files;
  const std::vector<size_t> batch_starts = read_runs(archive, positions);
  std::vector<bool> at_its_turn(positions.size());
  for (size_t k = 0; k < positions.size(); ++k) {
    at_its_turn[k] = content_length(archive, files[positions[k]]) > READ_AT_ITS_TURN;
  }

  std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead = fetch_files_ahead(archive, positions);
  cache.ensure_capacity(cache_bytes_for(options.threads));

  const size_t window = size_t(options.threads) * BATCHES_AHEAD_PER_THREAD;
  std::vector<std::vector<FileOutcome>> slots(window);
  auto keep_going = [&] { return options.observer == nullptr || options.observer->keep_going({}); };
  Status taken;
  const unsigned running = options.threads == 1 ? 1 : options.threads + 1;
  const bool finished = platform::run_in_order(
      options.pool, running, batch_starts.size() - 1, window,
      [&](size_t batch) {
        std::vector<FileOutcome>& outcomes = slots[batch % window];
        outcomes.clear();
        outcomes.resize(batch_starts[batch + 1] - batch_starts[batch]);
        for (size_t k = 0; k < outcomes.size(); ++k) {
          const size_t index = batch_starts[batch] + k;
          if (at_its_turn[index]) continue;
          outcomes[k].status = read_file(archive, files[positions[index]], cache, outcomes[k].content);
        }
      },
      [&](size_t batch) {
        std::vector<FileOutcome>& outcomes = slots[batch % window];
        for (size_t k = 0; k < outcomes.size(); ++k) {
          const size_t index = batch_starts[batch] + k;
          if (at_its_turn[index]) {
            outcomes[k].status = read_file(archive, files[positions[index]], cache, outcomes[k].content, options);
            // Stopped between its blocks: the call ends as interrupted.
            if (!outcomes[k].status && !keep_going()) return false;
          }
          Result<bool> more = take(index, outcomes[k]);
          outcomes[k] = FileOutcome();
          if (!more) {
            taken = fail(std::move(more).error());
            return false;
          }
          if (!*more) return false;
          if (fetched_ahead) fetched_ahead->done_before({index + 1, 0});
        }
        return keep_going();
      },
      keep_going);
  if (!taken) return taken;
  if (!finished && !keep_going()) return fail(ArchiveError::interrupted());
  return {};
}

}  // namespace plom
