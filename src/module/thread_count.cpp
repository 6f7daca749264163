#include "module/thread_count.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "module/python_api.h"
#include "platform/worker_pool.h"

namespace plom::module {
namespace {

// A larger value is more likely a slip than a machine; it is refused rather
// than quietly capped.
constexpr unsigned LARGEST_ACCEPTED = 1024;

// The value of a string of decimal digits, or null for anything else (signs,
// spaces, an empty string) or a value above LARGEST_ACCEPTED.
std::optional<unsigned> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    if (value > LARGEST_ACCEPTED) return std::nullopt;
  }
  return value;
}

// Asked once per process: the system call costs more than a small read, and
// a later change of affinity only changes the count, never a result.
unsigned processors() {
  static const unsigned count = std::min(platform::available_cpus(), MAX_THREADS);
  return count;
}

}  // namespace

std::optional<unsigned> thread_count() {
  const char* setting = std::getenv("PLOM_THREADS");
  if (setting == nullptr) return processors();
  std::optional<unsigned> count = parse_count(setting);
  if (!count || *count == 0) {
    PyErr_Format(PyExc_RuntimeError,
                 "PLOM_THREADS must be a positive integer of at most %u, got '%s'",
                 LARGEST_ACCEPTED, setting);
    return std::nullopt;
  }
  return std::min(*count, MAX_THREADS);
}

}  // namespace plom::module
