#pragma once
// A clock where time is an input of the test: ticks move only when advanced (by the test, by
// the fake serial bus's sleeps and idle reads), the local time only when set.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace zarn::fakes {

// Where the serial bus tests start their clock: far enough from zero that a deadline in the
// past is still a positive tick.
inline constexpr uint64_t kSerialClockStartMs = 100000;

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(uint64_t start_ms = 0) : us_(start_ms * 1000u) {}

  uint32_t tick32() override { return static_cast<uint32_t>(us_.load() / 1000u); }
  uint64_t tick64() override { return us_.load() / 1000u; }
  uint64_t tick_us() override { return us_.load(); }
  platform::LocalTime local_time() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  void advance(uint64_t ms) { us_.fetch_add(ms * 1000u); }
  void advance_us(uint64_t us) { us_.fetch_add(us); }
  void set_ticks(uint64_t t) { us_.store(t * 1000u); }
  void set_local_time(const platform::LocalTime& t) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }

 private:
  std::atomic<uint64_t> us_;  // time in microseconds; the ticks are its milliseconds
  std::mutex mu_;
  platform::LocalTime now_{2026, 12, 16, 14, 3, 7, 42};
};

}  // namespace zarn::fakes
