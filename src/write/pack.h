// pack: collect the tree, build the plan, then write the archive front to
// back and the header last.
#pragma once

#include <string>

#include "format/error.h"
#include "format/progress.h"

namespace plom {

inline constexpr size_t WRITE_BUFFER_SIZE = 8192;

// Nothing touches `output` until every input has been read and compressed.
// Errors: those of collection and planning; "creating {output}" over the
// system error; a write error alone.
Status pack(const std::string& input_dir, const std::string& output,
            const RunOptions& options = {});

}  // namespace plom
