#pragma once
// UTF-8 <-> UTF-16 for the W APIs. Win32 backend and entry point only.
#include <string>
#include <string_view>

namespace zarn::platform {

// Invalid sequences become U+FFFD; never throws for conversion errors.
std::wstring utf8_to_wide(std::string_view s);
std::string wide_to_utf8(std::wstring_view s);

}  // namespace zarn::platform
