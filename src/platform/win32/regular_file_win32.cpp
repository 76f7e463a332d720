#include "platform/regular_file.h"

#include <windows.h>

#include "platform/win32/text_win32.h"

namespace zarn::platform {

RegularFileResult read_regular_file(const std::string& path, uint64_t max_bytes) {
  RegularFileResult res;
  const std::wstring wide = utf8_to_wide(path);
  // A folder cannot be opened as a file anyway; say what it is instead of "cannot open".
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    res.status = RegularFileStatus::kNotRegular;
    return res;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    res.error = GetLastError();
    return res;
  }
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    // Pipes, consoles and devices (CON, NUL, \\.\pipe\...).
    res.status = RegularFileStatus::kNotRegular;
  } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
    res.error = GetLastError();
    res.status = RegularFileStatus::kReadFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > max_bytes) {
    res.size = static_cast<uint64_t>(size.QuadPart);
    res.status = RegularFileStatus::kTooLarge;
  } else {
    res.size = static_cast<uint64_t>(size.QuadPart);
    res.bytes.resize(static_cast<size_t>(res.size));
    size_t got = 0;
    while (got < res.bytes.size()) {
      const size_t left = res.bytes.size() - got;
      const DWORD ask = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
      DWORD n = 0;
      if (!ReadFile(h, res.bytes.data() + got, ask, &n, nullptr)) {
        res.error = GetLastError();
        break;
      }
      if (n == 0) break;
      got += n;
    }
    if (got == res.bytes.size()) {
      res.status = RegularFileStatus::kOk;
    } else {
      res.bytes.clear();
      res.status = RegularFileStatus::kReadFailed;
    }
  }
  CloseHandle(h);
  return res;
}

}  // namespace zarn::platform
