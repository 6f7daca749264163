// An operating-system error: its code, or a fixed message where the system
// gave no code. text() is what users see, e.g.
// "No such file or directory (os error 2)".
#pragma once

#include <string>

#include "platform/expected.h"

namespace plom::platform {

struct OsError {
  int code = 0;
  std::string message;  // set only for errors that carry no system code

  static OsError last();  // the calling thread's last system error
  static OsError from_code(int code) { return {code, {}}; }
  static OsError with_message(std::string message) { return {0, std::move(message)}; }

  std::string text() const;
};

template <typename T>
using OsResult = Expected<T, OsError>;
using OsStatus = Expected<void, OsError>;

}  // namespace plom::platform
