#include "pipe/pipe_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "diag/log.h"
#include "diag/thread_guard.h"

namespace zarn {

namespace {

// What a line buffer of `cap` bytes draws from the budget.
size_t charged(size_t cap) {
  return cap > PipeServer::kLineOwnBytes ? cap - PipeServer::kLineOwnBytes : 0;
}

size_t count_line_feeds(const char* p, size_t n) {
  size_t lines = 0;
  while (const void* lf = n ? std::memchr(p, '\n', n) : nullptr) {
    const size_t step = static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
    p += step;
    n -= step;
    ++lines;
  }
  return lines;
}

}  // namespace

bool LineBudget::take(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > total_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void LineBudget::give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

PipeServer::PipeServer(std::unique_ptr<platform::PipeTransport> transport, DiagLog* log,
                       platform::Clock* clock)
    : transport_(std::move(transport)),
      log_(log),
      clock_(clock ? *clock : platform::system_clock()),
      ring_(std::make_unique<char[]>(kQueueBytes)) {}

PipeServer::~PipeServer() { stop(); }

void PipeServer::start(LineHandler handler, void* context) {
  if (running_.load()) return;
  running_.store(true);
  stop_.reset();
  handler_ = handler;
  context_ = context;
  {
    std::lock_guard<std::mutex> g(lock_);
    writer_quit_ = false;
  }
  writer_ = std::thread([this] { run_guarded(log_, "pipe writer", [this] { writer_main(); }); });
  thread_ = std::thread([this] { run_guarded(log_, "pipe server", [this] { run(); }); });
}

void PipeServer::request_stop() {
  running_.store(false);
  stop_.set();
}

void PipeServer::stop() {
  request_stop();
  // The server thread leaves its wait or read on the stop event, and on its way out aborts
  // a write that is stuck on its client, so the writer is free when it is told to quit.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    writer_quit_ = true;
  }
  wake_writer_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void PipeServer::run() {
  bool name_taken = false;  // said once per spell, not at every retry
  while (running_.load()) {
    if (!transport_->create_instance()) {
      if (transport_->name_taken() && !name_taken) {
        name_taken = true;
        log_file(log_, "PIPE error: the pipe name is held by another process; no client can "
                       "reach this driver until it is free (retrying every %u ms)",
                 kRetryCreateMs);
      }
      stop_.wait(kRetryCreateMs);
      continue;
    }
    if (name_taken) {
      name_taken = false;
      log_file(log_, "PIPE the pipe name is free again; listening");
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
    // The previous client's queue went with it: nothing is replayed.
    std::lock_guard<std::mutex> g(lock_);
    head_ = tail_ = released_ = 0;
    queued_lines_ = 0;
    last_write_ = {};
    client_ok_ = true;
    connected_.store(true, std::memory_order_release);
  }
  release_line();
  discarding_ = false;
  char buf[kReadChunk + 1];
  while (running_.load()) {
    const long n = transport_->read(buf, kReadChunk, stop_);
    if (n <= 0) break;
    buf[n] = '\0';
    feed(buf, std::strlen(buf));  // a NUL ends the chunk's text
  }
  // An unterminated partial line is lost with its client; its bytes go back to the budget.
  release_line();
  discarding_ = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    if (!running_.load() && client_ok_) {
      // Stopping with the client still there: what was sent before the stop (a guard
      // session's last result, say) still reaches it, within a bound.
      released_ = tail_;
      wake_writer_.notify_one();
      writer_idle_.wait_for(lk, std::chrono::milliseconds(kStopFlushMs),
                            [this] { return !client_ok_ || (!writing_ && tail_ == head_); });
    }
    client_ok_ = false;
    connected_.store(false, std::memory_order_release);
    // The client is gone or we are stopping: a write still waiting on it ends now, and the
    // instance is closed only once the writer has left it.
    if (writing_) transport_->abort_client();
    writer_idle_.wait(lk, [this] { return !writing_; });
  }
  transport_->close_client();
}

size_t PipeServer::drop_client_locked() {
  client_ok_ = false;
  connected_.store(false, std::memory_order_release);
  // Ends the server thread's read (it then closes the client) and a write in progress.
  transport_->abort_client();
  wake_writer_.notify_one();  // a writer waiting out its window has nothing left to write
  return queued_lines_;
}

void PipeServer::set_batch_window(std::chrono::microseconds w) {
  std::lock_guard<std::mutex> g(lock_);
  batch_window_ = w;
}

void PipeServer::writer_main() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(lock_);
  bool backlog = false;  // the last write left lines behind: no reason to wait for more
  for (;;) {
    if (!writer_armed_) {
      wake_writer_.wait(lk, [this] { return writer_quit_ || (client_ok_ && released_ > head_); });
      if (writer_quit_) return;
      writer_armed_ = true;
    }
    if (!backlog) {
      // Let the lines that follow close behind the last write join these. The writer stays
      // armed through the window after each write, so a steady stream needs no wake-ups
      // from its producers.
      const Clock::time_point due = last_write_ + batch_window_;
      while (!writer_quit_ && client_ok_ && Clock::now() < due) wake_writer_.wait_until(lk, due);
      if (writer_quit_) return;
    }
    if (!client_ok_ || tail_ == head_) {
      writer_armed_ = false;
      backlog = false;
      continue;
    }
    // Everything waiting goes out in one write, up to the end of the ring or the chunk cap.
    const size_t at = static_cast<size_t>(head_ % kQueueBytes);
    const size_t n = std::min({static_cast<size_t>(tail_ - head_), kQueueBytes - at,
                               kMaxWriteChunk});
    backlog = n < static_cast<size_t>(tail_ - head_);
    writing_ = true;
    lk.unlock();
    const char* data = ring_.get() + at;
    const uint32_t t0 = clock_.tick32();
    const bool ok = transport_->write(data, n, kWriteTimeoutMs);
    // A failure after a long wait ran out of time; one at once found the client gone. Half
    // the bound, as a coarse tick (Windows) may measure the wait a little short.
    const bool overdue = !ok && clock_.tick32() - t0 >= kWriteTimeoutMs / 2;
    const size_t lines = count_line_feeds(data, n);
    lk.lock();
    writing_ = false;
    last_write_ = Clock::now();
    size_t queued_at_drop = 0;
    bool slow = false;
    // Still the same client: a new one is not accepted before this write is over.
    if (client_ok_) {
      if (ok) {
        head_ += n;
        queued_lines_ -= lines;
      } else {
        // Whole lines or nothing: the rest of the stream is abandoned with its client. A
        // write that failed at once means the client went away, which is not news.
        queued_at_drop = drop_client_locked();
        slow = overdue;
      }
    }
    writer_idle_.notify_all();
    if (slow) {
      lk.unlock();
      log_file(log_, "PIPE client too slow, disconnected (%zu events queued)", queued_at_drop);
      lk.lock();
    }
  }
}

PipeServer::Room PipeServer::reserve_line(size_t need) {
  if (need <= line_cap_) return Room::kOk;
  // Doubling keeps a long line's copies few; where the budget has no room for that, exactly
  // what is needed.
  size_t cap = std::min(std::max({need, kLineOwnBytes, line_cap_ * 2}), max_partial_ + 1);
  cap = std::max(cap, need);
  const size_t before = charged(line_cap_);
  if (budget_ && !budget_->take(charged(cap) - before)) {
    cap = need;
    if (!budget_->take(charged(cap) - before)) return Room::kOverBudget;
  }
  try {
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (line_len_ > 0) std::memcpy(grown.get(), line_.get(), line_len_);
    line_ = std::move(grown);
  } catch (const std::bad_alloc&) {
    if (budget_) budget_->give(charged(cap) - before);
    return Room::kNoMemory;
  }
  line_cap_ = cap;
  return Room::kOk;
}

void PipeServer::release_line() {
  if (budget_) budget_->give(charged(line_cap_));
  line_.reset();
  line_cap_ = 0;
  line_len_ = 0;
}

void PipeServer::feed(const char* chunk, size_t n) {
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', n));
    const size_t piece = lf ? static_cast<size_t>(lf - chunk) : n;
    if (discarding_ || piece == 0) {
      // Skipping the rest of an over-long line up to its line feed, or nothing to add.
    } else if (line_len_ + piece > max_partial_) {
      log_file(log_, "PIPE request line longer than %zu bytes discarded", max_partial_);
      release_line();
      discarding_ = true;
    } else if (const Room room = reserve_line(line_len_ + piece + 1); room != Room::kOk) {
      if (room == Room::kOverBudget) {
        log_file(log_, "PIPE request line discarded: the partial lines of all clients would "
                       "hold more than %zu bytes", budget_->total());
      } else {
        log_file(log_, "PIPE request line discarded: no memory for %zu bytes",
                 line_len_ + piece + 1);
      }
      release_line();
      discarding_ = true;
    } else {
      std::memcpy(line_.get() + line_len_, chunk, piece);
      line_len_ += piece;
    }
    if (!lf) return;
    if (!discarding_ && line_len_ > 0 && handler_) {
      line_[line_len_] = '\0';
      // A request that throws is lost, not the server: later requests are still served.
      run_guarded(log_, "pipe request", [this] { handler_(line_.get(), context_); });
    }
    // A small buffer is kept for the next line; a long line's memory goes back at once.
    if (line_cap_ > kLineOwnBytes) {
      release_line();
    } else {
      line_len_ = 0;
    }
    discarding_ = false;
    chunk += piece + 1;
    n -= piece + 1;
  }
}

void PipeServer::flush() {
  if (!connected_.load(std::memory_order_acquire)) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!client_ok_) return;
    released_ = tail_;  // what was held may wake the writer from now on
    if (writing_) return;
    while (tail_ != head_) {
      const size_t at = static_cast<size_t>(head_ % kQueueBytes);
      const size_t n = std::min(static_cast<size_t>(tail_ - head_), kQueueBytes - at);
      const long w = transport_->try_write(ring_.get() + at, n);
      if (w < 0) {
        drop_client_locked();  // gone, as the server thread's read will find out too
        return;
      }
      if (w == 0) break;
      last_write_ = std::chrono::steady_clock::now();
      head_ += static_cast<uint64_t>(w);
      queued_lines_ -= count_line_feeds(ring_.get() + at, static_cast<size_t>(w));
      if (static_cast<size_t>(w) < n) break;
    }
    wake = tail_ != head_ && !writer_armed_;
  }
  if (wake) wake_writer_.notify_one();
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
  send_line(line, len);
}

void PipeServer::send_line(const char* line, size_t len, bool held) {
  if (!connected_.load(std::memory_order_acquire) || len == 0 || len > kMaxEventLine) return;
  size_t queued_at_drop = 0;
  {
    std::unique_lock<std::mutex> lk(lock_);
    if (!client_ok_) return;
    const char* rest = line;
    size_t left = len;
    const auto now = std::chrono::steady_clock::now();
    if (!held && !writing_ && tail_ == head_ && now - last_write_ >= batch_window_) {
      // Nothing waits before this line and the client has not been written to lately: hand
      // it over now if that needs no wait, which spares the writer a wake-up.
      const long n = transport_->try_write(line, len);
      if (n < 0) {
        drop_client_locked();  // gone, as the server thread's read will find out too
        return;
      }
      last_write_ = now;
      if (static_cast<size_t>(n) == len) return;
      rest += n;
      left -= static_cast<size_t>(n);
    }
    if (tail_ - head_ + left <= kQueueBytes) {
      const size_t at = static_cast<size_t>(tail_ % kQueueBytes);
      const size_t first = std::min(left, kQueueBytes - at);
      std::memcpy(ring_.get() + at, rest, first);
      std::memcpy(ring_.get(), rest + first, left - first);
      tail_ += left;
      if (!held) released_ = tail_;
      ++queued_lines_;
      // A writer that holds queued lines (waiting out the window or writing) looks at the
      // queue again before it sleeps, and a held line goes with its batch's flush: no
      // wake-up needed.
      const bool wake = !writer_armed_ && !held;
      lk.unlock();
      if (wake) wake_writer_.notify_one();
      return;
    }
    // The client cannot keep up; its stream ends after the last whole line.
    queued_at_drop = drop_client_locked();
  }
  log_file(log_, "PIPE client too slow, disconnected (%zu events queued)", queued_at_drop);
}

}  // namespace zarn
