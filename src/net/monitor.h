#pragma once
// The input monitor: the latest mouse and keyboard report of the devices, forwarded on every
// change as a 20-byte datagram to the network client that asked for it and, at most once per
// 8 ms, as "monitor_data" to the UI. Also the fragments of "get_state", "get_kbd_state" and
// "get_monitor".
//
// Threads: monitor_parse_frame on the serial reader threads (two at once with a slot and the
// main connection), monitor_clear_device on the thread that detaches, the fragments on the
// pipe thread, and the monitor thread. One monitor lock guards the state and the snapshot.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/event_sink.h"
#include "device/frame_router.h"
#include "platform/clock.h"

namespace zarn {

class DiagLog;

inline constexpr size_t kMonitorPacketSize = 20;
inline constexpr int kMonitorFrameMax = 1023;        // longer frames are not looked at
inline constexpr size_t kMonitorMouseJsonSize = 128;
inline constexpr size_t kMonitorKbdJsonSize = 256;
inline constexpr size_t kMonitorBodyRequestSize = 448;  // "get_monitor"
inline constexpr size_t kMonitorBodyThreadSize = 512;   // the monitor thread
inline constexpr uint32_t kMonitorPaceMs = 8;           // at most one "monitor_data" per 8 ms
inline constexpr uint32_t kMonitorWaitMs = 200;

// Where monitor datagrams go (the Net service).
class MonitorDatagramSink {
 public:
  virtual ~MonitorDatagramSink() = default;
  // A cheap look at "monitor on"; a change builds a datagram only while it is true.
  virtual bool monitor_on() const = 0;
  // Under the service lock: checks monitor on again and copies the target; then sends the
  // packet to it outside the lock. Send errors are ignored.
  virtual void send_monitor_datagram(const uint8_t* packet, size_t length) = 0;
};

struct MonitorState {
  int32_t buttons = 0, x = 0, y = 0, wheel = 0, mouse_valid = 0;
  int32_t kbd_mod = 0, kbd_count = 0, kbd_overflow = 0;
  uint8_t keys[6] = {};
  int32_t kbd_valid = 0;
};

class Monitor;

// Stores a "mouse" or "kbd" report (code 200 with a "data" text); on a change sends the
// datagram (reader thread) and wakes the monitor thread.
void monitor_parse_frame(Monitor& m, const uint8_t* text, int length);
// Clears the keyboard half (keyboard) or the mouse half; the next report counts as a change.
void monitor_clear_device(Monitor& m, bool keyboard);
void monitor_packet(Monitor& m, uint8_t (&out)[kMonitorPacketSize]);
// `"mouse":{"valid":%d,"buttons":%d,"x":%d,"y":%d}`; returns the length.
size_t monitor_mouse_json(Monitor& m, char (&out)[kMonitorMouseJsonSize]);
// `"kbd":{"valid":%d,"mod":%d,"count":%d,"overflow":%d,"keys":[...]}`; returns the length.
size_t monitor_kbd_json(Monitor& m, char (&out)[kMonitorKbdJsonSize]);
// `"buttons":%d,"x":%d,"y":%d,"wheel":%d,<kbd fragment>,"mouseValid":%d` into out[size];
// returns the length, 0 when it does not fit.
size_t monitor_body_json(Monitor& m, char* out, size_t size);

// Owner of the monitor state and its thread. The driver wires one; tests build their own.
// On the frame route it parses every frame and clears the lost device's half.
class Monitor final : public FrameListener {
 public:
  // events: where "monitor_data" goes (may be null); clock: the thread's pacing; log: where
  // an exception that ends the thread is written (may be null).
  Monitor(EventSink* events, platform::Clock& clock, DiagLog* log = nullptr);
  ~Monitor();  // stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Wiring, before frames arrive: where datagrams go (null: none).
  void set_datagram_sink(MonitorDatagramSink* sink);
  // Starts the monitor thread (once). false when it could not start: the monitor then only
  // keeps state and sends datagrams.
  bool start();
  // Stop flag, wake, join. Runs once; the state stays readable.
  void stop();
  // A copy of the state, taken under the monitor lock.
  MonitorState state();

  void on_frame(int slot, const uint8_t* payload, int length) override;
  // The keyboard's half when the lost slot served the keyboard, else the mouse's.
  void on_device_lost(int slot, int role) override;

 private:
  friend void monitor_parse_frame(Monitor&, const uint8_t*, int);
  friend bool monitor_take_change(Monitor&, MonitorState*, uint64_t*);
  friend void monitor_clear_device(Monitor&, bool);
  friend void monitor_packet(Monitor&, uint8_t (&)[kMonitorPacketSize]);
  friend size_t monitor_mouse_json(Monitor&, char (&)[kMonitorMouseJsonSize]);
  friend size_t monitor_kbd_json(Monitor&, char (&)[kMonitorKbdJsonSize]);
  friend size_t monitor_body_json(Monitor&, char*, size_t);

  void run();

  EventSink* const events_;
  DiagLog* const log_;
  platform::Clock& clock_;
  std::atomic<MonitorDatagramSink*> sink_{nullptr};
  std::mutex mu_;  // the monitor lock
  uint64_t changes_ = 0;  // changes made (monitor lock)
  // Turn of the datagram senders: changes_ numbers each change, sent_ is the last one whose
  // datagram went out. Never held together with another lock.
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  uint64_t sent_ = 0;
  MonitorState state_;
  MonitorState snapshot_;
  bool snapshot_valid_ = false;
  // Thread: auto-reset wake (flag + condition variable) and the stop flag.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint64_t last_pass_ = 0;  // monitor thread only
  // start() and stop() each take effect once.
  std::mutex life_mu_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace zarn
