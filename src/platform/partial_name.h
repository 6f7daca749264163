// The name a file is written under until it takes its destination's place:
// ".{name}.plom-partial-xxxxxx", hidden beside the destination, with a random
// suffix of lowercase letters and digits (one case, for file systems that
// ignore it). Always created exclusively, retrying with a fresh suffix while
// the name is taken, so it never replaces a file already there.
#pragma once

#include <string>
#include <string_view>

namespace plom::platform {

// Fresh suffixes tried before giving up on a free name.
inline constexpr int PARTIAL_NAME_ATTEMPTS = 100;

std::string partial_name(std::string_view name);

}  // namespace plom::platform
