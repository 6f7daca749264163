// Checks every stored file of an archive as a read would, writing nothing,
// and goes on past the files that fail, so that one pass names them all.
#pragma once

#include <cstddef>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"

namespace plom {

// A file that failed its check: its position in the file table and the
// error reading it met, as read_file gives it.
struct FileFailure {
  size_t position;
  ArchiveError error;
};

// Reads every entry of the file table in storage order and checks it
// against its SHA-256, exactly as read_file does: small files in runs on
// the worker pool (read_files), each block decoded once; larger ones
// streamed (FileReader), in a few blocks' worth of memory whatever their
// size. Returns the files that failed, in storage order; a block that
// cannot be decoded fails every file that reads it. The observer hears
// files and bytes (what the chunks hold) done of the total. Fails itself,
// with nothing else, when interrupted or when the archive's bytes cannot
// be had (ErrorKind::unreadable: the file shrank, its source failed).
Result<std::vector<FileFailure>> verify_files(const MappedArchive& archive, BlockCache& cache,
                                              const RunOptions& options);

}  // namespace plom
