#pragma once
// The driver's parts on fakes, wired the way the Driver wires its own: the main connection
// and the slots on the fake serial bus (their frames routed to the monitor, the guard and the
// reply forwarder), the Net service on the fake UDP network, one clock,
// a UI that records every event line and a captured log. Request handlers, tray commands
// and the main window reach them through `parts`. No thread runs until a test starts one.
#include <cstdint>
#include <string>

#include "device/commands.h"
#include "device/replies.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_udp_socket.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "guard/guard.h"
#include "net/monitor.h"
#include "net/net_service.h"
#include "platform/event.h"
#include "shell/shell_state.h"
#include "shell/shell_owner.h"
#include "pipe/driver_parts.h"

namespace zarn::fakes {

class PartsRig {
 public:
  // window_shown: the log keeps the debug window's lines too.
  explicit PartsRig(bool window_shown = false);
  // The Net service, the guard, the slots, then the main connection.
  ~PartsRig();
  PartsRig(const PartsRig&) = delete;
  PartsRig& operator=(const PartsRig&) = delete;

  // One request line through the dispatcher, as the pipe server hands it over.
  void run(const std::string& line);
  // Whether the shell state says the main connection is connected.
  bool main_connected();
  // The shell state a successful connect leaves behind (opens nothing).
  void mark_main_connected(const std::string& port, uint32_t baud);
  // Opens the main connection on `port` and starts it, and marks it connected.
  void connect_main(const std::string& port, uint32_t baud = 115200);

  LogCapture log;
  FakeUi ui;
  FakeClock clock{kSerialClockStartMs};
  FakeSerialBus bus;
  FakeUdpNetwork udp;
  platform::Event stop;
  SerialConnection main;
  DeviceSlots slots;
  ReplyForwarder replies;  // device replies and lost devices to the UI
  DeviceCommands commands;
  Monitor monitor;
  Guard guard;
  NetService net;
  ShellState shell;
  DriverParts parts;
  ShellOwner owner;
};

}  // namespace zarn::fakes
