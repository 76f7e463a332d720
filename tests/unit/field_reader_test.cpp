/*
 * Tests how the field readers get_field_string, get_field_int, get_field_bool and has_field pull
 * one named value out of a single JSON line. Each test walks a table of lines through one reader
 * and prints the line when a check fails. Together the cases fix the lookup rule. The key must be
 * followed at once by a colon, and only spaces are skipped after it. The first match in the text
 * wins, even inside a nested object. A backslash keeps only the character that follows it.
 */
#include "common/field_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

// One row: the raw line, the field looked up, and the exact text the string reader must return,
// which is empty when the field is missing or its value is not quoted.
struct StringCase {
  const char* line;
  const char* name;
  const char* want;
};

TEST(FieldReader, StringValues) {
  const StringCase cases[] = {
      {R"({"type":"get_version"})", "type", "get_version"},
      {R"({"type":   "get_version"})", "type", "get_version"},
      {R"({"type" :"get_version"})", "type", ""},           // space before the colon
      {"{\"type\":\t\"x\"}", "type", ""},                   // only 0x20 is skipped
      {R"({"port":"CO\"M5"})", "port", "CO\"M5"},           // escaped quote
      {R"({"port":"a\\b"})", "port", "a\\b"},               // escaped backslash
      {R"({"port":"a\nb"})", "port", "anb"},                // \n gives the letter n
      {R"({"port":"\u0041"})", "port", "u0041"},            // \u: the rest unchanged
      {R"({"port":"COM5)", "port", "COM5"},                 // missing closing quote
      {"{\"port\":\"ab\\", "port", "ab\\"},                 // trailing backslash kept
      {R"({"dev":1})", "dev", ""},                          // a number reads as empty
      {R"({"dev":true})", "dev", ""},
      {R"({"o":{"type":"inner"},"type":"outer"})", "type", "inner"},  // first wins
      {R"({"subtype":"x","type":"y"})", "type", "y"},       // no tail match of a longer key
      {R"({"port":""})", "port", ""},
      {R"({"other":"x"})", "port", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_field_string(c.line, c.name), c.want) << c.line;
  }
}

struct IntCase {
  const char* line;
  int32_t want;
};

// Values are read as atol reads them and then clamped to int32_t. Reading stops at the first
// non-digit, so 12abc gives 12 and 1.9 gives 1. Both 99999999999 and 2147483648, one past the top,
// give 2147483647, and a quoted value gives 0.
TEST(FieldReader, IntegerValuesFollowAtol) {
  const IntCase cases[] = {
      {R"({"baud":115200})", 115200},
      {R"({"baud":   921600})", 921600},
      {R"({"baud":-3})", -3},
      {R"({"baud":+7})", 7},
      {R"({"baud":12abc})", 12},
      {R"({"baud":1.9})", 1},
      {R"({"baud":0x10})", 0},
      {R"({"baud":true})", 0},
      {R"({"baud":"5"})", 0},          // quoted number
      {R"({"baud":99999999999})", 2147483647},
      {R"({"baud":-99999999999})", -2147483647 - 1},
      {R"({"baud":2147483647})", 2147483647},
      {R"({"baud":-2147483648})", -2147483647 - 1},
      {R"({"baud":2147483648})", 2147483647},
      {"{\"baud\":\t42}", 42},         // atol skips its own white space
      {R"({"other":5})", 0},
      {R"({"a":{"baud":1},"baud":2})", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_field_int(c.line, "baud"), c.want) << c.line;
  }
}

TEST(FieldReader, BooleanAndPresence) {
  // Any nonzero number or the bare word true reads as true, and everything else reads as false,
  // including the quoted "true". has_field only reports whether the name followed directly by a
  // colon is in the line.
  const struct {
    const char* line;
    bool value;
    bool present;
  } cases[] = {
      {R"({"on":true})", true, true},     {R"({"on":1})", true, true},
      {R"({"on":10})", true, true},       {R"({"on":  true})", true, true},
      {R"({"on":"true"})", false, true},  {R"({"on":false})", false, true},
      {R"({"on":0})", false, true},       {R"({"on":yes})", false, true},
      {R"({"off":true})", false, false},  {R"({"on" :true})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_field_bool(c.line, "on"), c.value) << c.line;
    EXPECT_EQ(has_field(c.line, "on"), c.present) << c.line;
  }
}

// A 60-character name is still matched, even with a second field after it. The same lookup with a
// 61-character name finds nothing although the key is there.
TEST(FieldReader, NameLengthLimit) {
  const std::string name60(60, 'k');
  const std::string line = "{\"" + name60 + "\":\"v\",\"n\":5}";
  EXPECT_EQ(get_field_string(line.c_str(), name60.c_str()), "v");
  const std::string name61(61, 'k');
  const std::string line61 = "{\"" + name61 + "\":\"v\"}";
  EXPECT_EQ(get_field_string(line61.c_str(), name61.c_str()), "");
  // A null line reads as 0.
  EXPECT_EQ(get_field_int(nullptr, "n"), 0);
}

}  // namespace
}  // namespace zarn
