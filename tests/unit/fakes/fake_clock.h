#pragma once
// A clock where time is an input of the test.
#include <atomic>
#include <mutex>

#include "platform/clock.h"

namespace zarn::test {

class FakeClock : public platform::Clock {
 public:
  uint32_t tick32() override { return static_cast<uint32_t>(ticks_.load()); }
  uint64_t tick64() override { return ticks_.load(); }
  platform::LocalTime local_time() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  void advance(uint64_t ms) { ticks_ += ms; }
  void set_ticks(uint64_t t) { ticks_ = t; }
  void set_local_time(const platform::LocalTime& t) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }

 private:
  std::atomic<uint64_t> ticks_{0};
  std::mutex mu_;
  platform::LocalTime now_{2026, 12, 16, 14, 3, 7, 42};
};

}  // namespace zarn::test
