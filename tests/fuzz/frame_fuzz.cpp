// Fuzz target: the serial frame decoder over arbitrary received bytes, fed in the chunk sizes
// a reader would see, and the probe reply scanner over the same block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/frame.h"

namespace {

struct Seen {
  size_t frames = 0;
  size_t bytes = 0;
};

void on_frame(const uint8_t* payload, int n, intptr_t context) {
  auto* seen = reinterpret_cast<Seen*>(context);
  // Every payload byte must be readable and the length must fit the receive buffer.
  if (n < 1 || static_cast<size_t>(n) > zarn::kRxFrameMax - zarn::kFrameOverhead) __builtin_trap();
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  seen->bytes += static_cast<size_t>(n) + (sum & 1);
  ++seen->frames;
}

zarn::FrameDecoder g_whole;
zarn::FrameDecoder g_pieces;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size of the piecewise pass (1..256).
  const size_t step = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;

  Seen whole, pieces;
  g_whole.reset();
  g_whole.feed(data, size, [&whole](const uint8_t* p, int n) { on_frame(p, n, reinterpret_cast<intptr_t>(&whole)); });
  g_pieces.reset();
  for (size_t i = 0; i < size; i += step) {
    const size_t n = size - i < step ? size - i : step;
    g_pieces.feed(data + i, n, [&pieces](const uint8_t* p, int len) {
      on_frame(p, len, reinterpret_cast<intptr_t>(&pieces));
    });
  }
  // A frame split across reads decodes exactly like the same bytes in one read.
  if (whole.frames != pieces.frames || whole.bytes != pieces.bytes) __builtin_trap();

  // Scanned from a block of exactly its own size, so any read past it is caught.
  auto* block = new uint8_t[size ? size : 1];
  if (size) std::memcpy(block, data, size);
  (void)zarn::scan_ok_reply(block, size);
  delete[] block;
  return 0;
}
