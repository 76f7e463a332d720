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
  // Monotonic microseconds, for intervals finer than a tick (the millisecond ticks of
  // Windows move in 10-16 ms steps). Default: the 64-bit tick in microseconds.
  virtual uint64_t tick_us() { return tick64() * 1000u; }
  virtual LocalTime local_time() = 0;
};

// The process's real clock (monotonic ticks, local wall time).
Clock& system_clock();

void sleep_ms(uint32_t ms);

// Pauses of about `us` microseconds that hold below a millisecond, for one thread: Linux
// nanosleep; Windows a high-resolution waitable timer where the system has one (Windows 10
// 1803 and later), so a wait does not stretch to the 15.6 ms system tick when the timer
// resolution is not raised for us (Windows 11, a process without visible windows). Owned by
// the thread that pauses (no thread_local: its destructors are not reliable with mingw).
class ShortPause {
 public:
  ShortPause();
  ~ShortPause();
  ShortPause(const ShortPause&) = delete;
  ShortPause& operator=(const ShortPause&) = delete;
  void wait_us(uint32_t us);

 private:
  [[maybe_unused]] void* timer_ = nullptr;  // Windows: the waitable timer
};

}  // namespace zarn::platform
