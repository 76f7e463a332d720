// Fuzz target: cutting two-MCU frames out of a receive buffer fed in the chunk sizes a reader
// would see. The buffer stays bounded and every payload lies inside what was received.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/towmcu_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size (1..256).
  const size_t step = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;

  std::vector<uint8_t> buf;
  std::vector<uint8_t> payload;
  size_t fed = 0;
  size_t taken = 0;
  for (size_t i = 0; i < size; i += step) {
    const size_t n = size - i < step ? size - i : step;
    buf.insert(buf.end(), data + i, data + i + n);
    fed += n;
    while (zarn::towmcu_extract_frame(buf, &payload)) {
      // A payload is at least 12 bytes shorter than the frame it came from.
      taken += payload.size() + 12;
      if (taken > fed) __builtin_trap();
    }
    // Without an end marker nothing past the drop limit plus one read is ever kept.
    if (buf.size() > zarn::kTowmcuBufferDropAt + step) __builtin_trap();
  }
  return 0;
}
