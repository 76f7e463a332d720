#pragma once
// The main-thread loop: the hidden main window and its message loop on Windows (class
// Zarn8kDriverClass), a poll loop with an eventfd and timerfds on Linux. Timers and posted
// work run on the thread that calls run().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event.h"

namespace zarn::platform {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Any thread. Runs `work` on the main thread, in posting order. Work posted after the loop
  // ended is destroyed without running.
  virtual void post(std::function<void()> work) = 0;
  // Main thread. Starts (or restarts) timer `id`; `fn` runs every `ms` until killed, or once
  // when `repeat` is false.
  virtual void set_timer(unsigned id, uint32_t ms, bool repeat, std::function<void()> fn) = 0;
  virtual void kill_timer(unsigned id) = 0;
  // Main thread. From now on `on_change` runs on the main thread whenever a serial port
  // arrives or leaves: Linux watches the entries of `port_dir` with inotify; Windows listens
  // for device-interface notifications of the COM-port class (port_dir is not used there).
  // false when the watch cannot be set up.
  virtual bool watch_ports(const std::string& port_dir, std::function<void()> on_change) = 0;
  // Main thread. Runs until quit; on the way out sets the shutdown event (as the main window
  // does when it is destroyed). Returns the exit code (0).
  virtual int run() = 0;
  // Any thread: ends the loop (destroys the main window on Windows). SIGINT/SIGTERM on Linux
  // and closing the window (or Ctrl+C on its console) on Windows do the same.
  virtual void quit() = 0;

  // The hidden main window's handle (HWND on Windows), for the desktop shell of the same
  // platform; nullptr where there is none.
  virtual void* native_window() const { return nullptr; }
  // Main thread. Windows: every message of the main window passes `hook` first; it returns
  // true with *result set when it handled the message. Elsewhere it is never called.
  using MessageHook = std::function<bool(unsigned msg, uintptr_t wparam, intptr_t lparam,
                                         intptr_t* result)>;
  virtual void set_message_hook(MessageHook hook) { (void)hook; }
  // Main thread. Windows: when the user's session ends (logoff, shutdown, restart) `fn` runs
  // on the main thread before the window answers WM_ENDSESSION, since the system may end the
  // process as soon as it has; the loop then ends. Elsewhere it is never called: the session
  // manager's SIGTERM ends the loop there.
  virtual void set_session_end(std::function<void()> fn) { (void)fn; }

  enum class PowerChange { kSuspend, kResume };
  // Main thread. From now on `fn` runs on the main thread when the machine is about to sleep
  // (kSuspend) and once after it has resumed (kResume). Linux: logind's PrepareForSleep on the
  // system bus; Windows: WM_POWERBROADCAST. false when notices are unavailable (no system
  // bus); a later call replaces `fn`.
  virtual bool watch_power(std::function<void(PowerChange)> fn) {
    (void)fn;
    return false;
  }
};

// nullptr if the loop cannot be set up (main window creation failed).
std::unique_ptr<MainLoop> create_main_loop(Event& shutdown);

}  // namespace zarn::platform
