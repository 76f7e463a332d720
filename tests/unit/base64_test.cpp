// Base64 of firmware images sent as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FirmwareBase64, DecodesAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Bytes bytes;
  };
  // Blanks, tabs and line breaks are skipped anywhere. At most two = are accepted, and only at the
  // very end. Text made only of blanks is refused like empty text.
  const Case cases[] = {
      {"one byte", "QQ==", true, {0x41}},
      {"two bytes", "QUI=", true, {0x41, 0x42}},
      {"three bytes", "QUJD", true, {0x41, 0x42, 0x43}},
      {"whole alphabet ends", "+/+/", true, {0xFB, 0xFF, 0xBF}},
      {"line breaks and blanks", "QU\r\nJD\n\tRE VG\r\n", true, {'A', 'B', 'C', 'D', 'E', 'F'}},
      {"letter after =", "QQ=A", false, {}},
      {"three =", "Q===", false, {}},
      {"= then a group", "QQ==QUJD", false, {}},
      {"length not a multiple of 4", "QUJ", false, {}},
      {"only blanks", " \r\n\t", false, {}},
      {"empty", "", false, {}},
      {"outside the alphabet", "QU-D", false, {}},
      {"= first", "=QUJ", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts with a stray byte. The results show that success replaces it with exactly the
    // decoded bytes and that refusal leaves out empty.
    Bytes out = {0x99};
    EXPECT_EQ(firmware_base64_decode(c.text, &out), c.ok);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace zarn
