#pragma once
// Clock and sleep. Implemented in linux/clock_linux.cpp and win32/clock_win32.cpp.
#include <cstdint>

namespace zarn::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Time source of the core; tests substitute a fake where time is an input.
class Clock {
 public:
  virtual ~Clock() = default;
  // Millisecond tick, wraps after 49.7 days; compare by unsigned difference.
  virtual uint32_t tick32() = 0;
  virtual uint64_t tick64() = 0;
  virtual LocalTime local_time() = 0;
};

// The process's real clock (monotonic ticks, local wall time).
Clock& system_clock();

void sleep_ms(uint32_t ms);

}  // namespace zarn::platform
