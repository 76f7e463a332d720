#pragma once
// The driver's parts as its handlers reach them: the pipe requests (this is their request
// context), the tray commands and the main window take this one set, which the Driver fills
// once (tests fill their own); the shell owner and the update jobs get their own views of it
// from the Driver. A new subsystem is a field here and its line in the
// Driver. Nothing here is owned.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/machine_paths.h"
#include "platform/serial_port.h"
#include "shell/shell_owner.h"

namespace zarn {

class DiagLog;
class EventSink;
class ShellState;
class DeviceSlots;
class DeviceCommands;
class NetService;
class Monitor;
class Guard;
class IapUpdater;
class TowmcuUpdater;
class DeviceFollower;
class DeviceLink;
struct TowmcuPort;
struct Ch343DriverStatus;
namespace platform {
class Event;
}

// A user of the parts given a null pointer, or parts whose subsystem is missing, leaves that
// subsystem alone.
struct DriverParts {
  DiagLog* log = nullptr;        // null: nothing logged
  EventSink* events = nullptr;   // null: no event goes anywhere
  ShellState* shell = nullptr;        // read under its lock; changed only through `owner`
  ShellOwner* owner = nullptr;   // connect, disconnect, rate switch, Net start/stop
  const platform::Event* shutdown = nullptr;  // stop event of every serial_start
  DeviceSlots* slots = nullptr;
  DeviceCommands* commands = nullptr;
  NetService* net = nullptr;
  Monitor* monitor = nullptr;
  Guard* guard = nullptr;
  IapUpdater* iap = nullptr;
  TowmcuUpdater* towmcu = nullptr;
  DeviceFollower* follower = nullptr;  // following lost devices
  DeviceLink* link = nullptr;          // the owner of the connections (slots: its table)
  // How serial ports are opened and time is read (the serial connections' own); empty and
  // null mean the platform's.
  platform::SerialPortOpener open_port;
  platform::Clock* clock = nullptr;
  // Where the real operations look for ports and the device tree.
  platform::MachinePaths paths;
  // Ends a running human-guard session with a reason (wired when the guard exists).
  std::function<void(const char* reason)> guard_finish;

  // Replaceable for tests; empty means the real operation.
  std::function<std::vector<std::string>()> enum_ports;
  std::function<uint32_t(const std::string& port)> detect_baud;
  std::function<std::string()> local_ip;
  // The board's ports and the driver check; empty means the machine's.
  std::function<std::vector<TowmcuPort>()> towmcu_ports;
  std::function<Ch343DriverStatus()> ch343_check;
  // Pauses of handlers (iap_enter); empty means a real sleep.
  std::function<void(uint32_t ms)> sleep;

  // What callers of the shell owner bring along by default.
  ShellHooks hooks() const {
    ShellHooks h;
    h.detect_baud = detect_baud;
    h.guard_finish = guard_finish;
    h.local_ip = local_ip;
    return h;
  }
};

}  // namespace zarn
