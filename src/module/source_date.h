// SOURCE_DATE_EPOCH, the reproducible-builds convention: the time, in
// seconds since 1970 (UTC), that a build's outputs should record instead of
// the clock's.
#pragma once

#include <cstdint>
#include <optional>

namespace plom::module {

// Read afresh on every call, with the interpreter lock held. Sets `created`
// to the variable's value when it is a decimal number, leaves it as it is
// when the variable is unset or empty; false with RuntimeError set for
// anything else.
bool source_date_epoch(std::optional<uint64_t>& created);

}  // namespace plom::module
