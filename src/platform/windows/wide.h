// Windows speaks UTF-16; the rest of plom speaks UTF-8. Names the system
// hands out may hold unpaired surrogates, which UTF-8 cannot carry, so they
// travel in the generalised form of UTF-8 that encodes each surrogate code
// unit as three bytes (ED A0..BF 80..BF): such a name converts back to the
// very UTF-16 it came from, and opens the same file.
#pragma once

#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace plom::platform {

// UTF-16 to UTF-8, unpaired surrogates encoded as three bytes each.
std::string utf8_from_wide(std::wstring_view wide);

// UTF-8 (and the three-byte surrogates above) to UTF-16; every byte that
// starts no valid sequence becomes one U+FFFD.
std::wstring wide_from_utf8(std::string_view utf8);

// A path as the system's wide-character calls take it. Paths too long for the
// classic limit become absolute and get the \\?\ prefix that lifts it. A NUL
// inside would silently name a different file, so it is refused.
OsResult<std::wstring> system_path(const std::string& path);

// A wide path made absolute and given the \\?\ prefix, so that names joined
// to it are taken as they are, whatever their length.
OsResult<std::wstring> absolute_system_path(const std::wstring& wide);

}  // namespace plom::platform
