// The one checked reading of firmware files and the size bound of firmware from memory.
#include "update/firmware_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "test_util.h"

namespace zarn {
namespace {

// The limit as decimal text, the way it appears inside the size error messages.
const std::string kMax = std::to_string(kFirmwareMaxBytes);

// Each test gets its own temporary directory; put writes the given bytes to a named file in it and
// returns the path.
class FirmwareFileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string p = (dir.path() / name).string();
    // The temporary ofstream closes at the end of this statement, so the bytes are on disk before
    // the path is handed back.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A sparse file of `size` bytes: costs no disk.
  std::string sparse(const std::string& name, uintmax_t size) {
    const std::string p = put(name, "");
    std::filesystem::resize_file(p, size);
    return p;
  }
  test::TempDir dir;
};

TEST_F(FirmwareFileTest, OnlyOrdinaryFilesOfBoundedSizeAreRead) {
  const std::string good = put("fw.bin", std::string("\x00\x11\x13\xff", 4));
  const std::string at_limit = sparse("max.bin", kFirmwareMaxBytes);
  const std::string over = sparse("over.bin", kFirmwareMaxBytes + 1);
  // 6 << 30 is 6442450944 bytes, the number spelled out in the expected error below.
  const std::string huge = sparse("huge.bin", uintmax_t{6} << 30);
  const std::string empty = put("empty.bin", "");
  const std::string missing = (dir.path() / "missing.bin").string();
  // The directory exists but is refused as not an ordinary file, which gives a different message
  // from the missing file.
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    std::string path;
    std::string error;
    size_t size;  // of the image when there is no error
  };
  // Each case gives either the exact error text or an empty error with the image size. In every
  // case here an error comes with no bytes.
  std::vector<Case> cases = {
      {"ordinary file, bytes as they are", good, "", 4},
      {"exactly at the limit", at_limit, "", kFirmwareMaxBytes},
      {"one byte over", over, "固件文件过大: " + std::to_string(kFirmwareMaxBytes + 1) + " 字节 (上限 " + kMax + " 字节)", 0},
      {"6 GiB sparse file", huge, "固件文件过大: 6442450944 字节 (上限 " + kMax + " 字节)", 0},
      {"empty file", empty, "固件数据为空", 0},
      {"missing file", missing, "无法打开固件文件: " + missing, 0},
      {"folder", folder, "固件文件不是普通文件: " + folder, 0},
  };
#ifndef _WIN32
  // A FIFO without a writer: opening it must not wait for one.
  const std::string fifo = (dir.path() / "fw.fifo").string();
  // The test stops here if the FIFO cannot be made.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"FIFO", fifo, "固件文件不是普通文件: " + fifo, 0});
  // /dev/zero is a character device on POSIX systems and is refused by type, like the FIFO.
  cases.push_back({"character device", "/dev/zero", "固件文件不是普通文件: /dev/zero", 0});
#endif
  for (const Case& c : cases) {
    // Tags every failure with the case name, since the loop would otherwise hide which case
    // failed.
    SCOPED_TRACE(c.name);
    const FirmwareImage img = firmware_read_file(c.path);
    EXPECT_EQ(img.error, c.error);
    EXPECT_EQ(img.bytes.size(), c.size);
  }
  // The bytes include 0x00 and 0xff, so this checks that they come back unchanged and that a zero
  // byte does not end the read.
  EXPECT_EQ(firmware_read_file(good).bytes, (std::vector<uint8_t>{0x00, 0x11, 0x13, 0xff}));
}

TEST_F(FirmwareFileTest, LongPathsAreCutToALogTextAtACharacterBoundary) {
  // The 150-x directory does not exist, so the open fails. The error then carries a path of well
  // over 255 bytes that ends in three-byte UTF-8 characters.
  const std::string missing = (dir.path() / std::string(150, 'x')).string() + "/固件固件固件固件固件固件固件固件固件固件固件固件固件固件固件固件.bin";
  const FirmwareImage img = firmware_read_file(missing);
  EXPECT_LE(img.error.size(), 255u);
  // rfind at position 0 is a prefix test: the cut message still starts with the open-failure text.
  EXPECT_EQ(img.error.rfind("无法打开固件文件: ", 0), 0u);
  // Whole characters only: the cut never leaves a lead byte without its continuation.
  const std::string full = "无法打开固件文件: " + missing;
  // The kept text is an exact prefix of the uncut message.
  EXPECT_EQ(full.compare(0, img.error.size(), img.error), 0);
  // Masking with 0xC0 keeps the top two bits, and 0x80 there marks a UTF-8 continuation byte.
  EXPECT_NE(static_cast<unsigned char>(full[img.error.size()]) & 0xC0, 0x80);
}

// Data already in memory is judged by size alone. Zero bytes is empty, and 1 up to
// kFirmwareMaxBytes passes with an empty error. One byte more gives the too-large message, worded
// for data rather than a file.
TEST(FirmwareMemoryTest, SameBoundAsFiles) {
  EXPECT_EQ(firmware_memory_error(0), "固件数据为空");
  EXPECT_EQ(firmware_memory_error(1), "");
  EXPECT_EQ(firmware_memory_error(kFirmwareMaxBytes), "");
  EXPECT_EQ(firmware_memory_error(kFirmwareMaxBytes + 1),
            "固件数据过大: " + std::to_string(kFirmwareMaxBytes + 1) + " 字节 (上限 " + kMax + " 字节)");
}

}  // namespace
}  // namespace zarn
