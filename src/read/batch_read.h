// Reads many stored files in one pass: each file as read_file reads it,
// the files in the order they are stored, so that the files of one block
// follow one another and the block is decoded once for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"
#include "read/read_file.h"

namespace plom {

// The bytes the entry's chunks add up to, as a read of it would yield;
// chunks that do not exist count nothing here, and fail when it is read.
uint64_t content_length(const MappedArchive& archive, const FileEntry& entry);

// The positions of `files` (entries of the archive's file table, repeats
// allowed) sorted in the order they are stored, each once.
std::vector<size_t> storage_order(const MappedArchive& archive, std::span<const FileEntry* const> files);

// For a remote archive, the plan that fetches ahead the blocks of the files
// at `positions` of the file table, read in that order, the k-th at steps
// (k, chunk); null for a mapped one, or when nothing is left to fetch.
std::unique_ptr<ArchiveBytes::FetchAhead> fetch_files_ahead(const MappedArchive& archive,
                                                            std::span<const size_t> positions);

// Where read_files cuts `positions` (in storage order) into runs, each read
// by one worker: the index of each run's first file, then positions.size().
// A run ends after 64 files, or once its work reaches 1 MiB: the content of
// its files and the decoded size of each block a file needs that the file
// before did not, so that files scattered over many blocks are spread over
// the workers rather than decoded by one.
std::vector<size_t> read_runs(const MappedArchive& archive, std::span<const size_t> positions);

// What read_files gives for one file: its content in a buffer of its own,
// or the error read_file met.
struct FileOutcome {
  Status status;
  ByteBuffer content;
};

// Reads the files at `positions` of the file table, which must be in
// storage order (storage_order), several at once on the worker pool (up to
// `options.threads` threads), at most a bounded window of them ahead of
// `take`, which gets each outcome on the calling thread in the order of
// `positions`, whatever the thread count; it returns false to stop, and
// nothing past is handed over. Over a remote archive the blocks of all of
// them are fetched ahead, joined into long ranges. Fails only when
// interrupted (ArchiveError::interrupted()) or when `take` fails.
Status read_files(const MappedArchive& archive, std::span<const size_t> positions, BlockCache& cache,
                  const RunOptions& options, const std::function<Result<bool>(size_t, FileOutcome&)>& take);

}  // namespace plom
