// Broken internal invariants. These are programming errors, not archive
// failures: they are thrown, and only the Python boundary catches them and
// turns them into the internal-failure exception.
#pragma once

#include <stdexcept>
#include <string>

namespace plom {

class InvariantViolation : public std::logic_error {
 public:
  InvariantViolation(const std::string& what, const char* file, int line)
      : std::logic_error(what), file_(file), line_(line) {}
  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  const char* file_;
  int line_;
};

// Throws InvariantViolation. Out of line and cold, so that a check costs its
// caller one compare and a branch never taken, and small callers stay small
// enough for every compiler to inline.
[[noreturn, gnu::cold]] void throw_invariant_violation(const char* text, const char* file, int line);

}  // namespace plom

#define PLOM_INVARIANT(condition, text)                                             \
  do {                                                                              \
    if (!(condition)) [[unlikely]] ::plom::throw_invariant_violation((text), __FILE__, __LINE__); \
  } while (0)
