#include "shell/shell_owner.h"

#include <cstdio>
#include <mutex>

#include "common/event_sink.h"
#include "common/json.h"
#include "device/baud.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "diag/log.h"
#include "net/net_service.h"

namespace zarn {

ShellOwner::ShellOwner(ShellState& shell, SerialConnection& serial, ShellOwnerEnv env)
    : shell_(shell), serial_(serial), env_(std::move(env)) {}

UpdateJob ShellOwner::holder_locked() const {
  if (held_by_device_) return UpdateJob::kDevice;
  if (held_by_board_) return UpdateJob::kBoard;
  return UpdateJob::kNone;
}

UpdateJob ShellOwner::holder() const {
  std::lock_guard<std::mutex> g(shell_.lock());
  return holder_locked();
}

ShellResult ShellOwner::open_and_start(const std::string& port, uint32_t baud) {
  if (!serial_open(serial_, port, baud)) return ShellResult::kOpenFailed;
  // Running before it counts as connected: an open port without its threads serves nobody.
  if (!serial_start(serial_, env_.shutdown)) {
    serial_close(serial_);
    return ShellResult::kStartFailed;
  }
  return ShellResult::kDone;
}

void ShellOwner::close_quietly() {
  if (!serial_.is_open()) return;
  serial_close(serial_);
  shell_.main.connected = false;
  shell_.update_tray_tooltip();
}

void ShellOwner::finish_guard(const ShellHooks& hooks, const char* reason) const {
  if (hooks.guard_finish) {
    hooks.guard_finish(reason);
  } else if (env_.hooks.guard_finish) {
    env_.hooks.guard_finish(reason);
  }
}

std::string ShellOwner::local_ip(const ShellHooks& hooks) const {
  if (hooks.local_ip) return hooks.local_ip();
  if (env_.hooks.local_ip) return env_.hooks.local_ip();
  return get_local_ipv4();
}

bool ShellOwner::refused_while_held(ShellOutcome& out) const {
  out.holder = holder_locked();
  if (out.holder == UpdateJob::kNone) return false;
  out.result = ShellResult::kBusy;
  return true;
}

ShellOutcome ShellOwner::connect(const std::string& port, uint32_t baud, ConnectOptions opt,
                                 const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (refused_while_held(out)) return out;
  // An existing connection goes first, silently (no serial_disconnected).
  close_quietly();
  if (baud != 0) {
    if (!baud_in_table(baud)) {
      out.result = ShellResult::kInvalidBaud;
      return out;
    }
  } else {
    if (hooks.detect_baud) {
      baud = hooks.detect_baud(port);
    } else if (env_.hooks.detect_baud) {
      baud = env_.hooks.detect_baud(port);
    } else {
      // The main connection's env carries the driver's stop event: exit ends detection.
      baud = detect_baud(port, serial_.env(), BaudTiming{});
    }
    if (baud == 0) {
      out.result = ShellResult::kNotDetected;
      return out;
    }
  }
  out.baud = baud;
  out.result = open_and_start(port, baud);
  if (!out.ok()) return out;
  log_window(env_.log, "Serial CONNECTED %s @ %u", port.c_str(), baud);
  log_file(env_.log, "SERIAL CONNECTED %s @ %u", port.c_str(), baud);
  shell_.set_main_port(port);
  shell_.main.baud = baud;
  shell_.main.connected = true;
  // Slot 0 gives way to the main connection; a device it held is reported lost. It is not
  // attached again to the same port: the main connection holds that port exclusively.
  if (opt.give_way_slot0 && env_.slots) slot_detach(*env_.slots, 0);
  shell_.update_tray_tooltip();
  char body[128];
  if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%u", port.c_str(), baud) > 0) {
    pipe_send_event(env_.events, "serial_connected", body);
  }
  return out;
}

ShellOutcome ShellOwner::disconnect(const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (refused_while_held(out)) return out;
  finish_guard(hooks, "device_lost");
  serial_close(serial_);
  shell_.main.connected = false;
  log_file(env_.log, "SERIAL DISCONNECTED");
  shell_.update_tray_tooltip();
  pipe_send_event(env_.events, "serial_disconnected", nullptr);
  return out;
}

ShellOutcome ShellOwner::lost(int generation, const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // A stale notice (older generation, or already disconnected) is ignored.
  if (!shell_.main.connected || generation != serial_.generation()) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  log_file(env_.log, "SERIAL unexpected disconnect (physical/IO), cleaning up");
  finish_guard(hooks, "device_lost");
  serial_close(serial_);
  shell_.main.connected = false;
  shell_.update_tray_tooltip();
  pipe_send_event(env_.events, "serial_disconnected", nullptr);
  return out;
}

ShellOutcome ShellOwner::switch_rate(uint32_t baud) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (refused_while_held(out)) return out;
  if (!shell_.main.connected || baud == shell_.main.baud) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  if (switch_baud(serial_, baud) && serial_start(serial_, env_.shutdown)) {
    shell_.main.baud = baud;
    shell_.main.connected = true;
    shell_.update_tray_tooltip();
    char body[64];
    std::snprintf(body, sizeof body, "\"baud\":%u", baud);
    pipe_send_event(env_.events, "baudrate_switched", body);
    out.baud = baud;
    return out;
  }
  // A failed switch, or one whose threads did not start again, closes the connection rather
  // than leave a dead one holding the port.
  serial_close(serial_);
  shell_.main.connected = false;
  shell_.update_tray_tooltip();
  pipe_send_event(env_.events, "baudrate_failed", "\"message\":\"切换失败，设备可能已断开\"");
  out.result = ShellResult::kSwitchFailed;
  return out;
}

void ShellOwner::send_net_started(uint16_t port, const ShellHooks& hooks) {
  char body[128];
  if (json_format(body, sizeof body, "\"port\":%u,\"ip\":\"%s\",\"mac\":\"%08X\"",
                  static_cast<unsigned>(port), local_ip(hooks).c_str(), env_.net->id) > 0) {
    pipe_send_event(env_.events, "net_started", body);
  }
}

ShellOutcome ShellOwner::net_start(uint16_t port, const ShellHooks& hooks) {
  ShellOutcome out;
  if (!env_.net) {
    out.result = ShellResult::kNetFailed;
    return out;
  }
  {
    std::lock_guard<std::mutex> one_writer(shell_.lock());
    if (!net_service_start(*env_.net, port)) {
      out.result = ShellResult::kNetFailed;
      return out;
    }
    shell_.net.running = true;
    shell_.net.port = port;
    log_window(env_.log, "Net service START on port %u", static_cast<unsigned>(port));
    log_file(env_.log, "NET SERVICE START on port %u", static_cast<unsigned>(port));
    shell_.update_tray_tooltip();
  }
  send_net_started(port, hooks);
  return out;
}

ShellOutcome ShellOwner::net_stop() {
  ShellOutcome out;
  if (!env_.net) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  {
    std::lock_guard<std::mutex> one_writer(shell_.lock());
    log_window(env_.log, "Net service STOP");
    log_file(env_.log, "NET SERVICE STOP");
    net_service_stop(*env_.net);
    shell_.net.running = false;
    shell_.update_tray_tooltip();
  }
  pipe_send_event(env_.events, "net_stopped", nullptr);
  return out;
}

ShellOutcome ShellOwner::net_toggle(const ShellHooks& hooks) {
  ShellOutcome out;
  if (!env_.net) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  bool stopped = false;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> one_writer(shell_.lock());
    if (shell_.net.running) {
      log_window(env_.log, "Net service STOP");
      log_file(env_.log, "NET SERVICE STOP");
      net_service_stop(*env_.net);
      shell_.net.running = false;
      stopped = true;
    } else {
      port = shell_.net.port;
      if (net_service_start(*env_.net, port)) {
        log_window(env_.log, "Net service START on port %u", static_cast<unsigned>(port));
        log_file(env_.log, "NET SERVICE START on port %u", static_cast<unsigned>(port));
        shell_.net.running = true;
      } else {
        out.result = ShellResult::kNetFailed;
      }
    }
    shell_.update_tray_tooltip();
  }
  if (stopped) {
    pipe_send_event(env_.events, "net_stopped", nullptr);
  } else if (out.ok()) {
    send_net_started(port, hooks);
  }
  return out;
}

void ShellOwner::net_shutdown() {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (env_.net) net_service_stop(*env_.net);
  shell_.net.running = false;
}

bool ShellOwner::reserve(UpdateJob job, const std::string& board_port) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (job == UpdateJob::kDevice) {
    held_by_device_ = true;
    return true;
  }
  if (job == UpdateJob::kBoard && shell_.main.connected && shell_.main.port == board_port) {
    held_by_board_ = true;
    return true;
  }
  return false;
}

TakeOver ShellOwner::take_over(UpdateJob job) {
  TakeOver t;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  t.port = shell_.main.port;
  t.baud = shell_.main.baud;
  const bool holds = job == UpdateJob::kDevice ? held_by_device_ : held_by_board_;
  if (holds && shell_.main.connected && !t.port.empty()) {
    // The closing flag goes first, so no loss notice follows the takeover.
    if (job == UpdateJob::kDevice) serial_stop(serial_);
    serial_close(serial_);
    shell_.main.connected = false;
    shell_.update_tray_tooltip();
    t.closed = true;
  }
  return t;
}

ShellOutcome ShellOwner::give_back(UpdateJob job, const std::string& port, uint32_t rate,
                                   bool announce, const std::atomic<bool>* abandon) {
  ShellOutcome out;
  out.baud = rate;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (job == UpdateJob::kDevice) {
    held_by_device_ = false;
  } else if (job == UpdateJob::kBoard) {
    held_by_board_ = false;
  }
  if (abandon != nullptr && abandon->load(std::memory_order_acquire)) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  out.result = open_and_start(port, rate);
  const bool ok = out.ok();
  if (ok) {
    shell_.set_main_port(port);
    shell_.main.baud = rate;
  }
  // True to what is open: nothing, when the reopen failed.
  shell_.main.connected = ok;
  shell_.update_tray_tooltip();
  if (ok && announce) {
    char body[256];
    if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%lu", port.c_str(),
                    static_cast<unsigned long>(rate)) >= 0) {
      pipe_send_event(env_.events, "serial_connected", body);
    }
  }
  return out;
}

void ShellOwner::release(UpdateJob job) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (job == UpdateJob::kDevice) {
    held_by_device_ = false;
  } else if (job == UpdateJob::kBoard) {
    held_by_board_ = false;
  }
}

}  // namespace zarn
