#pragma once
// The tray menu and its commands, free of any desktop: the menu is built from the shell state
// (state in, items out) and a command id changes the main serial connection, the Net service
// or the shell (id in, effects out). The Win32 tray renders the items; every command runs on
// the main thread and changes the shell state under its lock, one writer at a time with the
// pipe requests.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/machine_paths.h"
#include "shell/shell_state.h"
#include "shell/shell_owner.h"
#include "pipe/driver_parts.h"

namespace zarn {

inline constexpr unsigned IDM_SERIAL_DISCONNECT = 2001;
inline constexpr unsigned IDM_NET_SERVICE = 2002;
inline constexpr unsigned IDM_EXIT = 2006;
inline constexpr unsigned IDM_DEBUG_WINDOW = 2007;
inline constexpr unsigned IDM_CONNECT_PORT_FIRST = 3000;
inline constexpr unsigned kConnectPortIds = 100;  // ports past these are listed, not usable
inline constexpr unsigned IDM_BAUD_FIRST = 4000;
inline constexpr const char* kUpdateBusy = "升级正在进行中";

// What the menu shows.
struct TrayMenuInput {
  MainConnectionState main;
  NetServiceState net;
  bool debug_visible = false;
  std::vector<std::string> ports;  // the enumerated ports, used while not connected
  std::string local_ip;            // the Net item's address while the service runs
};

std::vector<platform::MenuItem> build_tray_menu(const TrayMenuInput& in);

// What the commands reach: the driver's parts (the shell owner, the Net service, the log, the
// events and the replaceable operations), and the desktop's own actions.
struct TrayEnv {
  const DriverParts* parts = nullptr;  // null: the commands change nothing
  // An error box (caption "错误", error icon), shown after the shell lock is released.
  std::function<void(const std::string& text)> error_box;
  std::function<bool()> debug_visible;
  std::function<void()> toggle_debug_window;
  std::function<void()> exit;  // ends the main loop; the orderly shutdown follows
};

class TrayCommands {
 public:
  explicit TrayCommands(TrayEnv env);

  // The menu of the current state. The ports it lists are remembered: a port item connects
  // the port the menu showed, even if the list has changed since.
  std::vector<platform::MenuItem> menu();
  // One menu command; unknown ids do nothing.
  void run(unsigned id);

 private:
  void connect_port(unsigned index);
  void switch_rate(unsigned index);
  void disconnect();
  void toggle_net();
  // The update job holding the main serial connection refuses the connection items.
  void busy_box();
  std::vector<std::string> enumerate() const;

  TrayEnv env_;
  DriverParts none_;  // what a TrayEnv without parts reaches: nothing
  const DriverParts* parts_;
  bool menu_shown_ = false;
  std::vector<std::string> menu_ports_;
};

}  // namespace zarn
