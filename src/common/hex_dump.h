#pragma once
// Hexadecimal dump of unexpected bytes, appended to a log text.
#include <cstddef>
#include <cstdint>

namespace zarn {

// Appends " %02X" for each of the first min(count, 64) bytes while fewer than room - 4
// characters have been appended, then " ...(共N字节)" when count > 64, cut to the room left.
// `end` points at the text's terminating NUL; `room` is the space from there on, NUL
// included. The text stays NUL-terminated within room. Returns the characters appended.
size_t hex_dump_append(char* end, size_t room, const uint8_t* bytes, size_t count);

}  // namespace zarn
