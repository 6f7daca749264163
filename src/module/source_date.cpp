/*
 * Parses the variable digit by digit into a local, so a refused setting leaves the caller's value
 * untouched.
 */
#include "module/source_date.h"

#include <cstdlib>
#include <string_view>

#include "module/python_api.h"

namespace plom::module {

bool source_date_epoch(std::optional<uint64_t>& created) {
  const char* setting = std::getenv("SOURCE_DATE_EPOCH");
  if (setting == nullptr || *setting == '\0') return true;
  uint64_t value = 0;
  for (char c : std::string_view(setting)) {
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
    // just fits, 6 is refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
      PyErr_Format(PyExc_RuntimeError, "SOURCE_DATE_EPOCH must be a decimal number of seconds, got '%s'", setting);
      return false;
    }
    value = value * 10 + digit;
  }
  created = value;
  return true;
}

}  // namespace plom::module
