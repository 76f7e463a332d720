#pragma once
// What the hidden main window does on the main thread: the debounced port-change notice,
// the loss notice of the main serial connection and (later) the periodic tick.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine_paths.h"
#include "platform/main_loop.h"

namespace zarn {

class EventSink;
class ShellOwner;

inline constexpr unsigned TIMER_PORTS_CHANGED = 1001;
inline constexpr unsigned TIMER_TICK = 1002;
inline constexpr uint32_t kPortsChangedDelayMs = 400;

class MainWindow {
 public:
  // events may be null (nothing wired). The loss notice's log lines are the owner's.
  MainWindow(platform::MainLoop& loop, ShellOwner& owner, EventSink* events);

  // Where the real port list looks.
  platform::MachinePaths paths;
  // Replaceable for tests; empty means the real operation.
  std::function<std::vector<std::string>()> enum_ports;
  // Ends a running human-guard session with a reason (wired when the guard exists).
  std::function<void(const char* reason)> guard_finish;

  // A port arrived or left: (re)start the one-shot timer, so a burst gives one notice.
  void on_port_change();
  // The timer ran out: "ports_changed", then "ports_list" with the same body.
  void on_ports_timer();
  // Posted by the main serial connection's reader when it ended unexpectedly.
  void on_serial_lost(int generation);

 private:
  platform::MainLoop& loop_;
  ShellOwner& owner_;
  EventSink* events_;
};

}  // namespace zarn
