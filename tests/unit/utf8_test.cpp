/*
 * Checks the UTF-8 helpers: three cuts that shorten a string to a byte, character or UTF-16-unit
 * budget without splitting a sequence, and a validity test. Each table row pairs a helper's result
 * with the expected text.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(Utf8, CutsNeverSplitACharacter) {
  // A byte cut at 8 keeps "a设b" (5 bytes), because the emoji would end at byte 9. A unit cut at 4
  // keeps the same text, because "a设b" is 3 units and the emoji needs 2 more.
  const std::string mixed = "a设b😀c";  // 1 + 3 + 1 + 4 + 1 bytes; 5 characters; 6 UTF-16 units
  const struct {
    const char* what;
    std::string_view got;
    std::string want;
  } cases[] = {
      {"bytes: inside the 3-byte character", utf8_cut_bytes(mixed, 3), "a"},
      {"bytes: after it", utf8_cut_bytes(mixed, 4), "a设"},
      {"bytes: inside the 4-byte character", utf8_cut_bytes(mixed, 8), "a设b"},
      {"bytes: everything fits", utf8_cut_bytes(mixed, 100), mixed},
      {"bytes: none", utf8_cut_bytes(mixed, 0), ""},
      {"chars: 2", utf8_cut_chars(mixed, 2), "a设"},
      {"chars: 4", utf8_cut_chars(mixed, 4), "a设b😀"},
      {"chars: more than there are", utf8_cut_chars(mixed, 9), mixed},
      {"units: the surrogate pair does not fit", utf8_cut_utf16_units(mixed, 4), "a设b"},
      {"units: it fits", utf8_cut_utf16_units(mixed, 5), "a设b😀"},
      {"chars: a stray continuation byte counts as one", utf8_cut_chars("\x80xy", 2), "\x80x"},
      {"units: a truncated sequence is kept whole", utf8_cut_utf16_units("ab\xe8\xae", 3), "ab\xe8\xae"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.got), c.want) << c.what;
}

// Overlong forms, surrogates and values past U+10FFFF are refused even though their byte patterns
// look well formed. The last row is a complete 3-byte sequence followed by ASCII.
TEST(Utf8, Validity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII \x7f", true},
      {"设备已断开", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xe8\xae", false},              // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"a\x80", false},                 // stray continuation
      {"\xe8\xae\xbex", true},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace zarn
