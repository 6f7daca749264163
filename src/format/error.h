// ArchiveError: the error value of every archive operation. A display text
// and an ordered chain of causes, rendered joined by ": ", e.g.
// "Cannot open archive: a.plom: No such file or directory (os error 2)".
#pragma once

#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/os_error.h"

namespace plom {

// The text of ArchiveError::changed_on_disk(): the mapped bytes of an
// archive vanished because the file shrank underneath.
inline constexpr char CHANGED_ON_DISK[] = "archive changed on disk while it was read";

// What kind of failure an error is, for the code that must tell them apart;
// users see only the text.
enum class ErrorKind {
  failure,      // the archive, the input or the system failed
  interrupted,  // the caller asked the operation to stop
  unreadable,   // the archive's bytes could not be had: the mapped file shrank
                // underneath, or the source they are fetched from failed
};

class ArchiveError {
 public:
  explicit ArchiveError(std::string message, ErrorKind kind = ErrorKind::failure)
      : message_(std::move(message)), kind_(kind) {}

  // The operation stopped because its observer asked it to.
  static ArchiveError interrupted() { return ArchiveError("interrupted", ErrorKind::interrupted); }
  // The mapped bytes vanished; callers that name what they read say so over it.
  static ArchiveError changed_on_disk() { return ArchiveError(CHANGED_ON_DISK, ErrorKind::unreadable); }

  // An operating-system error on its own: its text is the whole message.
  static ArchiveError from_os(const platform::OsError& error);
  // A context message over an operating-system error.
  static ArchiveError with_os_cause(std::string message, const platform::OsError& cause);
  // A context message over a cause given as text (a decompressor's error name...).
  static ArchiveError with_cause(std::string message, std::string cause);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by ": " and each cause in order.
  std::string render() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = Expected<T, ArchiveError>;
using Status = Expected<void, ArchiveError>;

}  // namespace plom
