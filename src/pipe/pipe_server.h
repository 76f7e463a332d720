#pragma once
// The control pipe's server: one client at a time, newline-terminated request lines in,
// event lines out (pipe_send_event, from any thread, never waiting on the client).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/event_sink.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/pipe_transport.h"

namespace zarn {

class DiagLog;

using LineHandler = void (*)(const char* line, void* context);

// One bound on the memory that partial (unterminated) request lines hold across the servers
// that share it, the endpoints of one driver: without it, each client of each endpoint could
// hold a line of the full per-line cap. A server draws what its line buffer holds beyond its
// own first PipeServer::kLineOwnBytes. Any thread.
class LineBudget {
 public:
  explicit LineBudget(size_t total) : total_(total) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Takes n bytes; false, and nothing taken, when that would pass the total.
  bool take(size_t n);
  void give(size_t n);
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t total() const { return total_; }

 private:
  const size_t total_;
  std::atomic<size_t> held_{0};
};

// Formats {"type":T,BODY}\n (or {"type":T}\n for a null or empty body) into out[cap].
// Returns the line's length, line feed included, or 0 when it would pass kMaxEventLine
// bytes or hold a line feed or carriage return before its end.
size_t format_event_line(const char* type, const char* body, char* out, size_t cap);

// Two threads: the server thread accepts a client, reads its requests and runs the line
// handler; the writer thread drains the client's event queue. A producer hands a line (or a
// flush, the queued lines) to the client itself only when that needs no wait; everything
// else is written by the writer, so no producer ever waits on the client.
class PipeServer : public EventSink {
 public:
  static constexpr size_t kReadChunk = 4095;
  static constexpr size_t kMaxEventLine = 4095;  // line feed included
  static constexpr uint32_t kWriteTimeoutMs = 1000;
  // How long stop() lets the writer hand the queued lines to a connected client.
  static constexpr uint32_t kStopFlushMs = 2000;
  static constexpr uint32_t kRetryCreateMs = 1000;
  static constexpr size_t kMaxPartialLine = size_t{64} << 20;  // room for Base64 images
  // A line buffer up to this size is the server's own and kept between lines; beyond it, the
  // bytes are drawn from the shared LineBudget and given back when the line ends.
  static constexpr size_t kLineOwnBytes = kReadChunk + 1;
  // Event bytes waiting for the client. Two devices streaming 8000 reports/s make about
  // 1.8 MB/s of "debug_response" lines: 1 MiB lets a client fall behind by about half a
  // second before it is dropped (at one device, about as long as the write bound), and
  // still holds 256 lines of the longest kind.
  static constexpr size_t kQueueBytes = size_t{1} << 20;
  // One transport write takes at most this much, so the write bound measures the client's
  // pace rather than the size of a backlog.
  static constexpr size_t kMaxWriteChunk = size_t{64} << 10;
  // Lines that follow a write to the client within this window wait for its end and then go
  // out together: a stream of reports costs the client (and us) one wake-up per window
  // instead of one per line, while a line after a quiet spell still goes out at once.
  static constexpr std::chrono::microseconds kBatchWindow{1000};

  // log may be null; clock null means the system clock (it times the writes).
  explicit PipeServer(std::unique_ptr<platform::PipeTransport> transport, DiagLog* log = nullptr,
                      platform::Clock* clock = nullptr);
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Starts the server and writer threads if they are not running.
  void start(LineHandler handler, void* context);
  // Ends both threads: the stop event ends the server's waits, a pending write on the client
  // is aborted, and both are joined.
  void stop();
  // The first half of stop, without the joins: several servers told at once hand their
  // last lines to their clients side by side, not one after the other.
  void request_stop();
  // Any thread. Queues {"type":T,BODY}\n, or {"type":T}\n for a null or empty body, for the
  // connected client and returns; dropped when none is connected or the line passes 4095
  // bytes. A client whose queue has no room for the line is disconnected.
  void send_event(const char* type, const char* body) override;
  // The same for a line already formatted by format_event_line (len bytes, line feed
  // included), so a line meant for several servers is formatted once. `held`: the caller
  // calls flush() once its batch of lines is queued, so this line is neither written at
  // once nor worth waking the writer for.
  void send_line(const char* line, size_t len, bool held = false);
  // Any thread: hands the queued lines to the client now as far as that needs no wait; the
  // writer takes a rest that does. Nothing happens while the writer is inside a write (it
  // looks at the queue again afterwards).
  void flush();

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // Before start: the budget this server's partial lines draw on (it must outlive the
  // server). A line that would pass it is discarded as an over-long one is. Without one,
  // only the per-line cap bounds them.
  void set_line_budget(LineBudget* budget) { budget_ = budget; }
  // Tests lower the partial-line cap.
  void set_max_partial_line(size_t n) { max_partial_ = n; }
  // Tests widen the batching window so that their lines surely fall into one.
  void set_batch_window(std::chrono::microseconds w);

 private:
  void run();
  void writer_main();
  void serve_client();
  void feed(const char* chunk, size_t n);
  // Room for `need` bytes in the line buffer, drawn from the budget.
  enum class Room { kOk, kOverBudget, kNoMemory };
  Room reserve_line(size_t need);
  // Frees the line buffer and gives its bytes back to the budget.
  void release_line();
  // Under lock_: stops serving the current client and makes its pending read and write end.
  // Returns how many events were still queued for it.
  size_t drop_client_locked();

  std::unique_ptr<platform::PipeTransport> transport_;
  DiagLog* log_;
  platform::Clock& clock_;
  platform::Event stop_;
  std::thread thread_;
  std::thread writer_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};  // read without the lock as a fast exit

  std::mutex lock_;  // guards everything down to writing_
  std::condition_variable wake_writer_;
  std::condition_variable writer_idle_;
  bool client_ok_ = false;     // a client is connected and its stream is whole
  bool writer_quit_ = false;
  bool writing_ = false;       // the writer is inside transport->write
  // The queue: whole event lines in a byte ring. head_ and tail_ count bytes ever queued
  // for the current client; [head_, tail_) waits, and the writer reads it without the lock
  // while producers only fill the free part.
  std::unique_ptr<char[]> ring_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  // The queue up to here may wake an idle writer; lines held for a batch's flush lie
  // beyond it until the flush, so a spurious wake-up of the writer does not take them.
  uint64_t released_ = 0;
  size_t queued_lines_ = 0;
  // When the last bytes went to the client, and whether the writer has taken the queued
  // lines in hand (it writes them when the window ends, so producers need not wake it).
  std::chrono::steady_clock::time_point last_write_{};
  std::chrono::microseconds batch_window_ = kBatchWindow;
  bool writer_armed_ = false;

  LineHandler handler_ = nullptr;
  void* context_ = nullptr;
  LineBudget* budget_ = nullptr;
  // Server thread only: the partial line, line_len_ bytes in a buffer of line_cap_.
  std::unique_ptr<char[]> line_;
  size_t line_len_ = 0;
  size_t line_cap_ = 0;
  bool discarding_ = false;
  size_t max_partial_ = kMaxPartialLine;
};

}  // namespace zarn
