#pragma once
// UTF-8 <-> UTF-16 for the W APIs, and UTF-8 text to stderr. Win32 backend and entry point only.
#include <string>
#include <string_view>

namespace zarn::platform {

// Invalid sequences become U+FFFD; never throws for conversion errors.
std::wstring utf8_to_wide(std::string_view s);
std::string wide_to_utf8(std::wstring_view s);

// Writes the text as it is (no line feed added): as UTF-16 to a real console, as the UTF-8
// bytes to a redirected stderr (file, pipe, a test under Wine).
void write_stderr_utf8(std::string_view utf8);

}  // namespace zarn::platform
