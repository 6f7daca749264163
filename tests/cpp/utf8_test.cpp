/*
 * Feeds find_invalid_utf8 byte strings from two tables. Well-formed text must give no value, and
 * ill-formed text must give a description of its first fault, compared word for word with kind,
 * length and index. The helper check passes on pointer and length, so both tables go in as plain
 * text.
 */
#include "format/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace plom {
namespace {

std::optional<std::string> check(std::string_view text) {
  return find_invalid_utf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(Utf8, AcceptsWellFormedText) {
  // The edges of the valid ranges: \xed\x9f\xbf is U+D7FF and \xee\x80\x80 is U+E000, on either
  // side of the surrogates; \xf4\x8f\xbf\xbf is U+10FFFF, the last code point.
  for (std::string_view text : {"", "plain.txt", "caf\xc3\xa9", "\xe2\x82\xac", "\xed\x9f\xbf",
                                "\xee\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                "\xef\xbf\xbf"}) {
    EXPECT_EQ(check(text), std::nullopt) << text;
  }
}

TEST(Utf8, DescribesTheFirstInvalidSequence) {
  struct Case {
    std::string_view text;
    std::string description;
  };
  // The length counts the lead and the continuation bytes that still fitted: in "x\xe2\x82(" the
  // bracket breaks a sequence begun at index 1, giving 2 bytes. Text that ends inside a sequence
  // is "incomplete" instead.
  const Case cases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3\xa9\xff\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.description) << c.text;
}

}  // namespace
}  // namespace plom
