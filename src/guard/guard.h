#pragma once
// Human guard sessions: for a fixed time every mouse report is split into its x and y
// movement and the time between confirmed direction reversals is collected per axis. The UI
// gets "running" events every 100 ms and one final result, all as "human_guard".
//
// Threads: guard_parse_frame on serial reader threads; begin, stop and status on the pipe
// thread; guard_finish on the pipe, main, reader or guard thread. One guard lock guards the
// session; texts are made from copies and events sent after the lock is released. Only the
// caller that clears "active" publishes a final result.
//
// Every session has a number of its own (the generation). An ending decided for one session
// never ends the next, and every event is sent under a publish lock taken before the session
// is looked at, so no "running" event follows its session's final event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/event_sink.h"
#include "device/frame_router.h"
#include "guard/guard_axis.h"
#include "platform/clock.h"

namespace zarn {

class DiagLog;

inline constexpr int32_t kGuardDurationMin = 1000;
inline constexpr int32_t kGuardDurationMax = 15000;
inline constexpr int32_t kGuardDefaultDuration = 5000;  // the request's default
inline constexpr uint32_t kGuardThreadWaitMs = 50;
inline constexpr uint32_t kGuardIdleWaitMs = 1000;  // no session: only a lost wake-up to bound
inline constexpr uint64_t kGuardStatusEveryMs = 100;
inline constexpr int kGuardFrameMax = 1023;
inline constexpr const char* kGuardEvent = "human_guard";

class Guard;

// false only when the guard is not initialised. axis: 'y' when it starts with Y or y, else
// 'x' (also null); duration clamped to 1000..15000. Replaces a running session without a final
// event, and sends the first "running" event at once.
bool guard_begin(Guard& g, const char* axis, int32_t duration_ms);
// Asks the guard thread to end the running session with "stopped".
void guard_stop(Guard& g);
// Sends the current state: running, the last result, or idle.
void guard_status(Guard& g);
// Ends the running session, if any, and publishes its final result.
void guard_finish(Guard& g, const char* reason);
// Feeds one received frame (mouse reports only; others are ignored).
void guard_parse_frame(Guard& g, const uint8_t* text, int length);
// Sends the "running" event of the current session.
void guard_running_status(Guard& g);
// One pass of the guard thread after its wait: finishes a stopped or timed-out session, or
// sends the running status when 100 ms have passed. The thread calls it; tests too.
void guard_thread_pass(Guard& g);

// Owner of the guard state and its thread. The driver wires one; tests build their own.
// On the frame route it feeds every frame to a running session.
class Guard final : public FrameListener {
 public:
  // log: where an exception that ends the thread is written (may be null).
  Guard(EventSink* events, platform::Clock& clock, DiagLog* log = nullptr);
  ~Guard();  // shutdown()
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Start-up: marks the guard initialised and starts its thread (with_thread false: tests
  // drive guard_thread_pass themselves). false when the thread could not start; the guard
  // is initialised all the same.
  bool start(bool with_thread = true);
  // Shutdown: guard_finish("shutdown"), stop and join the thread, not initialised. Runs once.
  void shutdown();
  bool initialized() const { return initialized_.load(); }

  void on_frame(int slot, const uint8_t* payload, int length) override;
  // Ends a running session with "device_lost" unless the lost slot served the keyboard.
  void on_device_lost(int slot, int role) override;

 private:
  friend bool guard_begin(Guard&, const char*, int32_t);
  friend void guard_stop(Guard&);
  friend void guard_status(Guard&);
  friend void guard_finish(Guard&, const char*);
  friend void guard_parse_frame(Guard&, const uint8_t*, int);
  friend void guard_running_status(Guard&);
  friend void guard_thread_pass(Guard&);

  void run();
  void wake();  // sets the auto-reset wake of the thread
  // Both with publish_mu_ held. generation 0: whichever session is running.
  void finish_session(const char* reason, uint64_t generation);
  void send_running(uint64_t generation);

  EventSink* const events_;
  DiagLog* const log_;
  platform::Clock& clock_;
  std::atomic<bool> initialized_{false};
  std::mutex life_mu_;  // start and shutdown one at a time
  // Taken before the guard lock, held from looking at a session until its event is sent:
  // events leave in the order the session changed. The sink never waits on the client.
  std::mutex publish_mu_;
  std::mutex mu_;       // the guard lock
  // Written under the guard lock; atomic so a frame can see "no session" without the lock.
  std::atomic<bool> active_{false};
  uint64_t generation_ = 0;  // of the latest session; the first is 1
  bool stop_requested_ = false;
  uint64_t last_status_push_ = 0;
  GuardSession session_;
  char last_result_[kGuardBodySize] = {};
  bool last_result_valid_ = false;
  // Thread: auto-reset wake and the stop flag.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarn
