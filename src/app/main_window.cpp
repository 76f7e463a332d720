/*
 * Main-thread reactions to loop events (port changes, lost devices, power changes and follower
 * retries), forwarded to the follower, the shell owner or the pipe events through the DriverParts
 * it holds. Port notices are collapsed by a one-shot timer, and follower retries run on a
 * repeating one.
 */
#include "app/main_window.h"

#include "device/port_list.h"
#include "device/frame_router.h"
#include "shell/device_follower.h"
#include "shell/shell_owner.h"
#include "common/event_sink.h"
#include "pipe/driver_parts.h"

namespace zarn {

MainWindow::MainWindow(platform::MainLoop& loop, const DriverParts& parts)
    : loop_(loop), parts_(parts) {}

void MainWindow::on_port_change() {
  // Killing the timer first restarts the delay, so a burst of notices gives one list,
  // kPortsChangedDelayMs after the last notice.
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  loop_.set_timer(TIMER_PORTS_CHANGED, kPortsChangedDelayMs, false, [this] { on_ports_timer(); });
}

void MainWindow::on_ports_timer() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  // An enum_ports override in the parts replaces enumeration under the configured paths.
  const std::string body =
      port_list_body(parts_.enum_ports ? parts_.enum_ports() : enum_serial_ports(parts_.paths));
  pipe_send_event(parts_.events, "ports_changed", body.c_str());
  pipe_send_event(parts_.events, "ports_list", body.c_str());
  if (parts_.follower) parts_.follower->on_ports_changed();
}

void MainWindow::on_serial_lost(int generation) { on_device_lost(kMainConnectionSlot, generation); }

void MainWindow::on_device_lost(int slot, int generation) {
  if (parts_.follower) {
    parts_.follower->on_lost(slot, generation);
  } else if (slot == kMainConnectionSlot && parts_.owner) {
    parts_.owner->lost(generation, parts_.hooks());
  }
}

void MainWindow::on_power(platform::MainLoop::PowerChange change) {
  if (!parts_.follower) return;
  if (change == platform::MainLoop::PowerChange::kSuspend) {
    parts_.follower->on_suspend();
  } else {
    parts_.follower->on_resume();
  }
}

void MainWindow::follow_retry(bool on) {
  if (!on) {
    loop_.kill_timer(TIMER_FOLLOW);
    return;
  }
  // The timer repeats every kFollowRetryMs until follow_retry(false) kills it.
  loop_.set_timer(TIMER_FOLLOW, kFollowRetryMs, true, [this] {
    if (parts_.follower) parts_.follower->look();
  });
}

}  // namespace zarn
