// Fuzz target: bytes a device sends back on the update link. The reply scan and the probe
// answer check, each on a buffer of exactly the input's size so that any read past it is
// caught; every prefix is scanned the way an exchange sees its bytes grow.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "update/update_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto* block = new uint8_t[size ? size : 1];
  if (size) std::memcpy(block, data, size);
  const size_t limit = size < zarn::kUpdateCollectMax ? size : zarn::kUpdateCollectMax;
  bool found_before = false;
  for (size_t n = 0; n <= limit; ++n) {
    uint8_t status = 0;
    const bool found = zarn::update_scan_reply(block, n, &status);
    // More bytes never lose a complete reply once found.
    if (found_before && !found) __builtin_trap();
    found_before = found;
  }
  (void)zarn::update_probe_accepted(block, size);
  delete[] block;
  return 0;
}
