#pragma once
// Sleep and resume notices from logind (PrepareForSleep on the system bus), on the main loop.
#include <functional>
#include <memory>

#include "platform/linux/main_loop_linux.h"

namespace zarn::platform {

// Lives on the main thread; its bus connection is one source of the loop, removed when it is
// destroyed (before the loop).
class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
  // Main thread. Replaces the handler.
  virtual void set_handler(std::function<void(MainLoop::PowerChange)> fn) = 0;
  // Whether the connection still stands (a bus daemon that ended takes it along).
  virtual bool open() const = 0;
};

// Main thread. Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket) and subscribes; waits at most a few seconds for the bus. nullptr when the bus is
// not reachable.
std::unique_ptr<PowerWatch> open_power_watch(FdMainLoop& loop,
                                             std::function<void(MainLoop::PowerChange)> fn);

}  // namespace zarn::platform
