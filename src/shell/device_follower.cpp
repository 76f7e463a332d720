/*
 * Reconnects lost devices for both the main connection and the device slots by combining
 * ShellOwner, which handles the main connection under the shell lock, with the DeviceLink slots,
 * whose work goes through the env's exclusive runner. Port-change notices, the retry timer and a
 * resume all end in look_now. look_now first lets the owner try the main device, then scans each
 * slot for an awaited device that is back, and sets a back-off when any attempt failed. After each
 * loss or look, update_waiting brings the tooltip and the retry timer in line with whether
 * anything is still awaited.
 */
#include "shell/device_follower.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/event_sink.h"
#include "common/json.h"
#include "device/device_link.h"
#include "device/probe.h"
#include "device/slots.h"
#include "diag/log.h"

namespace zarn {
namespace {

void run(const FollowerEnv& env, const std::function<void()>& work) {
  if (env.exclusive) {
    env.exclusive(work);
  } else {
    work();
  }
}

void send_device_list(const FollowerEnv& env) {
  // With no link there are no slots to report, so nothing is sent.
  if (env.link == nullptr) return;
  pipe_send_event(env.events, "device_list", slot_list_json(env.link->slots).c_str());
}

// A connection whose port no longer answers the error query (gone, hung up).
bool port_dead(SerialConnection& c) {
  platform::SerialPort* port = c.direct_port();
  platform::SerialErrorState st;
  // A null direct port counts as dead, as does one whose error query fails.
  return port == nullptr || !port->query_errors(&st);
}

}  // namespace

DeviceFollower::DeviceFollower(FollowerEnv env) : env_(std::move(env)) {}

bool DeviceFollower::enabled() const { return env_.link != nullptr && env_.link->following(); }

void DeviceFollower::set_enabled(bool on) {
  if (env_.link == nullptr) return;
  const bool was = env_.link->following();
  env_.link->set_following(on);
  // Logged only on a real change, so switching to the state already set stays quiet.
  if (was != on) log_file(env_.log, "FOLLOW %s", on ? "on: lost devices are connected again when they are back" : "off");
  if (!on) {
    // Off also clears the owner's awaited main device, so neither the main connection nor any slot
    // is reconnected later.
    if (env_.owner != nullptr) env_.owner->set_following(false);
    // Under each slot's own lock: this may run inside a request (set_reconnect).
    for (DeviceSlot& s : env_.link->slots.slot) s.set_awaited(nullptr);
  }
  // The retry and the tooltip follow on the main thread's next look; switching off shows
  // at once.
  if (env_.owner != nullptr) env_.owner->show_waiting(on && waiting());
}

bool DeviceFollower::waiting() const {
  if (env_.link == nullptr) return false;
  if (env_.owner != nullptr && env_.owner->awaiting()) return true;
  for (const DeviceSlot& s : env_.link->slots.slot) {
    if (s.awaited(nullptr)) return true;
  }
  return false;
}

void DeviceFollower::update_waiting() {
  const bool w = enabled() && waiting();
  if (env_.owner != nullptr) env_.owner->show_waiting(w);
  // The retry is started or stopped only when the waiting state flips, so repeated calls do not
  // restart the timer.
  if (w != retrying_ && env_.retry) env_.retry(w);
  retrying_ = w;
}

void DeviceFollower::on_lost(int slot, int generation) {
  if (slot == kMainConnectionSlot) {
    // The owner checks the generation itself and ignores a stale notice.
    if (env_.owner != nullptr) env_.owner->lost(generation, env_.hooks);
  } else if (env_.link != nullptr) {
    // Read before entering run, so the lambda uses the setting as of the loss.
    const bool follow = enabled();
    run(env_, [&] { slot_lost(env_.link->slots, slot, generation, follow); });
  }
  update_waiting();
}

void DeviceFollower::on_ports_changed() {
  // Clearing the back-off and forcing the look makes a notice search at once, even within
  // kFollowFailedBackoffMs of a failure.
  backoff_until_ = 0;
  look_now(true);
}

void DeviceFollower::look() { look_now(false); }

void DeviceFollower::look_now(bool forced) {
  if (env_.link == nullptr) return;
  // While off or asleep nothing is looked for, but the waiting state is still refreshed.
  if (!enabled() || asleep_) {
    update_waiting();
    return;
  }
  const uint32_t now = env_.now_ms ? env_.now_ms() : 0;
  // The signed difference stays right across the 32-bit wrap: backoff_until_ 2 just after wrapping
  // and now 4294967290 give a difference of 8, so the look still waits.
  if (!forced && backoff_until_ != 0 && static_cast<int32_t>(backoff_until_ - now) > 0) return;
  backoff_until_ = 0;
  bool failed = false;
  if (env_.owner != nullptr) {
    const ShellOutcome out = env_.owner->follow_main(env_.hooks);
    if (out.ok()) {
      send_device_list(env_);
    } else if (out.result != ShellResult::kNoChange && out.result != ShellResult::kBusy) {
      failed = true;
    }
  }
  DeviceLink& link = *env_.link;
  run(env_, [&] {
    for (int i = 0; i < kSlotCount; ++i) {
      DeviceSlot& s = link.slots.slot[i];
      AwaitedDevice d;
      if (!s.awaited(&d) || s.connected.load()) continue;
      FollowedDevice want{d.port, d.has_usb, d.usb};
      const std::string port = link.find(want);
      if (port.empty()) continue;
      // Another slot or the main connection holds it already: not this slot's to take.
      if (link.slots.slot[1 - i].connected.load() && link.slots.slot[1 - i].port_name() == port) continue;
      log_file(env_.log, "DEVICE slot=%d device is back on %s, attaching at %u", i, port.c_str(), d.baud);
      if (slot_attach(link.slots, i, port, d.baud) < 0) {
        s.set_awaited(&d);  // still awaited; tried again later
        failed = true;
        continue;
      }
      // Only a device whose role was set manually gets that role back here.
      if (d.manual) slot_set_role(link.slots, i, d.role);
      const uint32_t rate = s.baud.load();
      char body[192];
      if (json_format(body, sizeof body, "\"dev\":%d,\"port\":\"%s\",\"baud\":%u", i, port.c_str(), rate) > 0) {
        pipe_send_event(env_.events, "device_attached", body);
      }
      log_file(env_.log, "DEVICE attach slot=%d port=%s baud=%u (followed)", i, port.c_str(), rate);
      send_device_list(env_);
    }
  });
  // Without a clock, no back-off is ever set.
  if (failed && env_.now_ms) {
    backoff_until_ = now + kFollowFailedBackoffMs;
    // 0 means no back-off, so a sum that wraps to exactly 0 is moved to 1.
    if (backoff_until_ == 0) backoff_until_ = 1;
  }
  update_waiting();
}

void DeviceFollower::on_suspend() {
  asleep_ = true;
  log_file(env_.log, "DRIVER the machine goes to sleep");
}

void DeviceFollower::on_resume() {
  asleep_ = false;
  log_file(env_.log, "DRIVER the machine woke up: checking the connections");
  // A connection the sleep broke is closed as lost, followed or not: no dead handle stays.
  if (env_.owner != nullptr) env_.owner->check_alive(env_.hooks);
  if (env_.link != nullptr) {
    const bool follow = enabled();
    run(env_, [&] {
      for (int i = 0; i < kSlotCount; ++i) {
        DeviceSlot& s = env_.link->slots.slot[i];
        const std::shared_ptr<SerialConnection> c = s.connection.load();
        if (c && s.connected.load() && port_dead(*c)) {
          log_file(env_.log, "DEVICE slot=%d no longer works after the resume", i);
          // The connection's own generation is passed, as on_lost would receive it.
          slot_lost(env_.link->slots, i, c->generation(), follow);
        }
      }
    });
  }
  // The back-off is dropped and the look forced, so devices are sought right after waking.
  backoff_until_ = 0;
  look_now(true);
}

}  // namespace zarn
