// Fuzz target: the monitor's report parser over arbitrary frames, then the datagram and the
// bodies built from whatever state it left.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/monitor.h"

namespace {

class NullClock final : public zarn::platform::Clock {
 public:
  uint32_t tick32() override { return 0; }
  uint64_t tick64() override { return 0; }
  zarn::platform::LocalTime local_time() override { return {}; }
};

class CountingSink final : public zarn::MonitorDatagramSink {
 public:
  bool monitor_on() const override { return true; }
  void send_monitor_datagram(const uint8_t* packet, size_t length) override {
    if (length != zarn::kMonitorPacketSize || packet[0] != 1 || packet[8] != 2) __builtin_trap();
    ++sent;
  }
  size_t sent = 0;
};

NullClock g_clock;
CountingSink g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::Monitor m(nullptr, g_clock);
  m.set_datagram_sink(&g_sink);

  // From a block of exactly its own size, so any read past the frame is caught.
  auto* block = new uint8_t[size ? size : 1];
  if (size) std::memcpy(block, data, size);
  const int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);

  g_sink.sent = 0;
  zarn::monitor_parse_frame(m, block, length);
  const size_t first = g_sink.sent;
  // A frame is a change at most once: the same frame again sends nothing.
  zarn::monitor_parse_frame(m, block, length);
  if (first > 1 || g_sink.sent != first) __builtin_trap();
  delete[] block;

  const zarn::MonitorState s = m.state();
  if (s.kbd_count < 0 || s.kbd_count > 6 || s.kbd_mod < 0 || s.kbd_mod > 255) __builtin_trap();

  uint8_t packet[zarn::kMonitorPacketSize];
  zarn::monitor_packet(m, packet);
  char mouse[zarn::kMonitorMouseJsonSize];
  char kbd[zarn::kMonitorKbdJsonSize];
  char body[zarn::kMonitorBodyRequestSize];
  if (zarn::monitor_mouse_json(m, mouse) == 0 || zarn::monitor_kbd_json(m, kbd) == 0 ||
      zarn::monitor_body_json(m, body, sizeof body) == 0) {
    __builtin_trap();  // every state fits its buffer
  }
  return 0;
}
