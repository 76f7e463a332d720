// The update frame: "<START>", big-endian total length, opcode, data length, the reserved
// word of erase and verify, the data, a 16-bit byte sum (low byte first) and "<END>".
#include <cstring>

#include "update/update_link.h"

namespace zarn {

size_t update_frame_build(uint8_t opcode, const uint8_t* data, size_t n, uint8_t* out) {
  if (n > kUpdateBlockSize) n = kUpdateBlockSize;
  const size_t header = (opcode == IAP_ERASE || opcode == IAP_VERIFY) ? 6 : 2;
  const size_t total = header + n + 16;
  std::memcpy(out, "<START>", 7);
  out[7] = static_cast<uint8_t>(total >> 8);
  out[8] = static_cast<uint8_t>(total & 0xFF);
  out[9] = opcode;
  out[10] = static_cast<uint8_t>(n);
  if (header == 6) std::memset(out + 11, 0, 4);
  if (n > 0) std::memcpy(out + 9 + header, data, n);
  uint32_t sum = 0;
  for (size_t i = 9; i < 9 + header + n; ++i) sum += out[i];
  out[9 + header + n] = static_cast<uint8_t>(sum & 0xFF);
  out[10 + header + n] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  std::memcpy(out + 11 + header + n, "<END>", 5);
  return total;
}

}  // namespace zarn
