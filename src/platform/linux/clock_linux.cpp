// Clock on CLOCK_MONOTONIC (ticks) and CLOCK_REALTIME + local time zone (wall time).
#include <errno.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/linux/syscall_linux.h"

namespace zarn::platform {
namespace {

class LinuxClock final : public Clock {
 public:
  uint32_t tick32() override { return static_cast<uint32_t>(detail::monotonic_ms()); }
  uint64_t tick64() override { return detail::monotonic_ms(); }
  // Read straight from CLOCK_MONOTONIC rather than as tick64() * 1000, which keeps sub-millisecond
  // resolution. For example, 2 s and 500 ns give 2000000 us, and nanoseconds below a microsecond
  // are dropped.
  uint64_t tick_us() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
  // tm counts years from 1900 and months from 0, hence the +1900 and +1. Milliseconds come from
  // the realtime nanoseconds, so 123456789 ns gives 123.
  LocalTime local_time() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
  }
};

}  // namespace

Clock& system_clock() {
  static LinuxClock clock;
  return clock;
}

void sleep_ms(uint32_t ms) {
  // Splits ms into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns, which keeps
  // tv_nsec below one second as nanosleep requires.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  // A signal must not cut a pause short: keep sleeping for what is left.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Linux holds no per-thread timer, so construction and destruction do nothing.
ShortPause::ShortPause() = default;
ShortPause::~ShortPause() = default;

void ShortPause::wait_us(uint32_t us) {
  // For example, 2500000 us gives 2 s and 500000000 ns. An interrupted wait resumes with the
  // remainder, as in sleep_ms.
  timespec req{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace zarn::platform
