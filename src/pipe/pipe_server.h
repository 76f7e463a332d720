#pragma once
// The control pipe's server: one client at a time, newline-terminated request lines in,
// event lines out (pipe_send_event, from any thread).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/event_sink.h"
#include "platform/event.h"
#include "platform/pipe_transport.h"

namespace zarn {

class DiagLog;

using LineHandler = void (*)(const char* line, void* context);

// Formats {"type":T,BODY}\n (or {"type":T}\n for a null or empty body) into out[cap].
// Returns the line's length, line feed included, or 0 when it would pass kMaxEventLine
// bytes or hold a line feed or carriage return before its end.
size_t format_event_line(const char* type, const char* body, char* out, size_t cap);

class PipeServer : public EventSink {
 public:
  static constexpr size_t kReadChunk = 4095;
  static constexpr size_t kMaxEventLine = 4095;  // line feed included
  static constexpr uint32_t kWriteTimeoutMs = 1000;
  static constexpr uint32_t kStopWaitMs = 5000;
  static constexpr uint32_t kRetryCreateMs = 1000;
  static constexpr size_t kMaxPartialLine = size_t{64} << 20;  // room for Base64 images

  // log may be null.
  explicit PipeServer(std::unique_ptr<platform::PipeTransport> transport, DiagLog* log = nullptr);
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Starts the server thread if it is not running.
  void start(LineHandler handler, void* context);
  // Ends the thread (bounded wait; an overdue thread is abandoned).
  void stop();
  // Any thread. Sends {"type":T,BODY}\n, or {"type":T}\n for a null or empty body, to the
  // connected client; dropped when none is connected or the line passes 4095 bytes.
  void send_event(const char* type, const char* body) override;

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // Tests lower the partial-line cap.
  void set_max_partial_line(size_t n) { max_partial_ = n; }

 private:
  void run();
  void serve_client();
  void feed(const char* chunk, size_t n);

  std::unique_ptr<platform::PipeTransport> transport_;
  DiagLog* log_;
  platform::Event stop_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};  // read without the lock as a fast exit
  std::mutex lock_;                     // serialises event writers; guards client_ok_
  bool client_ok_ = false;              // a client is connected and its stream is whole
  LineHandler handler_ = nullptr;
  void* context_ = nullptr;
  // Server thread only.
  std::string line_buf_;
  bool discarding_ = false;
  size_t max_partial_ = kMaxPartialLine;
  // Bounded stop.
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = true;
};

}  // namespace zarn
