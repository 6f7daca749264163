/*
 * Draws the suffix from a generator each thread seeds for itself, so concurrent callers need no
 * lock.
 */
#include "platform/partial_name.h"

#include <random>

namespace plom::platform {

std::string partial_name(std::string_view name) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::string partial = ".";
  partial += name;
  partial += ".plom-partial-";
  // The array's closing null is left out, so indices run from 0 to 35.
  for (int i = 0; i < 6; ++i) partial += LETTERS[generator() % (sizeof LETTERS - 1)];
  return partial;
}

}  // namespace plom::platform
