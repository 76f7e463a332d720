// Update frames byte for byte: the three frames worked out by hand, and the sizes of the
// largest frames.
#include "update/update_link.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn {
namespace {

// Builds into a buffer of the largest frame size and keeps only the n bytes written.
std::vector<uint8_t> build(uint8_t opcode, std::vector<uint8_t> data) {
  uint8_t out[kUpdateFrameMax];
  const size_t n = update_frame_build(opcode, data.data(), data.size(), out);
  return std::vector<uint8_t>(out, out + n);
}

// Byte 8 is the whole frame's length (0x16 = 22 for erase, 0x12 = 18 for end). The two checksum
// bytes hold the sum of opcode, length byte and data, so 0x80 + 3 + 1 + 2 + 3 = 0x89.
TEST(UpdateFrameTest, WorkedFramesAreExact) {
  EXPECT_EQ(build(IAP_ERASE, {}),
            (std::vector<uint8_t>{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x16, 0x81, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x3C, 0x45, 0x4E, 0x44,
                                  0x3E}));
  EXPECT_EQ(build(IAP_END, {}),
            (std::vector<uint8_t>{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x12, 0x83, 0x00,
                                  0x83, 0x00, 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  EXPECT_EQ(build(IAP_PROGRAM, {0x01, 0x02, 0x03}),
            (std::vector<uint8_t>{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x15, 0x80, 0x03,
                                  0x01, 0x02, 0x03, 0x89, 0x00, 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
}

TEST(UpdateFrameTest, FullBlocksAndTheChecksumCarry) {
  const std::vector<uint8_t> block(60, 0xFF);
  const std::vector<uint8_t> program = build(IAP_PROGRAM, block);
  ASSERT_EQ(program.size(), 78u);
  EXPECT_EQ(program[8], 78);
  // 0x80 + 60 + 60 * 0xFF = 15488 = 0x3C80: a sum past one byte, low byte first.
  EXPECT_EQ(program[71], 0x80);
  EXPECT_EQ(program[72], 0x3C);

  // Verify carries four zero bytes after the length byte, so a 60-byte block makes its frame 4
  // bytes longer than program's 78, which is 82 and fills the maximum.
  const std::vector<uint8_t> verify = build(IAP_VERIFY, block);
  ASSERT_EQ(verify.size(), kUpdateFrameMax);
  EXPECT_EQ(verify[9], IAP_VERIFY);
  EXPECT_EQ(verify[10], 60);
  EXPECT_EQ(std::vector<uint8_t>(verify.begin() + 11, verify.begin() + 15),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(verify.end() - 5, verify.end()),
            (std::vector<uint8_t>{'<', 'E', 'N', 'D', '>'}));
}

}  // namespace
}  // namespace zarn
