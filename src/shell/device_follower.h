#pragma once
// Following lost devices (off until switched on): a main connection or a slot device that
// was lost is connected again when it is back — under the same port name, or on Linux under
// another name with the same USB identity — at its last rate (detected again when the device
// no longer answers there), the slot with its role. Looked for on port-change notices, on a
// slow retry while something is awaited (notices can be missed), and after a resume, when
// connections that no longer work are closed as lost. An explicit disconnect, detach, attach
// or a connect to another port ends waiting for that device; an update job's hold pauses it.
//
// Threads: losses, looks, sleep and resume on the main thread; switching from any thread.
#include <atomic>
#include <cstdint>
#include <functional>

#include "shell/shell_owner.h"

namespace zarn {

class DeviceLink;
class DiagLog;
class EventSink;

// The retry while something is awaited.
inline constexpr uint32_t kFollowRetryMs = 1000;
// A device that is back but did not answer is tried again after this long (a port-change
// notice tries at once).
inline constexpr uint32_t kFollowFailedBackoffMs = 5000;

struct FollowerEnv {
  DeviceLink* link = nullptr;
  ShellOwner* owner = nullptr;
  DiagLog* log = nullptr;
  EventSink* events = nullptr;
  // Runs slot work one at a time with the pipe's requests (which attach and detach slots
  // too); empty runs it directly.
  std::function<void(const std::function<void()>& work)> exclusive;
  // Starts (true) or stops (false) the retry: look() every kFollowRetryMs. Empty: none.
  std::function<void(bool on)> retry;
  // Milliseconds, for the back-off; empty: no back-off.
  std::function<uint32_t()> now_ms;
  ShellHooks hooks;
};

class DeviceFollower {
 public:
  explicit DeviceFollower(FollowerEnv env);
  DeviceFollower(const DeviceFollower&) = delete;
  DeviceFollower& operator=(const DeviceFollower&) = delete;

  // Before the first loss: how the retry is started and stopped (main thread).
  void set_retry(std::function<void(bool on)> retry) { env_.retry = std::move(retry); }

  // Any thread. Off forgets every awaited device.
  void set_enabled(bool on);
  bool enabled() const;

  // A connection's reader ended unexpectedly (kMainConnectionSlot, 0 or 1).
  void on_lost(int slot, int generation);
  // Ports changed (notice): every awaited device is looked for now.
  void on_ports_changed();
  // The retry's step.
  void look();
  void on_suspend();
  void on_resume();

  // Something is awaited.
  bool waiting() const;

 private:
  void look_now(bool forced);
  void update_waiting();

  FollowerEnv env_;
  bool asleep_ = false;        // main thread
  bool retrying_ = false;      // main thread
  uint32_t backoff_until_ = 0; // main thread; 0: none
};

}  // namespace zarn
