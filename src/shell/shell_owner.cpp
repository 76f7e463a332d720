/*
 * Carries out every change to the main serial connection and the Net service under the shell lock,
 * keeping the serial connection, ShellState, tooltip, log and pipe events in step. Connect,
 * disconnect and rate switch are refused while an update job holds the connection. Holds are
 * counted in period_ and mirrored in the atomic holds_, and the last hold to end performs the
 * reopen. Following records current_ at each connect, turns it into awaited_ on a loss, and
 * follow_main consumes it. UpdateHold wraps reserve, take_over, give_back and release for one job.
 */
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
  // The device job wins when both hold.
  if (period_.device > 0) return UpdateJob::kDevice;
  if (period_.board > 0) return UpdateJob::kBoard;
  return UpdateJob::kNone;
}

UpdateJob ShellOwner::holder() const {
  // Callers already under the shell lock use holder_locked instead, since locking this std::mutex
  // twice on one thread is undefined.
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
  // Closes without a log line or pipe event; nothing happens when no port is open.
  if (!serial_.is_open()) return;
  serial_close(serial_);
  shell_.main.connected = false;
  shell_.update_tray_tooltip();
}

void ShellOwner::finish_guard(const ShellHooks& hooks, const char* reason) const {
  // The caller's hook wins over the env's; with neither, no guard session is finished.
  if (hooks.guard_finish) {
    hooks.guard_finish(reason);
  } else if (env_.hooks.guard_finish) {
    env_.hooks.guard_finish(reason);
  }
}

std::string ShellOwner::local_ip(const ShellHooks& hooks) const {
  // Same order as finish_guard, with get_local_ipv4 as the last resort.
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
  // A refused connect leaves awaiting_ and any open connection untouched.
  if (refused_while_held(out)) return out;
  // An existing connection goes first, silently (no serial_disconnected).
  // A connect, to this port or another, ends waiting for a lost device.
  awaiting_ = false;
  // The old connection closes before the rate is checked, so an invalid rate or a failed detection
  // leaves nothing connected.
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
  // Set even when the open fails, so the caller can report which rate was tried.
  out.baud = baud;
  out.result = open_and_start(port, baud);
  if (!out.ok()) return out;
  mark_connected_locked(port, baud, opt.give_way_slot0);
  return out;
}

void ShellOwner::mark_connected_locked(const std::string& port, uint32_t baud, bool give_way_slot0) {
  log_window(env_.log, "Serial CONNECTED %s @ %u", port.c_str(), baud);
  log_file(env_.log, "SERIAL CONNECTED %s @ %u", port.c_str(), baud);
  shell_.set_main_port(port);
  shell_.main.baud = baud;
  shell_.main.connected = true;
  // Who the device is, while it is here: following finds it by this after a loss.
  current_ = FollowedDevice{port, false, {}};
  if (env_.link != nullptr) current_.has_usb = env_.link->identify(port, &current_.usb);
  // Slot 0 gives way to the main connection; a device it held is reported lost. It is not
  // attached again to the same port: the main connection holds that port exclusively.
  if (give_way_slot0 && env_.slots) slot_detach(*env_.slots, 0);
  shell_.update_tray_tooltip();
  char body[128];
  // The event goes out only when the body fit; a result of 0 or less sends nothing.
  if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%u", port.c_str(), baud) > 0) {
    pipe_send_event(env_.events, "serial_connected", body);
  }
}

ShellOutcome ShellOwner::disconnect(const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (refused_while_held(out)) return out;
  awaiting_ = false;  // the user's disconnect is not undone by the device coming back
  // The guard session ends before the port closes, with the same reason an unexpected loss uses.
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
  lose_locked(hooks);
  return out;
}

void ShellOwner::lose_locked(const ShellHooks& hooks) {
  log_file(env_.log, "SERIAL unexpected disconnect (physical/IO), cleaning up");
  finish_guard(hooks, "device_lost");
  serial_close(serial_);
  shell_.main.connected = false;
  // Awaited only while following is on and a device was recorded; the rate tried first is the one
  // last in use.
  if (env_.link != nullptr && env_.link->following() && !current_.port.empty()) {
    awaiting_ = true;
    awaited_ = current_;
    awaited_baud_ = shell_.main.baud;
    shell_.main.awaiting = true;
    log_file(env_.log, "FOLLOW waiting for the device of %s to come back", current_.port.c_str());
  }
  shell_.update_tray_tooltip();
  pipe_send_event(env_.events, "serial_disconnected", nullptr);
}

void ShellOwner::set_following(bool on) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // Switching on awaits nothing by itself; only a later loss does.
  if (!on) awaiting_ = false;
}

bool ShellOwner::awaiting() const {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // Connected again by other means (a job's give-back): nothing is awaited.
  return awaiting_ && !shell_.main.connected;
}

void ShellOwner::show_waiting(bool waiting) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (shell_.main.awaiting == waiting) return;
  shell_.main.awaiting = waiting;
  shell_.update_tray_tooltip();
}

ShellOutcome ShellOwner::follow_main(const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // If something else reconnected meanwhile, the wait ends here and nothing is looked for.
  if (shell_.main.connected) awaiting_ = false;  // connected again by other means
  if (!awaiting_ || env_.link == nullptr) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  // An update job's hold pauses following; its own give-back reconnects.
  if (refused_while_held(out)) return out;
  const std::string port = env_.link->find(awaited_);
  // An empty name means the device is not back yet.
  if (port.empty()) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  log_file(env_.log, "FOLLOW the device is back on %s, connecting at %u", port.c_str(), awaited_baud_);
  uint32_t baud = 0;
  if (hooks.detect_baud) {
    baud = hooks.detect_baud(port);
  } else if (env_.hooks.detect_baud) {
    baud = env_.hooks.detect_baud(port);
  } else {
    baud = detect_baud_from(port, awaited_baud_, serial_.env(), BaudTiming{});
  }
  // awaiting_ stays true here and on the open failure below, so the next look tries again.
  if (baud == 0) {
    log_file(env_.log, "FOLLOW the device on %s does not answer; trying again later", port.c_str());
    out.result = ShellResult::kNotDetected;
    return out;
  }
  out.baud = baud;
  out.result = open_and_start(port, baud);
  if (!out.ok()) {
    log_file(env_.log, "FOLLOW %s could not be opened; trying again later", port.c_str());
    return out;
  }
  // Cleared only after the open succeeded; slot 0 is not asked to give way.
  awaiting_ = false;
  mark_connected_locked(port, baud, false);
  return out;
}

ShellOutcome ShellOwner::check_alive(const ShellHooks& hooks) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  out.result = ShellResult::kNoChange;
  // Not connected, or held by an update job, means there is nothing of the user's to check.
  if (!shell_.main.connected || holder_locked() != UpdateJob::kNone) return out;
  platform::SerialPort* port = serial_.direct_port();
  platform::SerialErrorState st;
  // A port that still answers the error query is alive.
  if (port != nullptr && port->query_errors(&st)) return out;
  log_file(env_.log, "SERIAL %s no longer works after the resume", shell_.main.port.c_str());
  lose_locked(hooks);
  out.result = ShellResult::kDone;
  return out;
}

ShellOutcome ShellOwner::switch_rate(uint32_t baud) {
  ShellOutcome out;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  if (refused_while_held(out)) return out;
  // The same rate returns kNoChange without touching the port.
  if (!shell_.main.connected || baud == shell_.main.baud) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  // Both the switch and a fresh serial_start must succeed; a failure of either falls through to
  // closing.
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
  // Expects env_.net to be set, which every caller checks first; the id is printed as eight
  // uppercase hex digits.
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
  // Sent after the lock is released, so the local IP lookup runs outside it too.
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
      // Starting reuses the port stored by the last start.
      port = shell_.net.port;
      if (net_service_start(*env_.net, port)) {
        log_window(env_.log, "Net service START on port %u", static_cast<unsigned>(port));
        log_file(env_.log, "NET SERVICE START on port %u", static_cast<unsigned>(port));
        shell_.net.running = true;
      } else {
        out.result = ShellResult::kNetFailed;
      }
    }
    // Refreshed in every branch, including a failed start.
    shell_.update_tray_tooltip();
  }
  // The event is chosen inside the lock but sent after it, and nothing is sent when a start
  // failed.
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

int& ShellOwner::holds_of(UpdateJob job) {
  // Any job other than kDevice maps to the board counter, kNone included, so callers rule out
  // kNone first.
  return job == UpdateJob::kDevice ? period_.device : period_.board;
}

bool ShellOwner::held_on(const std::string& port) const {
  std::lock_guard<std::mutex> g(shell_.lock());
  // Compares against the last-opened name; the connected flag is not consulted.
  return holder_locked() != UpdateJob::kNone && !port.empty() && shell_.main.port == port;
}

bool ShellOwner::reserve(UpdateJob job, const std::string& board_port) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // A board job holds only when its port is the connected main port; otherwise no counter changes.
  const bool holds =
      job == UpdateJob::kDevice ||
      (job == UpdateJob::kBoard && shell_.main.connected && shell_.main.port == board_port);
  if (!holds) return false;
  // A second hold at any moment marks the period overlapped, which later decides the reopen port
  // and rate.
  if (holder_locked() != UpdateJob::kNone) period_.overlapped = true;
  ++holds_of(job);
  holds_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

TakeOver ShellOwner::take_over(UpdateJob job) {
  TakeOver t;
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // Filled in even when the job does not hold, so a non-holder learns what was last opened.
  t.port = shell_.main.port;
  t.baud = shell_.main.baud;
  const bool holds = job != UpdateJob::kNone && holds_of(job) > 0;
  if (!holds) return t;
  // Only the first take-over of a period records the user's connection.
  if (!period_.taken) {
    // What the user had before any job touched it: an overlap gives back this.
    period_.taken = true;
    period_.port = t.port;
    period_.baud = t.baud;
  }
  if (shell_.main.connected && !t.port.empty()) {
    // The closing flag goes first, so no loss notice follows the takeover.
    if (job == UpdateJob::kDevice) serial_stop(serial_);
    serial_close(serial_);
    shell_.main.connected = false;
    shell_.update_tray_tooltip();
    t.closed = true;
  }
  return t;
}

bool ShellOwner::end_hold(UpdateJob job) {
  if (job == UpdateJob::kNone) return false;
  int& n = holds_of(job);
  // With no holds left, a second end of the same job cannot push the count below 0.
  if (n == 0) return false;
  --n;
  holds_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

ShellOutcome ShellOwner::give_back(UpdateJob job, const std::string& port, uint32_t rate,
                                   bool announce, const std::atomic<bool>* abandon) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // The result is ignored: a job that held nothing still goes through the reopen decision below.
  end_hold(job);
  if (holder_locked() != UpdateJob::kNone) {
    // Another job still works on this connection: opening it now would take the port from
    // under it, and its own give-back would close and reopen it again.
    period_.deferred = true;
    // announce accumulates across deferred give-backs, while port and rate are overwritten, so the
    // last deferred one wins.
    period_.announce = period_.announce || announce;
    period_.want_port = port;
    period_.want_rate = rate;
    log_file(env_.log, "SERIAL give-back after the update left to the job still holding it");
    ShellOutcome out;
    out.result = ShellResult::kDeferred;
    out.baud = rate;
    return out;
  }
  return reopen_locked(port, rate, announce || period_.announce, abandon);
}

void ShellOwner::release(UpdateJob job, const std::atomic<bool>* abandon) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // Only the hold that ends last acts; an earlier release just counts down.
  if (!end_hold(job) || holder_locked() != UpdateJob::kNone) return;
  if (period_.deferred) {
    reopen_locked(period_.want_port, period_.want_rate, period_.announce, abandon);
    return;
  }
  // With no deferred give-back, the period ends and nothing is opened.
  period_ = HoldPeriod{};
}

ShellOutcome ShellOwner::reopen_locked(const std::string& port, uint32_t rate, bool announce,
                                       const std::atomic<bool>* abandon) {
  // Overlapping jobs each know only their own idea of the connection (the board's is always
  // 115200); the user's connection is the one the first of them took over.
  std::string open_port = port;
  uint32_t open_rate = rate;
  // Example: the device job took over COM3 at 921600, then the board job held too; when the board
  // gives back 115200, the reopen is COM3 at 921600.
  if (period_.overlapped && period_.taken && !period_.port.empty() && period_.baud != 0) {
    open_port = period_.port;
    open_rate = period_.baud;
  }
  // Reset before the abandon check, so an abandoned reopen still ends the period.
  period_ = HoldPeriod{};
  ShellOutcome out;
  out.baud = open_rate;
  if (abandon != nullptr && abandon->load(std::memory_order_acquire)) {
    out.result = ShellResult::kNoChange;
    return out;
  }
  out.result = open_and_start(open_port, open_rate);
  const bool ok = out.ok();
  if (ok) {
    // Port and rate change only on success; a failure keeps the last-opened name for the next
    // take-over.
    shell_.set_main_port(open_port);
    shell_.main.baud = open_rate;
  }
  // True to what is open: nothing, when the reopen failed.
  shell_.main.connected = ok;
  shell_.update_tray_tooltip();
  if (ok && announce) {
    char body[256];
    if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%lu", open_port.c_str(),
                    static_cast<unsigned long>(open_rate)) >= 0) {
      pipe_send_event(env_.events, "serial_connected", body);
    }
  }
  return out;
}

UpdateHold::UpdateHold(ShellOwner* owner, UpdateJob job, const std::string& board_port,
                       const std::atomic<bool>* abandon)
    : owner_(owner), job_(job), abandon_(abandon) {
  // A null owner or a refused reserve leaves holds_ false, so release does nothing.
  holds_ = owner_ != nullptr && owner_->reserve(job_, board_port);
}

UpdateHold::~UpdateHold() { release(); }

TakeOver UpdateHold::take_over() {
  if (owner_ == nullptr) return {};
  // A job that does not hold learns what was last opened, and closes nothing.
  return owner_->take_over(holds_ ? job_ : UpdateJob::kNone);
}

ShellOutcome UpdateHold::give_back(const std::string& port, uint32_t rate, bool announce) {
  ShellOutcome out;
  out.result = ShellResult::kNoChange;
  if (owner_ == nullptr) return out;
  const UpdateJob job = holds_ ? job_ : UpdateJob::kNone;
  // Cleared first so the destructor's release cannot end the hold a second time; a hold that never
  // held passes kNone, which ends no hold.
  holds_ = false;
  return owner_->give_back(job, port, rate, announce, abandon_);
}

void UpdateHold::release() {
  // After give_back or an earlier release, this returns at once.
  if (!holds_) return;
  holds_ = false;
  owner_->release(job_, abandon_);
}

}  // namespace zarn
