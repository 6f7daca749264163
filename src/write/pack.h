// pack: collect the tree, then stream the blocks into a new file beside the
// output as they are made, the manifest twice and the footer after them, the
// header last, and only then put the new file in the output's place.
#pragma once

#include <string>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/file.h"
#include "platform/worker_pool.h"
#include "write/plan.h"

namespace plom {

inline constexpr size_t WRITE_BUFFER_SIZE = 8192;

// The writing that pack and ArchiveWriter (write/writer.h) share: the
// header's place, HEADER_SIZE bytes of placeholder; a block's payload after
// its 4-byte length, at the writer's position; and, after the last block, the
// manifest twice, the footer, then the header in its place at the start.
platform::OsStatus start_archive(platform::BufferedWriter& out);
platform::OsStatus write_framed(platform::BufferedWriter& out, std::span<const uint8_t> bytes);
platform::OsStatus finish_archive(platform::BufferedWriter& out, const ManifestEnvelope& envelope,
                                  uint64_t created);

// An existing `output` stays as it was until the archive is complete, and
// stays so when pack fails or is interrupted; the unfinished file is removed
// (see platform/pending_output.h). Errors: those of collection and block
// assembly; "creating {output}" over the system error; a write error alone;
// ArchiveError::interrupted() when options.observer asks to stop. A tree
// whose manifest could not fit one archive fails while it is collected, or
// at the latest before any block is made. Gives what was left out.
Result<SkippedEntries> pack(const std::string& input_dir, const std::string& output, const RunOptions& options = {},
            const PackSettings& settings = {});

}  // namespace plom
