#include "app/tray.h"

#include <cstdio>
#include <mutex>

#include "common/event_sink.h"
#include "common/json.h"
#include "device/baud.h"
#include "device/ports.h"
#include "device/serial_connection.h"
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
    for (unsigned i = 0; i < std::size(BAUD_TABLE); ++i) {
      rates.push_back(command(IDM_BAUD_FIRST + i, std::to_string(BAUD_TABLE[i]),
                              BAUD_TABLE[i] == in.main.baud));
    }
    menu.push_back(submenu("切换波特率", std::move(rates)));
  } else if (in.ports.empty()) {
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

TrayCommands::TrayCommands(TrayEnv env) : env_(std::move(env)) {}

std::vector<std::string> TrayCommands::enumerate() const {
  return env_.enum_ports ? env_.enum_ports() : enum_serial_ports();
}

std::vector<MenuItem> TrayCommands::menu() {
  TrayMenuInput in;
  if (env_.shell) {
    std::lock_guard<std::mutex> g(env_.shell->lock());
    in.main = env_.shell->main;
    in.net = env_.shell->net;
  }
  if (!in.main.connected) {
    in.ports = enumerate();
    menu_ports_ = in.ports;
    menu_shown_ = true;
  }
  if (in.net.running) in.local_ip = env_.local_ip ? env_.local_ip() : get_local_ipv4();
  in.debug_visible = env_.debug_visible && env_.debug_visible();
  return build_tray_menu(in);
}

void TrayCommands::run(unsigned id) {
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

void TrayCommands::connect_port(unsigned index) {
  if (!env_.shell || !env_.main_serial) return;
  // Without a menu shown (a command from elsewhere) the list is taken now.
  const std::vector<std::string> ports = menu_shown_ ? menu_ports_ : enumerate();
  if (index >= ports.size()) return;
  const std::string port = ports[index];
  Shell& shell = *env_.shell;
  SerialConnection& conn = *env_.main_serial;
  const char* box = nullptr;
  {
    std::lock_guard<std::mutex> one_writer(shell.lock());
    const uint32_t baud = env_.detect_baud ? env_.detect_baud(port) : detect_baud(port);
    if (baud == 0) {
      log_window(env_.log, "DetectBaudrate FAILED on %s", port.c_str());
      box = "无法检测到设备\n请确认设备已连接且上电";
    } else if (!serial_open(conn, port, baud)) {
      box = "无法打开串口";
    } else if (!serial_start(conn, env_.shutdown)) {
      // An open port without its threads serves nobody.
      serial_close(conn);
      box = "无法打开串口";
    } else {
      log_window(env_.log, "Serial CONNECTED %s @ %u", port.c_str(), baud);
      log_file(env_.log, "SERIAL CONNECTED %s @ %u", port.c_str(), baud);
      shell.set_main_port(port);
      shell.main.baud = baud;
      shell.main.connected = true;
      shell.update_tray_tooltip();
      char body[128];
      if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%u", port.c_str(), baud) > 0) {
        pipe_send_event(env_.events, "serial_connected", body);
      }
    }
  }
  // The box is modal: the pipe requests must not wait for the user.
  if (box && env_.error_box) env_.error_box(box);
}

void TrayCommands::switch_rate(unsigned index) {
  if (!env_.shell || !env_.main_serial) return;
  Shell& shell = *env_.shell;
  SerialConnection& conn = *env_.main_serial;
  const uint32_t rate = BAUD_TABLE[index];
  {
    std::lock_guard<std::mutex> one_writer(shell.lock());
    if (!shell.main.connected || rate == shell.main.baud) return;
    if (switch_baud(conn, rate) && serial_start(conn, env_.shutdown)) {
      shell.main.baud = rate;
      shell.main.connected = true;
      shell.update_tray_tooltip();
      char body[64];
      std::snprintf(body, sizeof body, "\"baud\":%u", rate);
      pipe_send_event(env_.events, "baudrate_switched", body);
      return;
    }
    // A connection that failed its switch is closed rather than left holding the port.
    serial_close(conn);
    shell.main.connected = false;
    shell.update_tray_tooltip();
    pipe_send_event(env_.events, "baudrate_failed", "\"message\":\"切换失败，设备可能已断开\"");
  }
  if (env_.error_box) env_.error_box("波特率切换失败\n设备可能已断开");
}

void TrayCommands::disconnect() {
  if (!env_.shell || !env_.main_serial) return;
  Shell& shell = *env_.shell;
  std::lock_guard<std::mutex> one_writer(shell.lock());
  if (env_.guard_finish) env_.guard_finish("device_lost");
  serial_close(*env_.main_serial);
  shell.main.connected = false;
  log_file(env_.log, "SERIAL DISCONNECTED");
  shell.update_tray_tooltip();
  pipe_send_event(env_.events, "serial_disconnected", nullptr);
}

void TrayCommands::toggle_net() {
  if (!env_.shell || !env_.net) return;
  Shell& shell = *env_.shell;
  bool stopped = false;
  bool started = false;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> one_writer(shell.lock());
    if (shell.net.running) {
      log_window(env_.log, "Net service STOP");
      log_file(env_.log, "NET SERVICE STOP");
      net_service_stop(*env_.net);
      shell.net.running = false;
      stopped = true;
    } else {
      port = shell.net.port;
      if (net_service_start(*env_.net, port)) {
        log_window(env_.log, "Net service START on port %u", static_cast<unsigned>(port));
        log_file(env_.log, "NET SERVICE START on port %u", static_cast<unsigned>(port));
        shell.net.running = true;
        started = true;
      }
    }
    shell.update_tray_tooltip();
  }
  if (stopped) {
    pipe_send_event(env_.events, "net_stopped", nullptr);
  } else if (started) {
    const std::string ip = env_.local_ip ? env_.local_ip() : get_local_ipv4();
    char body[128];
    if (json_format(body, sizeof body, "\"port\":%u,\"ip\":\"%s\",\"mac\":\"%08X\"",
                    static_cast<unsigned>(port), ip.c_str(), env_.net->id) > 0) {
      pipe_send_event(env_.events, "net_started", body);
    }
  } else if (env_.error_box) {
    env_.error_box("Net 服务启动失败");
  }
}

}  // namespace zarn
