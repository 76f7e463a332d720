#pragma once
// Reading a whole file that has to be an ordinary file on disk (firmware images): folders,
// pipes, devices and sockets are refused before the path is opened (opening a serial port
// moves its modem lines, opening a pipe connects to its server), the handle is checked
// again once open, and opening never blocks.
// Implemented in linux/regular_file_linux.cpp and win32/regular_file_win32.cpp.
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::platform {

enum class RegularFileStatus {
  kOk,          // `bytes` holds the whole file
  kCannotOpen,  // missing, no access, bad name
  kNotRegular,  // a folder, pipe, device or socket
  kTooLarge,    // larger than the limit given; `size` says how large
  kReadFailed,  // opened, but fewer bytes came than its size
};

struct RegularFileResult {
  RegularFileStatus status = RegularFileStatus::kCannotOpen;
  uint64_t size = 0;  // the size the system reports (regular files)
  std::vector<uint8_t> bytes;
  uint32_t error = 0;  // errno / GetLastError when the system refused
};

// `path` is UTF-8. Nothing larger than max_bytes is allocated.
RegularFileResult read_regular_file(const std::string& path, uint64_t max_bytes);

}  // namespace zarn::platform
