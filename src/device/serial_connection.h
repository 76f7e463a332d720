#pragma once
// A serial connection: one open port, a writer thread that drains a transmit queue and a
// reader thread that decodes frames and hands each payload to a frame handler.
//
// Calling order: construct, serial_open, serial_start, sends, serial_close, destroy. A rate
// switch (baud.h) stops the threads, reopens the port and leaves the restart to its caller.
// Control calls (open, start, stop, close, switch) come from one thread at a time (the driver
// serialises them); sends come from any thread at any time.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/frame.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/machine_paths.h"
#include "platform/serial_port.h"

namespace zarn {

class DiagLog;

// Waits of the connection, as named constants; tests shorten them.
struct SerialTiming {
  // After this long without received data the reader stops waiting without limit...
  uint32_t quiet_ms = 4000;
  // ...and looks at the port this often, to notice a port that died without failing a read
  // or ending a wait.
  uint32_t quiet_poll_ms = 500;
  // The idle writer re-checks whether it should stop at least this often (a stop wakes it
  // anyway; this only bounds a lost wake-up).
  uint32_t writer_idle_wait_ms = 1000;
  // A reader that reads a dense stream (data again within this long of the previous data)
  // waits this long before its next read, so several reports cost one wake-up. 0: never.
  // Microseconds, on the clock's tick_us: a 1 ms rule on a 16 ms tick decides nothing.
  uint32_t batch_us = 1000;
  // The writer's drain on stop gives up after this long, so a stalled port cannot hold it.
  uint32_t drain_budget_ms = 1000;
};

// Everything a connection takes from outside; tests substitute fakes.
struct SerialEnv {
  platform::SerialPortOpener open_port;          // default: platform::open_serial_port at `paths`
  platform::MachinePaths paths;                  // the port directory and the device tree
  platform::Clock* clock = nullptr;              // default: platform::system_clock()
  std::function<void(uint32_t ms)> sleep;        // default: platform::sleep_ms
  std::function<void(uint32_t us)> pause_us;     // the reader's batch wait; default: a platform::ShortPause
  DiagLog* log = nullptr;                        // null: nothing logged
  // Rate detection and switching give up once it is set (the driver's shutdown), so they
  // never hold an exit back; null: they run their course.
  const platform::Event* stop = nullptr;
  SerialTiming timing;
  // Starts one of the connection's threads running `body` into `thread`; false when the
  // system cannot create it. Default: a std::thread.
  std::function<bool(std::thread& thread, std::function<void()> body)> start_thread;
};

// `env` with every empty field set to the real platform's.
SerialEnv resolve_serial_env(SerialEnv env);

// When the reader reads again. A lone report after a quiet spell is read at once, and so is
// the one right behind it; once reads keep finding data within `batch_us` of each other the
// stream is dense and the reader waits `batch_us` before each further read, taking the
// reports that came meanwhile together (in order: they wait in the port's queue). A read that
// filled its buffer left more waiting: the next one follows at once. Times in microseconds.
class ReadBatcher {
 public:
  explicit ReadBatcher(uint32_t batch_us) : batch_us_(batch_us) {}
  // A read at `now_us` returned data (`full`: as much as it could take); the wait before the
  // next read in microseconds (0: read at once).
  // The gap is counted from when the previous read could follow (after its own wait), so
  // the wait itself never makes a dense stream look sparse.
  uint32_t after_data(uint64_t now_us, bool full) {
    const bool dense = have_last_ && now_us - ready_us_ <= batch_us_;
    const uint32_t wait = dense && !full ? batch_us_ : 0;
    have_last_ = true;
    ready_us_ = now_us + wait;
    return wait;
  }

 private:
  uint32_t batch_us_;
  bool have_last_ = false;
  uint64_t ready_us_ = 0;
};

// When an idle reader, waiting for the next byte, looks at the port: first once `quiet_ms`
// and one `poll_ms` (at least 1) have passed since the last data, then every `poll_ms`. No
// wait runs past the next look, whatever ended the previous one (a time-out, or a Windows
// look by one read), so a port that died without ending a wait is still found. New data
// starts a new quiet spell. Ticks in milliseconds, compared by unsigned difference.
class QuietWatch {
 public:
  QuietWatch(uint32_t quiet_ms, uint32_t poll_ms) : quiet_ms_(quiet_ms), poll_ms_(poll_ms > 0 ? poll_ms : 1) {}
  // A wait begins at `now`, the last data came at `last_data`. Sets *look when the port is to
  // be looked at first; returns the wait's bound in milliseconds (never kWaitForever).
  uint32_t before_wait(uint32_t now, uint32_t last_data, bool* look) {
    if (last_data != spell_) {
      spell_ = last_data;
      looked_ = false;
    }
    *look = false;
    if (!looked_) {
      const uint64_t first = uint64_t{quiet_ms_} + poll_ms_;
      const uint32_t silence = now - last_data;
      if (silence < first) return static_cast<uint32_t>(std::min<uint64_t>(first - silence, platform::kWaitForever - 1));
    } else if (now - looked_at_ < poll_ms_) {
      return poll_ms_ - (now - looked_at_);
    }
    *look = true;
    looked_ = true;
    looked_at_ = now;
    return poll_ms_;
  }

 private:
  uint32_t quiet_ms_;
  uint32_t poll_ms_;
  uint32_t spell_ = 0;  // the last data of the spell the looks belong to
  bool looked_ = false;
  uint32_t looked_at_ = 0;
};

class SerialConnection {
 public:
  static constexpr int kQueueEntries = 64;
  static constexpr size_t kEntrySize = kFrameMax;
  static constexpr size_t kReadChunk = platform::kSerialReadMax;
  static constexpr int kErrorReportReads = 200;  // data-bearing reads between error reports

  // Receives the reader generation when the reader ends unexpectedly (read failure, port
  // lost), at most once per serial_start and never for a reader ended by serial_stop,
  // serial_close, a rate switch or the stop event. Runs on the reader thread: post work to
  // the main loop, do not close the connection from inside it.
  using LossNotice = std::function<void(int generation)>;

  explicit SerialConnection(SerialEnv env = {});
  // Closes the connection; both threads are joined before the record goes.
  ~SerialConnection();
  SerialConnection(const SerialConnection&) = delete;
  SerialConnection& operator=(const SerialConnection&) = delete;

  // Set while no reader runs (before serial_start).
  void set_frame_handler(FrameHandler handler);
  // Called on the reader thread once the frames of a read that returned data have all gone
  // to the frame handler (so per-batch work runs once per read). Set like the handler.
  void set_batch_end(std::function<void()> batch_end);
  void set_loss_notice(LossNotice notice);

  // Any thread.
  bool is_open() const { return port_.load(std::memory_order_acquire) != nullptr; }
  int generation() const { return generation_.load(std::memory_order_acquire); }
  // Control thread.
  uint32_t baud() const { return baud_; }
  // Any thread: senders log it while the control thread may reopen the connection, so each
  // open publishes a new immutable name instead of changing the old one.
  std::shared_ptr<const std::string> port_name_ptr() const {
    std::lock_guard<std::mutex> g(name_mu_);
    return name_;
  }
  std::string port_name() const { return *port_name_ptr(); }
  bool writer_running() const;
  int queued() const;

  // The open port for I/O that bypasses the queue (rate probes before serial_start, after
  // serial_stop). Only while no reader runs; writes go under direct_write_lock().
  platform::SerialPort* direct_port() const { return port_.load(std::memory_order_acquire); }
  std::mutex& direct_write_lock() { return direct_write_mu_; }

  // For the rate switch: a reader that ends from now on reports no loss...
  int bump_generation() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // ...and, with both threads stopped, back to hunting for a frame start.
  void reset_decoder() { decoder_.reset(); }
  const SerialEnv& env() const { return env_; }
  DiagLog* log() const { return env_.log; }

  friend bool serial_open(SerialConnection& c, const std::string& name, uint32_t baud);
  friend bool serial_start(SerialConnection& c, const platform::Event* stop);
  friend bool serial_queue_bytes(SerialConnection& c, const uint8_t* bytes, size_t n);
  friend void serial_stop(SerialConnection& c);
  friend void serial_close(SerialConnection& c);

 private:
  struct Entry {
    int len = 0;
    int sent = 0;  // bytes of the frame a direct write already gave the port (not in data)
    uint8_t data[kEntrySize];
  };

  void writer_main();
  void reader_main(int my_generation);
  bool take_entry(uint8_t* out, int* len, int* sent);  // under the queue lock
  // Under the queue lock; put n bytes (of a frame of which `sent` went out directly) last.
  void push_entry(const uint8_t* bytes, size_t n, int sent);
  void close_port();
  void report_receive_errors();
  // Reader thread, after a long silence: false when the port cannot be queried (lost); its I/O
  // is cancelled then.
  bool port_answers(platform::SerialPort* port);
  // Until no sender finishes a direct write.
  void wait_direct_write();

  SerialEnv env_;
  platform::Clock& clock_;

  // The port is owned here; port_ mirrors it for the threads and for senders' is_open().
  // Cleared only while neither thread runs.
  std::unique_ptr<platform::SerialPort> port_owner_;
  std::atomic<platform::SerialPort*> port_{nullptr};
  uint32_t baud_ = 0;
  mutable std::mutex name_mu_;  // guards the pointer only; the text never changes
  std::shared_ptr<const std::string> name_ = std::make_shared<const std::string>();

  std::thread reader_;
  std::thread writer_;
  const platform::Event* stop_ = nullptr;  // not owned; outlives the reader
  LossNotice loss_notice_;
  std::atomic<int> generation_{0};
  std::atomic<int> closing_{0};
  std::atomic<bool> reader_quit_{false};  // set by serial_stop: the reader's end is expected
  std::atomic<uint32_t> last_rx_tick_{0};

  FrameDecoder decoder_;  // reader thread, or the control thread while no reader runs
  FrameHandler handler_;
  std::function<void()> batch_end_;

  std::mutex direct_write_mu_;

  mutable std::mutex queue_mu_;  // guards the ring, its indices, count and writer_running_
  std::condition_variable queue_cv_;
  Entry queue_[kQueueEntries];
  int write_index_ = 0;
  int read_index_ = 0;
  int count_ = 0;
  bool writer_running_ = false;
  // The writer holds a taken entry or finishes a write in flight: a sender may not write
  // past it. Under queue_mu_.
  bool writer_busy_ = false;
  // A sender's direct write is still going out (Windows); that sender finishes it.
  bool write_in_flight_ = false;
};

// Opens and configures the port (closing it first when open); starts no thread. On an open
// failure writes "SERIAL open FAILED %s baud=%u gle=%lu".
bool serial_open(SerialConnection& c, const std::string& name, uint32_t baud);
// Starts the writer and the reader; `stop` (may be null) also ends the reader. false when the
// port is not open, a thread still exists, or a thread cannot be created ("SERIAL start
// FAILED %s"); then no thread runs and the port stays open for the caller to close.
bool serial_start(SerialConnection& c, const platform::Event* stop);
// Frames the NUL-terminated `json` and sends it: with nothing queued it is written on the
// calling thread as far as the port takes it at once, the rest (or all, behind queued
// frames) goes to the writer thread. A direct write the port left in flight (Windows) is
// finished on the calling thread, within the write time-out, before this returns. false when the port is not open or json is null (silently), or when
// the text is empty or longer than 4082 bytes (one log line). Any thread.
bool serial_send_json(SerialConnection& c, const char* json);
// Sends n <= 4096 bytes as serial_send_json does; when the queue is full its oldest entry goes.
bool serial_queue_bytes(SerialConnection& c, const uint8_t* bytes, size_t n);
// Stops and joins both threads; the port stays open, usable for direct I/O again. The stop
// holds on the port (halt_io) until the reader has ended, wherever the reader was.
void serial_stop(SerialConnection& c);
// Stops the threads and closes the port; runs once per serial_open.
void serial_close(SerialConnection& c);

}  // namespace zarn
