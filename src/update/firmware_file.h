#pragma once
// The one checked way both update jobs get a firmware image: from a file (only an ordinary
// file of bounded size, read on the job's thread) or from decoded bytes (the same bound).
// The texts are the ones the jobs log and end with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// 16 MiB. The update protocol carries no addresses and programs 60 bytes per exchange, so
// this is already about 280 000 program and as many verify round trips; the devices' flash
// is far smaller. Anything larger is not a firmware image for them.
constexpr size_t kFirmwareMaxBytes = size_t{16} << 20;

struct FirmwareImage {
  std::vector<uint8_t> bytes;  // the image when `error` is empty
  std::string error;           // else what is wrong, for the log line and the done event
};

// Reads the firmware file at `path` (UTF-8). Failures: "无法打开固件文件: <path>",
// "固件文件不是普通文件: <path>", "固件文件过大: <n> 字节 (上限 <max> 字节)",
// "读取固件文件失败", "固件数据为空".
FirmwareImage firmware_read_file(const std::string& path);

// The refusal of an image of `count` bytes from memory: "固件数据为空",
// "固件数据过大: <n> 字节 (上限 <max> 字节)", or empty when it may be flashed.
std::string firmware_memory_error(size_t count);

// How many bytes the Base64 `text` decodes to, counted without decoding or allocating:
// 3 per 4 characters (blanks, tabs, CR and LF ignored) less the "=" padding at its end. A
// text that does not decode gets a count by the same rule; the decoder then refuses it.
size_t firmware_base64_size(std::string_view text);

}  // namespace zarn
