/*
 * Checks JsonValue::parse and the typed accessors on its result. A parsed object answers str,
 * flag, integer, get and items lookups, and falls back to a caller's default when a member is
 * missing or has another kind. String escapes decode to UTF-8, and an unpaired surrogate becomes
 * U+FFFD. Input that is not exactly one well-formed value gives an empty optional, and so does
 * nesting past a fixed depth.
 */
#include "zarnctl/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::ctl {
namespace {

TEST(ZarnctlJsonValue, ReadsNestedEventMembers) {
  const std::optional<JsonValue> v = JsonValue::parse(
      R"( {"type":"state","ok":true,"n":-12,"f":1.5e2,"none":null,"kbd":{"keys":[4,5]},"s":"a"} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->str("type"), "state");
  EXPECT_TRUE(v->flag("ok"));
  EXPECT_EQ(v->integer("n"), -12);
  // integer() also reads a number written with an exponent: 1.5e2 gives 150.
  EXPECT_EQ(v->integer("f"), 150);
  EXPECT_EQ(v->get("none")->kind(), JsonValue::Kind::kNull);
  const JsonValue* keys = v->get("kbd")->get("keys");
  ASSERT_TRUE(keys && keys->is_array());
  ASSERT_EQ(keys->items().size(), 2u);
  EXPECT_EQ(keys->items()[1].number(), 5);
  // Defaults for members that are missing or of another kind.
  EXPECT_EQ(v->str("n", "def"), "def");
  EXPECT_EQ(v->integer("s", 7), 7);
  EXPECT_EQ(v->integer("missing", -1), -1);
  // get() on an array finds no member and returns nullptr.
  EXPECT_EQ(v->get("kbd")->get("keys")->get("x"), nullptr);
}

TEST(ZarnctlJsonValue, StringEscapes) {
  struct Case {
    const char* json;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("x\ude00")", "x\xEF\xBF\xBD"},          // a lone low surrogate
      {R"("\ud83dz")", "\xEF\xBF\xBDz"},          // a lone high surrogate
      {"\"设备已断开\"", "设备已断开"},
  };
  for (const Case& c : cases) {
    const std::optional<JsonValue> v = JsonValue::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(v->string(), c.text) << c.json;
  }
}

TEST(ZarnctlJsonValue, RejectsWhatIsNotOneValue) {
  const char* const cases[] = {
      "",           "   ",          "{",          "{\"a\":1,}",  "[1,]",        "{\"a\" 1}",
      "{a:1}",      "[1 2]",        "{} {}",      "tru",         "nul",         "-",
      "01x",        "1e999",        "\"abc",      "\"a\\x\"",    "\"\\u12G4\"", "\"\\ud83d\\u0041\"",
      "\"a\tb\"",   "{\"type\":\"x\"}garbage",
  };
  // Each text must be refused: text after a complete value, an exponent too large for a double, a
  // raw tab inside a string, and a high surrogate followed by an escape that is not a low
  // surrogate are all included.
  for (const char* text : cases) EXPECT_FALSE(JsonValue::parse(text).has_value()) << text;
}

TEST(ZarnctlJsonValue, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 65 levels are accepted and 66 refused, so the depth bound lies exactly between them.
  EXPECT_TRUE(JsonValue::parse(nested(65)).has_value());
  EXPECT_FALSE(JsonValue::parse(nested(66)).has_value());
  // Far past the bound: refused, not a stack overflow.
  EXPECT_FALSE(JsonValue::parse(nested(100000)).has_value());
}

}  // namespace
}  // namespace zarn::ctl
