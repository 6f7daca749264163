// ArchiveError: the error value of every archive operation. A display text
// and an ordered chain of causes, rendered joined by ": ", e.g.
// "Cannot open archive: a.plom: No such file or directory (os error 2)".
#pragma once

#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/os_error.h"

namespace plom {

class ArchiveError {
 public:
  explicit ArchiveError(std::string message) : message_(std::move(message)) {}

  // An operating-system error on its own: its text is the whole message.
  static ArchiveError from_os(const platform::OsError& error);
  // A context message over an operating-system error.
  static ArchiveError with_os_cause(std::string message, const platform::OsError& cause);
  // A context message over a cause given as text (a decompressor's error name...).
  static ArchiveError with_cause(std::string message, std::string cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by ": " and each cause in order.
  std::string render() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = Expected<T, ArchiveError>;
using Status = Expected<void, ArchiveError>;

}  // namespace plom
