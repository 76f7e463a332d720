#pragma once
// What the hidden main window does on the main thread: the debounced port-change notice,
// the loss notices of the connections, sleep and resume, and the retry of following.
#include <cstdint>

#include "platform/machine_paths.h"
#include "platform/main_loop.h"

namespace zarn {

struct DriverParts;

inline constexpr unsigned TIMER_PORTS_CHANGED = 1001;
inline constexpr unsigned TIMER_TICK = 1002;
inline constexpr unsigned TIMER_FOLLOW = 1003;
inline constexpr uint32_t kPortsChangedDelayMs = 400;

class MainWindow {
 public:
  // The parts outlive the window: their events (may be null), their shell owner (the loss
  // notice's log lines are the owner's), their port list and guard end.
  MainWindow(platform::MainLoop& loop, const DriverParts& parts);

  // A port arrived or left: (re)start the one-shot timer, so a burst gives one notice.
  void on_port_change();
  // The timer ran out: "ports_changed", then "ports_list" with the same body.
  void on_ports_timer();
  // Posted by the main serial connection's reader when it ended unexpectedly.
  void on_serial_lost(int generation);
  // Posted by a connection's reader (kMainConnectionSlot, 0 or 1) when it ended unexpectedly.
  void on_device_lost(int slot, int generation);
  // The machine goes to sleep or woke up.
  void on_power(platform::MainLoop::PowerChange change);
  // Following's retry: starts (true) or stops the repeating look for awaited devices.
  void follow_retry(bool on);

 private:
  platform::MainLoop& loop_;
  const DriverParts& parts_;
};

}  // namespace zarn
