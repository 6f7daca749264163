/*
 * Converts names between UTF-16 and UTF-8 by way of code points, and prepares paths for the
 * system's wide-character calls. The conversions report no errors: malformed UTF-8 turns into
 * replacement characters, and lone surrogates pass through in both directions. A path is checked
 * for NUL and converted first, and is made absolute and prefixed only if it is long and has no
 * device prefix yet.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace plom::platform {
namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// U+20AC takes three bytes, E2 82 AC. A lone surrogate falls in the same branch: D800 becomes ED
// A0 80.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += char(code_point);
  } else if (code_point < 0x800) {
    out += char(0xC0 | code_point >> 6);
    out += char(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += char(0xE0 | code_point >> 12);
    out += char(0x80 | (code_point >> 6 & 0x3F));
    out += char(0x80 | (code_point & 0x3F));
  } else {
    out += char(0xF0 | code_point >> 18);
    out += char(0x80 | (code_point >> 12 & 0x3F));
    out += char(0x80 | (code_point >> 6 & 0x3F));
    out += char(0x80 | (code_point & 0x3F));
  }
}

void append_utf16(std::wstring& out, uint32_t code_point) {
  if (code_point < 0x10000) {
    out += wchar_t(code_point);
  } else {
    // The 20 bits left are split in halves: U+1F600 leaves F600, which gives D83D and DE00.
    code_point -= 0x10000;
    out += wchar_t(0xD800 | code_point >> 10);
    out += wchar_t(0xDC00 | (code_point & 0x3FF));
  }
}

// The code point (or lone surrogate) of the sequence at `index`, and its
// length; nothing valid starts there when the length is 0.
struct Decoded {
  uint32_t code_point = 0;
  size_t length = 0;
};

// The index must lie inside the text, as the lead byte is read unchecked.
Decoded decode_at(std::string_view utf8, size_t index) {
  const auto byte = [&](size_t i) { return uint8_t(utf8[i]); };
  const uint8_t lead = byte(index);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  uint32_t code_point;
  uint32_t lowest;
  // C0 and C1 could start only overlong forms, and F5 upward only values past U+10FFFF, so neither
  // is a lead byte here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  if (utf8.size() - index < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(index + i);
    if ((next & 0xC0) != 0x80) return {};
    code_point = code_point << 6 | (next & 0x3F);
  }
  // Surrogates are let through on purpose: see the header.
  if (code_point < lowest || code_point > 0x10FFFF) return {};
  return {code_point, length};
}

bool has_device_prefix(std::wstring_view path) {
  return path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
         (path[2] == L'?' || path[2] == L'.') && (path[3] == L'\\' || path[3] == L'/');
}

// Beyond this many units some calls (CreateDirectoryW first of all) refuse a
// path that has no \\?\ prefix.
constexpr size_t CLASSIC_PATH_LIMIT = MAX_PATH - 12;

}  // namespace

std::string utf8_from_wide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t unit = uint16_t(wide[i]);
    if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(uint16_t(wide[i + 1]))) {
      // The increment consumes the low half as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. A surrogate without its partner is encoded as it stands.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (uint16_t(wide[++i]) - 0xDC00);
    }
    append_utf8(out, unit);
  }
  return out;
}

std::wstring wide_from_utf8(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Decoded decoded = decode_at(utf8, i);
    if (decoded.length == 0) {
      out += REPLACEMENT;
      // Just one byte is skipped, so valid text after a broken sequence survives: E2 41 becomes
      // U+FFFD and "A".
      ++i;
      continue;
    }
    append_utf16(out, decoded.code_point);
    i += decoded.length;
  }
  return out;
}

OsResult<std::wstring> absolute_system_path(const std::wstring& wide) {
  if (has_device_prefix(wide)) return wide;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return fail(OsError::last());
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  // The first call counts the terminator and the second does not, so a length that reaches the
  // buffer's size means the result did not fit.
  if (length == 0 || length >= needed) return fail(OsError::last());
  full.resize(length);
  if (has_device_prefix(full)) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  return L"\\\\?\\" + full;
}

OsResult<std::wstring> system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(OsError::from_code(ERROR_INVALID_NAME));
  std::wstring wide = wide_from_utf8(path);
  // With MAX_PATH at 260 the limit is 248: a path of 247 units is passed on as given, one of 248
  // is made absolute.
  if (wide.size() < CLASSIC_PATH_LIMIT || has_device_prefix(wide)) return wide;
  return absolute_system_path(wide);
}

}  // namespace plom::platform
