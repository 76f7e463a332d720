#pragma once
// A main loop the test steps by hand: posted work and timers run when the test says so.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/main_loop.h"

namespace zarn::test {

class FakeMainLoop : public platform::MainLoop {
 public:
  struct Timer {
    uint32_t ms = 0;
    bool repeat = false;
    std::function<void()> fn;
  };

  // Any thread, like the real loops.
  void post(std::function<void()> work) override {
    std::lock_guard<std::mutex> g(mu);
    posted.push_back(std::move(work));
  }
  size_t posted_count() {
    std::lock_guard<std::mutex> g(mu);
    return posted.size();
  }
  void set_timer(unsigned id, uint32_t ms, bool repeat, std::function<void()> fn) override {
    timers[id] = Timer{ms, repeat, std::move(fn)};
    ++timer_starts;
  }
  void kill_timer(unsigned id) override { timers.erase(id); }
  bool watch_ports(const std::string& dir, std::function<void()> fn) override {
    watched_dir = dir;
    on_ports = std::move(fn);
    return true;
  }
  // Sleep and resume notices: the test calls on_power; power_available false plays a
  // machine without them.
  bool watch_power(std::function<void(PowerChange)> fn) override {
    if (!power_available) return false;
    on_power = std::move(fn);
    return true;
  }
  int run() override { return 0; }
  void quit() override { ++quits; }

  // Runs the posted work in order.
  void run_posted() {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> g(mu);
        if (posted.empty()) return;
        w = std::move(posted.front());
        posted.pop_front();
      }
      w();
    }
  }
  // Lets timer `id` expire once (a one-shot timer is removed first, as the real loops do).
  bool fire(unsigned id) {
    auto it = timers.find(id);
    if (it == timers.end()) return false;
    std::function<void()> fn = it->second.fn;
    if (!it->second.repeat) timers.erase(it);
    fn();
    return true;
  }

  std::mutex mu;  // guards posted
  std::deque<std::function<void()>> posted;
  std::map<unsigned, Timer> timers;
  int timer_starts = 0;
  int quits = 0;
  std::string watched_dir;
  std::function<void()> on_ports;
  bool power_available = true;
  std::function<void(PowerChange)> on_power;
};

}  // namespace zarn::test
