// The hexadecimal dump that update log lines end in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/hex_dump.h"
#include "common/utf8.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;

std::string dump(size_t room, const Bytes& bytes, const std::string& before = "") {
  // Room 0 still needs a terminator of the text before it; the dump may not touch it.
  std::vector<char> text(before.size() + (room > 0 ? room : 1), 'X');
  std::memcpy(text.data(), before.data(), before.size());
  text[before.size()] = '\0';
  const size_t n = hex_dump_append(text.data() + before.size(), room, bytes.data(), bytes.size());
  const std::string out(text.data());
  EXPECT_EQ(out.size(), before.size() + n);
  return out;
}

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(HexDump, PairsAndTheCountSuffix) {
  EXPECT_EQ(dump(64, {0x00, 0xAB, 0xFF}, "残留 3 字节:"), "残留 3 字节: 00 AB FF");
  EXPECT_EQ(dump(64, {}), "");

  std::string pairs;
  for (int i = 0; i < 64; ++i) {
    char p[4];
    std::snprintf(p, sizeof p, " %02X", i);
    pairs += p;
  }
  EXPECT_EQ(dump(768, counting(100)), pairs + " ...(共100字节)");
  EXPECT_EQ(dump(768, counting(64)), pairs);  // exactly 64: no suffix
}

TEST(HexDump, StaysWithinItsRoom) {
  // Pairs stop once room - 4 characters are used.
  EXPECT_EQ(dump(10, counting(5)), " 00 01");
  EXPECT_EQ(dump(11, counting(5)), " 00 01 02");
  EXPECT_EQ(dump(1, counting(5)), "");
  EXPECT_EQ(dump(0, counting(5)), "");
  // The suffix is cut to what is left, never inside a character.
  const std::string cut = dump(64 * 3 + 1 + 7, counting(65));
  EXPECT_EQ(cut.substr(64 * 3), " ...(");
  const std::string wider = dump(64 * 3 + 1 + 8, counting(65));
  EXPECT_EQ(wider.substr(64 * 3), " ...(共");
  EXPECT_TRUE(utf8_valid(wider));
}

}  // namespace
}  // namespace zarn
