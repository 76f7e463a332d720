/*
 * Builds the tray menu from a snapshot of the shell state, and carries out the command ids the
 * tray reports back. menu() copies the main connection and Net service state under the shell lock.
 * It lists ports only while disconnected and remembers that list, then build_tray_menu turns the
 * snapshot into items. run() maps an id range or a fixed id to one action. Connection actions go
 * through the shell owner, and error boxes for busy, undetected or failed outcomes come after its
 * call has returned.
 */
#include "app/tray.h"

#include <mutex>

#include "device/baud.h"
#include "device/port_list.h"
#include "diag/log.h"
#include "net/net_service.h"

namespace zarn {
namespace {

using platform::MenuItem;

MenuItem command(unsigned id, std::string text, bool checked = false) {
  MenuItem m;
  m.id = id;
  m.text = std::move(text);
  m.checked = checked;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::kSeparator;
  return m;
}

MenuItem submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItem::Kind::kSubmenu;
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

}  // namespace

std::vector<MenuItem> build_tray_menu(const TrayMenuInput& in) {
  std::vector<MenuItem> menu;
  if (in.main.connected) {
    menu.push_back(command(IDM_SERIAL_DISCONNECT, "断开串口 (" + in.main.port + " @ " +
                                                      std::to_string(in.main.baud) + ")"));
    std::vector<MenuItem> rates;
    // Each rate's id is IDM_BAUD_FIRST plus its table index, which run() maps back. The entry
    // equal to the current rate is checked.
    for (unsigned i = 0; i < std::size(BAUD_TABLE); ++i) {
      rates.push_back(command(IDM_BAUD_FIRST + i, std::to_string(BAUD_TABLE[i]),
                              BAUD_TABLE[i] == in.main.baud));
    }
    menu.push_back(submenu("切换波特率", std::move(rates)));
  } else if (in.ports.empty()) {
    // A greyed placeholder with id 0, which falls in no range of run() and so does nothing.
    MenuItem none = command(0, "无可用串口");
    none.greyed = true;
    menu.push_back(std::move(none));
  } else {
    std::vector<MenuItem> ports;
    for (size_t i = 0; i < in.ports.size(); ++i) {
      // Past the id range a port is shown but carries no command.
      const unsigned id = i < kConnectPortIds ? IDM_CONNECT_PORT_FIRST + static_cast<unsigned>(i) : 0;
      ports.push_back(command(id, in.ports[i]));
    }
    menu.push_back(submenu("连接串口", std::move(ports)));
  }
  menu.push_back(separator());
  if (in.net.running) {
    menu.push_back(command(IDM_NET_SERVICE,
                           "Net 服务 (" + in.local_ip + ":" + std::to_string(in.net.port) + ")",
                           true));
  } else {
    menu.push_back(command(IDM_NET_SERVICE, "Net 服务"));
  }
  menu.push_back(separator());
  menu.push_back(command(IDM_DEBUG_WINDOW, "调试窗口", in.debug_visible));
  menu.push_back(separator());
  menu.push_back(command(IDM_EXIT, "退出"));
  return menu;
}

TrayCommands::TrayCommands(TrayEnv env)
    : env_(std::move(env)), parts_(env_.parts ? env_.parts : &none_) {}

std::vector<std::string> TrayCommands::enumerate() const {
  // A replaceable enumerator in the parts takes precedence over the real scan of parts_->paths.
  return parts_->enum_ports ? parts_->enum_ports() : enum_serial_ports(parts_->paths);
}

std::vector<MenuItem> TrayCommands::menu() {
  TrayMenuInput in;
  if (parts_->owner) {
    ShellState& shell = parts_->owner->shell();
    // Only the copy is made under the lock; the port scan and the local address lookup run after
    // it is released.
    std::lock_guard<std::mutex> g(shell.lock());
    in.main = shell.main;
    in.net = shell.net;
  }
  // While connected no port list is made, and menu_ports_ keeps the list from the last menu that
  // showed one.
  if (!in.main.connected) {
    in.ports = enumerate();
    // With ports A and B shown, if A is then removed, item 0 still connects A and not a fresh
    // scan's first port.
    menu_ports_ = in.ports;
    menu_shown_ = true;
  }
  if (in.net.running) in.local_ip = parts_->local_ip ? parts_->local_ip() : get_local_ipv4();
  in.debug_visible = env_.debug_visible && env_.debug_visible();
  return build_tray_menu(in);
}

void TrayCommands::run(unsigned id) {
  // Ranges are tested first: the port ids run from 3000 to 3099, and the baud ids give one id per
  // BAUD_TABLE entry from 4000.
  if (id >= IDM_CONNECT_PORT_FIRST && id < IDM_CONNECT_PORT_FIRST + kConnectPortIds) {
    connect_port(id - IDM_CONNECT_PORT_FIRST);
  } else if (id >= IDM_BAUD_FIRST && id < IDM_BAUD_FIRST + std::size(BAUD_TABLE)) {
    switch_rate(id - IDM_BAUD_FIRST);
  } else if (id == IDM_SERIAL_DISCONNECT) {
    disconnect();
  } else if (id == IDM_NET_SERVICE) {
    toggle_net();
  } else if (id == IDM_DEBUG_WINDOW) {
    if (env_.toggle_debug_window) env_.toggle_debug_window();
  } else if (id == IDM_EXIT) {
    if (env_.exit) env_.exit();
  }
}

void TrayCommands::busy_box() {
  if (env_.error_box) env_.error_box(kUpdateBusy);
}

void TrayCommands::connect_port(unsigned index) {
  if (!parts_->owner) return;
  // Without a menu shown (a command from elsewhere) the list is taken now.
  const std::vector<std::string> ports = menu_shown_ ? menu_ports_ : enumerate();
  // A port list that is shorter than the index does nothing.
  if (index >= ports.size()) return;
  const std::string port = ports[index];
  const ShellOutcome out = parts_->owner->connect(port, 0, {}, parts_->hooks());
  // The box is modal: it comes after the shell lock is released, so pipe requests go on.
  switch (out.result) {
    case ShellResult::kDone:
      break;
    case ShellResult::kBusy:
      busy_box();
      break;
    case ShellResult::kNotDetected:
      log_window(parts_->log, "DetectBaudrate FAILED on %s", port.c_str());
      if (env_.error_box) env_.error_box("无法检测到设备\n请确认设备已连接且上电");
      break;
    // Every other result gets the generic open error.
    default:
      if (env_.error_box) env_.error_box("无法打开串口");
      break;
  }
}

void TrayCommands::switch_rate(unsigned index) {
  if (!parts_->owner) return;
  // index comes only from run(), whose range check keeps it inside BAUD_TABLE.
  const ShellOutcome out = parts_->owner->switch_rate(BAUD_TABLE[index]);
  if (out.result == ShellResult::kBusy) {
    busy_box();
  } else if (out.result == ShellResult::kSwitchFailed && env_.error_box) {
    env_.error_box("波特率切换失败\n设备可能已断开");
  }
}

void TrayCommands::disconnect() {
  if (!parts_->owner) return;
  // Only a busy refusal is reported; other outcomes show nothing.
  if (parts_->owner->disconnect(parts_->hooks()).result == ShellResult::kBusy) busy_box();
}

void TrayCommands::toggle_net() {
  // With no Net service in the parts, the item does nothing.
  if (!parts_->owner || !parts_->net) return;
  const ShellOutcome out = parts_->owner->net_toggle(parts_->hooks());
  if (out.result == ShellResult::kNetFailed && env_.error_box) {
    env_.error_box("Net 服务启动失败");
  }
}

}  // namespace zarn
