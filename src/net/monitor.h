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
  // The same for `count` packets of kMonitorPacketSize bytes laid out back to back, in
  // order (one datagram each).
  virtual void send_monitor_datagrams(const uint8_t* packets, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      send_monitor_datagram(packets + i * kMonitorPacketSize, kMonitorPacketSize);
    }
  }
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
// The same, except that the datagram waits with the others of the reader's batch until
// monitor_send_pending (the frame route's end of a batch), so a batch leaves in one send.
void monitor_parse_frame_held(Monitor& m, const uint8_t* text, int length);
// Sends the datagrams of the changes made so far, in the order the changes were made.
void monitor_send_pending(Monitor& m);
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

  // Frames on the route hold their datagrams until the end of the reader's batch.
  void on_frame(int slot, const uint8_t* payload, int length) override;
  void on_batch_end(int slot) override;
  // The keyboard's half when the lost slot served the keyboard, else the mouse's.
  void on_device_lost(int slot, int role) override;

 private:
  friend bool monitor_parse_into_state(Monitor&, const uint8_t*, int);
  friend void monitor_send_pending(Monitor&);
  friend bool monitor_take_change(Monitor&);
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
  // Datagrams of changes not yet sent, in the order the changes were made (monitor lock).
  // A change that finds it full has the senders send first.
  static constexpr size_t kPendingDatagrams = 64;
  uint8_t pending_[kPendingDatagrams * kMonitorPacketSize] = {};
  size_t pending_count_ = 0;
  // One sender at a time takes the pending datagrams and sends them, so they leave in
  // change order even with two readers. Taken before the monitor lock, never inside it.
  std::mutex send_mu_;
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
