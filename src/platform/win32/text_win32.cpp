/*
 * Converts between UTF-8 and UTF-16 and writes UTF-8 to stderr. Both conversions call the system
 * twice: once to size the output, once to fill it.
 */
#include "platform/win32/text_win32.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace zarn::platform {

std::wstring utf8_to_wide(std::string_view s) {
  // The API takes an int length, so longer input is refused; an empty result thus means empty
  // input or a failure.
  if (s.empty() || s.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in_len = static_cast<int>(s.size());
  // Given the explicit length, the count excludes any terminator, so the output holds exactly n
  // units.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), in_len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), in_len, out.data(), n);
  return out;
}

std::string wide_to_utf8(std::wstring_view s) {
  if (s.empty() || s.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in_len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), in_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), in_len, out.data(), n, nullptr, nullptr);
  return out;
}

void write_stderr_utf8(std::string_view utf8) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, which sends the raw bytes to fwrite instead.
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
    // A real console shows UTF-16 correctly whatever its code page is.
    const std::wstring w = utf8_to_wide(utf8);
    DWORD written = 0;
    WriteConsoleW(err, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zarn::platform
