/*
 * Hands the file out for writing, then either commits it or removes its named partial file on
 * destruction.
 */
#include "platform/pending_output.h"

#include <utility>

namespace plom::platform {

// The moved-from object counts as committed, so its destructor removes nothing.
PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : file_(std::move(other.file_)),
      destination_(std::move(other.destination_)),
      partial_path_(std::exchange(other.partial_path_, {})),
      in_place_(other.in_place_),
      committed_(std::exchange(other.committed_, true)) {}

PendingOutput::~PendingOutput() {
  if (!committed_ && !partial_path_.empty()) remove_partial(partial_path_);
}

File PendingOutput::take_file() { return std::move(file_); }

OsStatus PendingOutput::commit(const File& written) {
  if (!in_place_) {
    // On failure committed_ stays false, so the destructor still removes a named partial file.
    PLOM_FORWARD_IF_ERROR(take_place(written));
  }
  committed_ = true;
  return {};
}

}  // namespace plom::platform
