// Fuzz target: mouse reports fed to a running guard session. Each input is one session; its
// lines are the frames, so the axes see many reports, and a status formats what they made.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "guard/guard.h"

namespace {

// Ten milliseconds a read, so host-timed frames spread over the axis windows.
class SteppingClock final : public zarn::platform::Clock {
 public:
  uint32_t tick32() override { return static_cast<uint32_t>(tick64()); }
  uint64_t tick64() override { return now_ += 10; }
  zarn::platform::LocalTime local_time() override { return {}; }

 private:
  uint64_t now_ = 0xFFFFF000ull;  // the low 32 bits wrap during the run
};

// Every body is the idle one or a whole session body within its buffer.
class CheckingSink final : public zarn::EventSink {
 public:
  void send_event(const char* type, const char* body) override {
    if (std::strcmp(type, zarn::kGuardEvent) != 0 || !body) __builtin_trap();
    if (std::strcmp(body, zarn::kGuardIdleBody) == 0) return;
    const size_t n = std::strlen(body);
    if (n >= zarn::kGuardBodySize || std::strncmp(body, "\"phase\":\"", 9) != 0 ||
        body[n - 1] != '}')
      __builtin_trap();
  }
};

SteppingClock g_clock;
CheckingSink g_sink;
zarn::Guard g_guard(&g_sink, g_clock);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_guard.initialized()) g_guard.start(false);
  zarn::guard_begin(g_guard, "x", zarn::kGuardDurationMax);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    // Each frame from a block of its own size, so a read past it is caught.
    const size_t n = i - start;
    auto* frame = new uint8_t[n ? n : 1];
    if (n) std::memcpy(frame, data + start, n);
    zarn::guard_parse_frame(g_guard, frame, static_cast<int>(n));
    delete[] frame;
    start = i + 1;
  }
  zarn::guard_status(g_guard);
  zarn::guard_finish(g_guard, "stopped");
  return 0;
}
