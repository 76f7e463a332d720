#include "pipe/pipe_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/log.h"
#include "pipe/pipe_event.h"
#include "platform/clock.h"

namespace zarn {
namespace {

std::atomic<PipeServer*> g_server{nullptr};

}  // namespace

PipeServer::PipeServer(std::unique_ptr<platform::PipeTransport> transport)
    : transport_(std::move(transport)) {}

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
      log_file("PIPE request line longer than %zu bytes discarded", max_partial_);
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

void PipeServer::send_event(const char* type, const char* body) {
  if (!connected_.load(std::memory_order_acquire) || !type) return;
  char line[kMaxEventLine + 1];
  const int n = (body && body[0])
                    ? std::snprintf(line, sizeof line, "{\"type\":\"%s\",%s}\n", type, body)
                    : std::snprintf(line, sizeof line, "{\"type\":\"%s\"}\n", type);
  if (n < 0 || static_cast<size_t>(n) > kMaxEventLine) return;
  // A line feed or carriage return inside would split the line for the client.
  const size_t len = static_cast<size_t>(n);
  if (std::memchr(line, '\n', len - 1) || std::memchr(line, '\r', len - 1)) return;
  std::lock_guard<std::mutex> g(lock_);
  if (!client_ok_) return;
  if (!transport_->write(line, len, kWriteTimeoutMs)) {
    // Whole lines or nothing: a client that cannot take a line within the bound is dropped.
    client_ok_ = false;
    transport_->abort_client();
  }
}

void set_process_pipe_server(PipeServer* server) { g_server.store(server); }

void pipe_send_event(const char* type, const char* body) {
  if (PipeServer* s = g_server.load()) s->send_event(type, body);
}

}  // namespace zarn
