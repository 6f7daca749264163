/*
 * Builds errors from a message and the texts of their causes, and joins them in order for display.
 * Both context forms end in with_cause, which leaves the kind at failure.
 */
#include "format/error.h"

namespace plom {

ArchiveError ArchiveError::from_os(const platform::OsError& error) {
  return ArchiveError(error.text());
}

ArchiveError ArchiveError::with_os_cause(std::string message, const platform::OsError& cause) {
  return with_cause(std::move(message), cause.text());
}

ArchiveError ArchiveError::with_cause(std::string message, std::string cause) {
  ArchiveError error(std::move(message));
  error.causes_.push_back(std::move(cause));
  return error;
}

std::string ArchiveError::render() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace plom
