#include "common/hex_dump.h"

#include "common/utf8.h"

#include <cstdio>
#include <cstring>

namespace zarn {

size_t hex_dump_append(char* end, size_t room, const uint8_t* bytes, size_t count) {
  if (end == nullptr || room == 0) return 0;
  *end = '\0';
  size_t used = 0;
  const size_t shown = count < 64 ? count : 64;
  for (size_t i = 0; i < shown && room > 4 && used < room - 4; ++i) {
    std::snprintf(end + used, room - used, " %02X", bytes[i]);
    used += std::strlen(end + used);
  }
  if (count > 64 && used + 1 < room) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, " ...(共%zu字节)", count);
    // Cut to the room left, at a character boundary so the line stays valid UTF-8.
    const std::string_view cut = utf8_cut_bytes(suffix, room - used - 1);
    const size_t n = cut.size();
    std::memcpy(end + used, cut.data(), n);
    used += n;
    end[used] = '\0';
  }
  return used;
}

}  // namespace zarn
