/*
 * Loads and checks firmware images for the update jobs: a file is read whole under the firmware
 * size limit, and each failure status becomes a log-sized text. Images from memory and Base64
 * texts are sized against the same limit without reading or decoding them.
 */
#include "update/firmware_file.h"

#include <cstdarg>
#include <cstdio>

#include "common/compiler.h"
#include "common/utf8.h"
#include "platform/regular_file.h"

namespace zarn {
namespace {

constexpr size_t kTextMax = 255;  // log texts of the jobs

std::string text_of(const char* fmt, ...) ZARN_PRINTF(1, 2);
// Formats into 1024 bytes and keeps at most 255 bytes cut at a character boundary; a formatting
// error gives an empty string.
std::string text_of(const char* fmt, ...) {
  char whole[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(whole, sizeof whole, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(utf8_cut_bytes(whole, kTextMax));
}

std::string too_large(const char* what, uint64_t size) {
  return text_of("%s过大: %llu 字节 (上限 %llu 字节)", what, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(kFirmwareMaxBytes));
}

}  // namespace

FirmwareImage firmware_read_file(const std::string& path) {
  FirmwareImage out;
  platform::RegularFileResult r = platform::read_regular_file(path, kFirmwareMaxBytes);
  switch (r.status) {
    case platform::RegularFileStatus::kOk:
      break;
    case platform::RegularFileStatus::kCannotOpen:
      out.error = text_of("无法打开固件文件: %s", path.c_str());
      return out;
    case platform::RegularFileStatus::kNotRegular:
      out.error = text_of("固件文件不是普通文件: %s", path.c_str());
      return out;
    case platform::RegularFileStatus::kTooLarge:
      out.error = too_large("固件文件", r.size);
      return out;
    case platform::RegularFileStatus::kReadFailed:
      out.error = "读取固件文件失败";
      return out;
  }
  // A file that opened and read but holds no bytes is refused like empty data.
  if (r.bytes.empty()) {
    out.error = "固件数据为空";
    return out;
  }
  out.bytes = std::move(r.bytes);
  return out;
}

std::string firmware_memory_error(size_t count) {
  if (count == 0) return "固件数据为空";
  if (count > kFirmwareMaxBytes) return too_large("固件数据", count);
  return {};
}

size_t firmware_base64_size(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t chars = 0;
  for (char c : text) {
    if (!blank(c)) ++chars;
  }
  size_t pads = 0;
  for (size_t i = text.size(); i > 0 && pads < 2; --i) {
    const char c = text[i - 1];
    if (blank(c)) continue;
    if (c != '=') break;
    ++pads;
  }
  // e.g. "QUJD" has 4 characters and gives 3; "QQ==" gives 3 less 2 pads, so 1; "==" alone gives
  // 0. The pad scan skips trailing blanks and stops after two.
  const size_t whole = chars / 4 * 3;
  return whole > pads ? whole - pads : 0;
}

}  // namespace zarn
