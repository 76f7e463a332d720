#include "pipe/pipe_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "platform/clock.h"

namespace zarn {

PipeServer::PipeServer(std::unique_ptr<platform::PipeTransport> transport, DiagLog* log)
    : transport_(std::move(transport)), log_(log) {}

PipeServer::~PipeServer() { stop(); }

void PipeServer::start(LineHandler handler, void* context) {
  if (running_.load()) return;
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  running_.store(true);
  stop_.reset();
  handler_ = handler;
  context_ = context;
  {
    std::lock_guard<std::mutex> g(done_mu_);
    done_ = false;
  }
  thread_ = std::thread([this] {
    run();
    std::lock_guard<std::mutex> g(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
}

void PipeServer::stop() {
  running_.store(false);
  stop_.set();
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lk(done_mu_);
  const bool ended =
      done_cv_.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [this] { return done_; });
  lk.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // abandoned, as the bounded shutdown requires
  }
}

void PipeServer::run() {
  while (running_.load()) {
    if (!transport_->create_instance()) {
      stop_.wait(kRetryCreateMs);
      continue;
    }
    const auto r = transport_->wait_client(stop_);
    if (r == platform::PipeTransport::WaitResult::kStopped) break;
    if (r == platform::PipeTransport::WaitResult::kFailed) {
      transport_->close_client();
      continue;
    }
    serve_client();
  }
  transport_->close_instance();
}

void PipeServer::serve_client() {
  {
    std::lock_guard<std::mutex> g(lock_);
    client_ok_ = true;
    connected_.store(true, std::memory_order_release);
  }
  line_buf_.clear();
  discarding_ = false;
  char buf[kReadChunk + 1];
  while (running_.load()) {
    const long n = transport_->read(buf, kReadChunk, stop_);
    if (n <= 0) break;
    buf[n] = '\0';
    feed(buf, std::strlen(buf));  // a NUL ends the chunk's text
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    client_ok_ = false;
    connected_.store(false, std::memory_order_release);
  }
  transport_->close_client();
  // An unterminated partial line is lost with its client.
  line_buf_.clear();
  line_buf_.shrink_to_fit();
  discarding_ = false;
}

void PipeServer::feed(const char* chunk, size_t n) {
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', n));
    const size_t piece = lf ? static_cast<size_t>(lf - chunk) : n;
    if (discarding_) {
      // Skipping the rest of an over-long line up to its line feed.
    } else if (line_buf_.size() + piece > max_partial_) {
      log_file(log_, "PIPE request line longer than %zu bytes discarded", max_partial_);
      line_buf_.clear();
      line_buf_.shrink_to_fit();
      discarding_ = true;
    } else {
      line_buf_.append(chunk, piece);
    }
    if (!lf) return;
    if (!discarding_ && !line_buf_.empty() && handler_) handler_(line_buf_.c_str(), context_);
    line_buf_.clear();
    discarding_ = false;
    chunk += piece + 1;
    n -= piece + 1;
  }
}

size_t format_event_line(const char* type, const char* body, char* out, size_t cap) {
  if (!type || cap == 0) return 0;
  const int n = (body && body[0])
                    ? std::snprintf(out, cap, "{\"type\":\"%s\",%s}\n", type, body)
                    : std::snprintf(out, cap, "{\"type\":\"%s\"}\n", type);
  if (n < 0 || static_cast<size_t>(n) > PipeServer::kMaxEventLine ||
      static_cast<size_t>(n) >= cap) {
    return 0;
  }
  // A line feed or carriage return inside would split the line for the client.
  const size_t len = static_cast<size_t>(n);
  if (std::memchr(out, '\n', len - 1) || std::memchr(out, '\r', len - 1)) return 0;
  return len;
}

void PipeServer::send_event(const char* type, const char* body) {
  if (!connected_.load(std::memory_order_acquire) || !type) return;
  char line[kMaxEventLine + 1];
  const size_t len = format_event_line(type, body, line, sizeof line);
  if (len == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  if (!client_ok_) return;
  if (!transport_->write(line, len, kWriteTimeoutMs)) {
    // Whole lines or nothing: a client that cannot take a line within the bound is dropped.
    client_ok_ = false;
    transport_->abort_client();
  }
}

}  // namespace zarn
