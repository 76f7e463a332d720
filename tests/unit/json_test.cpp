#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(JsonEscape, EscapesQuotesBackslashesAndControls) {
  char out[64];
  json_escape(out, sizeof out, std::string_view("a\"b\\c\nd\re\tf\x01g", 13));
  EXPECT_STREQ(out, "a\\\"b\\\\c\\nd\\re\\tf\\u0001g");
  EXPECT_EQ(json_escaped_length("a\"b"), 4u);
  json_escape(out, sizeof out, "COM5 \xE4\xB8\xAD");  // UTF-8 passes unchanged
  EXPECT_STREQ(out, "COM5 \xE4\xB8\xAD");
}

TEST(JsonEscape, NeverSplitsACharacterOrAnEscape) {
  char out[5];
  // "ab" + escaped quote (2 bytes) would need 4 bytes: fits exactly.
  EXPECT_EQ(json_escape(out, sizeof out, "ab\"c"), 4u);
  EXPECT_STREQ(out, "ab\\\"");
  // The escape does not fit whole: stops before it.
  EXPECT_EQ(json_escape(out, sizeof out, "abc\""), 3u);
  EXPECT_STREQ(out, "abc");
  // A three-byte character that does not fit whole is left out.
  EXPECT_EQ(json_escape(out, sizeof out, "ab\xE4\xB8\xAD"), 2u);
  EXPECT_STREQ(out, "ab");
}

TEST(JsonFormat, PlainTextsAreUnchanged) {
  char out[128];
  ASSERT_GT(json_format(out, sizeof out, "\"dev\":%d,\"port\":\"%s\",\"baud\":%u", 1, "COM5",
                        921600u),
            0);
  EXPECT_STREQ(out, "\"dev\":1,\"port\":\"COM5\",\"baud\":921600");
  ASSERT_GT(json_format(out, sizeof out, "\"mac\":\"%08X\",\"n\":%lu,\"p\":%%", 0x1au, 7ul), 0);
  EXPECT_STREQ(out, "\"mac\":\"0000001A\",\"n\":7,\"p\":%");
}

TEST(JsonFormat, InsertedTextsAreEscaped) {
  char out[128];
  ASSERT_GT(json_format(out, sizeof out, "\"cmd\":\"%s\"", "{\"cmd\":1}\n"), 0);
  EXPECT_STREQ(out, "\"cmd\":\"{\\\"cmd\\\":1}\\n\"");
}

TEST(JsonFormat, ShortensTheTextNotTheJson) {
  char out[24];
  // Full body: "a":"xxxxxxxxxxxxxxxxxxxx","n":5 (33 bytes) must fit 23.
  const int n = json_format(out, sizeof out, "\"a\":\"%s\",\"n\":%d", "xxxxxxxxxxxxxxxxxxxx", 5);
  ASSERT_EQ(n, 23);
  EXPECT_STREQ(out, "\"a\":\"xxxxxxxxxxx\",\"n\":5");
  // The last text is shortened first.
  char out2[20];
  ASSERT_GT(json_format(out2, sizeof out2, "\"a\":\"%s\",\"b\":\"%s\"", "abc", "defghijkl"), 0);
  EXPECT_STREQ(out2, "\"a\":\"abc\",\"b\":\"def\"");
  // Shortening stops at a whole UTF-8 character.
  char out3[12];
  ASSERT_GT(json_format(out3, sizeof out3, "\"m\":\"%s\"", "\xE4\xB8\xAD\xE4\xB8\xAD"), 0);
  EXPECT_STREQ(out3, "\"m\":\"\xE4\xB8\xAD\"");
}

TEST(JsonFormat, FailsWhenTheTemplateAloneDoesNotFit) {
  char out[8];
  EXPECT_EQ(json_format(out, sizeof out, "\"version\":\"%s\"", "1"), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace zarn
