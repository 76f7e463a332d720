#pragma once
// zarn8k-driver: command line, start-up, main loop and shutdown. Portable; the platform's
// entry point (src/main/main_*.cpp) only converts its arguments to UTF-8 and calls this.
#include <memory>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/device_link.h"
#include "device/replies.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "guard/guard.h"
#include "net/monitor.h"
#include "net/net_service.h"
#include "pipe/pipe_hub.h"
#include "pipe/requests.h"
#include "platform/event.h"
#include "platform/pipe_transport.h"
#include "shell/shell_state.h"
#include "shell/device_follower.h"
#include "shell/shell_owner.h"
#include "update/iap_job.h"
#include "pipe/driver_parts.h"
#include "update/towmcu_job.h"

namespace zarn {

class DiagLog;

// The composition root: every owner of the driver's state, built once and handed the log
// and the event sink (the pipe server) it uses. driver_main builds one on the real platform;
// tests build one on fakes. The log is not owned: it must outlive the Driver.
class Driver {
 public:
  // env: how serial connections reach their ports (env.log is set to `log`).
  // open_udp: empty means real sockets.
  Driver(DiagLog& log, std::unique_ptr<platform::PipeTransport> transport, SerialEnv env = {},
         platform::UdpSocketOpener open_udp = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts the monitor and guard threads, then serves the control pipe.
  void start();
  // The orderly end, consumers of device data and the UI channel before the producers: the
  // guard (a running session ends with "shutdown"), the monitor, the update jobs (cancelled
  // at the next block, their pauses cut short, no reconnection), the pipe server (no request
  // runs past it), the Net service, the device slots, the main serial connection (its
  // writer's drain lines still reach the log), then "DRIVER STOP". Every thread is joined.
  // Runs once.
  void stop();

  DiagLog& log;
  PipeHub server;  // the UI pipe and, once given its transports, the tools endpoint
  platform::Event shutdown;  // set when the main window goes: ends every serial reader
  ShellState shell;
  DeviceLink link;  // the main serial connection, the slots and every connection's route
  SerialConnection& main_serial = link.main;
  DeviceSlots& slots = link.slots;
  PipeBatch pipe_batch{server};  // a read's pipe lines leave together at its end
  ReplyForwarder replies;  // device replies and lost devices to the UI
  DeviceCommands commands;
  Monitor monitor;
  Guard guard;
  NetService net;
  DriverParts parts;  // what handlers, tray, window and update jobs reach (filled once)
  ShellOwner owner;  // the one writer of `shell`, the main serial connection and Net start/stop
  DeviceFollower follower;  // lost devices connected again when they are back (opt-in)
  IapUpdater iap;        // device firmware updates
  TowmcuUpdater towmcu;  // the two-MCU board's jobs

 private:
  DriverParts make_parts();
  FollowerEnv follower_env();

  bool stopped_ = false;
};

// The shell owner's and the update jobs' views of the parts (the jobs' waits keep their
// defaults).
ShellOwnerEnv shell_owner_env(const DriverParts& p);
UpdateEnv update_env(const DriverParts& p);

int driver_main(const std::vector<std::string>& args);

}  // namespace zarn
