/*
 * Throws a failed check's text and source position as an exception.
 */
#include "platform/invariant.h"

namespace plom {

void throw_invariant_violation(const char* text, const char* file, int line) {
  throw InvariantViolation(text, file, line);
}

}  // namespace plom
