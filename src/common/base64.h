#pragma once
// Base64 (RFC 4648 alphabet and padding) of firmware images sent as text.
#include <cstdint>
#include <string_view>
#include <vector>

namespace zarn {

// Blanks, tabs, CR and LF are ignored. Fails (false, *out cleared) on an empty text, a length
// that is not a multiple of 4, a character outside the alphabet, more than two "=", or
// anything but "=" after an "=".
bool firmware_base64_decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace zarn
