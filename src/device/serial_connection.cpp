#include "device/serial_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "diag/log.h"
#include "diag/thread_guard.h"

namespace zarn {
namespace {

bool start_std_thread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool start_failed(const SerialConnection& c) {
  log_file(c.log(), "SERIAL start FAILED %s", c.port_name().c_str());
  return false;
}

SerialEnv with_defaults(SerialEnv env) {
  if (!env.open_port) env.open_port = platform::serial_port_opener(env.paths);
  if (env.clock == nullptr) env.clock = &platform::system_clock();
  if (!env.sleep) env.sleep = platform::sleep_ms;
  if (!env.start_thread) env.start_thread = start_std_thread;
  return env;
}

// Joining oneself would throw; a thread that ends its own connection (a handler misusing the
// API) is let go instead, and it touches nothing once it returns. true: no thread is left.
bool join_thread(std::thread& t) {
  if (!t.joinable()) return true;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

}  // namespace

SerialEnv resolve_serial_env(SerialEnv env) { return with_defaults(std::move(env)); }

SerialConnection::SerialConnection(SerialEnv env)
    : env_(with_defaults(std::move(env))), clock_(*env_.clock), decoder_(env_.log) {}

SerialConnection::~SerialConnection() {
  // Whatever the closing flag says, nothing may outlive the record.
  closing_.store(1, std::memory_order_release);
  serial_stop(*this);
  close_port();
}

void SerialConnection::set_frame_handler(FrameHandler handler) { handler_ = std::move(handler); }
void SerialConnection::set_batch_end(std::function<void()> batch_end) { batch_end_ = std::move(batch_end); }

void SerialConnection::set_loss_notice(LossNotice notice) { loss_notice_ = std::move(notice); }

bool SerialConnection::writer_running() const {
  std::lock_guard<std::mutex> g(queue_mu_);
  return writer_running_;
}

int SerialConnection::queued() const {
  std::lock_guard<std::mutex> g(queue_mu_);
  return count_;
}

void SerialConnection::close_port() {
  port_.store(nullptr, std::memory_order_release);
  port_owner_.reset();
}

bool SerialConnection::take_entry(uint8_t* out, int* len, int* sent) {
  if (count_ == 0) return false;
  const Entry& e = queue_[read_index_];
  std::memcpy(out, e.data, static_cast<size_t>(e.len));
  *len = e.len;
  *sent = e.sent;
  read_index_ = (read_index_ + 1) % kQueueEntries;
  --count_;
  return true;
}

void SerialConnection::push_entry(const uint8_t* bytes, size_t n, int sent) {
  if (count_ == kQueueEntries) {
    // The oldest goes; but a frame whose start is already on the line is finished first, so
    // then the one behind it goes.
    const int next = (read_index_ + 1) % kQueueEntries;
    if (queue_[read_index_].sent > 0) queue_[next] = queue_[read_index_];
    read_index_ = next;
    --count_;
  }
  Entry& e = queue_[write_index_];
  if (n > 0) std::memcpy(e.data, bytes, n);
  e.len = static_cast<int>(n);
  e.sent = sent;
  write_index_ = (write_index_ + 1) % kQueueEntries;
  ++count_;
}

void SerialConnection::writer_main() {
  platform::raise_thread_priority();
  uint8_t buf[kEntrySize];
  int len = 0;
  int sent = 0;
  const auto idle_wait = std::chrono::milliseconds(env_.timing.writer_idle_wait_ms);
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(queue_mu_);
      writer_busy_ = false;
      if (!writer_running_) break;
      // A direct write still going out comes before anything queued behind it; its sender
      // finishes it and wakes us.
      while ((count_ == 0 || write_in_flight_) && writer_running_) queue_cv_.wait_for(lk, idle_wait);
      if (!writer_running_ || !take_entry(buf, &len, &sent)) break;
      writer_busy_ = true;
    }
    platform::SerialPort* port = port_.load(std::memory_order_acquire);
    if (port != nullptr && len > 0) {
      const platform::SerialWriteResult r = port->write(buf, static_cast<size_t>(len));
      log_file(env_.log, "SERIAL WRITE %d bytes (written=%d)", len + sent,
               sent + static_cast<int>(r.written));
    }
  }
  // Drain what was queued before the stop, within a budget: senders may keep queuing and a
  // stalled port takes the whole write time-out per entry. A direct write in flight ends
  // first (its sender's wait is bounded by the write time-out).
  wait_direct_write();
  const uint32_t start = clock_.tick32();
  for (int drained = 0; drained < kQueueEntries; ++drained) {
    platform::SerialPort* port = port_.load(std::memory_order_acquire);
    if (port == nullptr || clock_.tick32() - start >= env_.timing.drain_budget_ms) break;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      if (!take_entry(buf, &len, &sent)) break;
    }
    if (len > 0) port->write(buf, static_cast<size_t>(len));
    log_file(env_.log, "SERIAL WRITE (drain) %d bytes", len + sent);
  }
}

void SerialConnection::wait_direct_write() {
  std::unique_lock<std::mutex> lk(queue_mu_);
  queue_cv_.wait(lk, [this] { return !write_in_flight_; });
}

void SerialConnection::report_receive_errors() {
  platform::SerialPort* port = port_.load(std::memory_order_acquire);
  platform::SerialErrorState st;
  if (port == nullptr || !port->query_errors(&st)) return;
  if (st.flags & platform::kSerialRxOverflow) {
    log_file(env_.log, "SERIAL RX OVERFLOW: input buffer overflow, %lu bytes queued",
             static_cast<unsigned long>(st.bytes_queued));
  }
  if (st.flags & platform::kSerialOverrun) log_file(env_.log, "SERIAL RX OVERRUN: hardware buffer overrun");
  if (st.flags & (platform::kSerialParity | platform::kSerialFraming)) {
    log_file(env_.log, "SERIAL RX ERROR: framing/parity error (0x%08lX)", static_cast<unsigned long>(st.flags));
  }
}

bool SerialConnection::port_answers(platform::SerialPort* port) {
  platform::SerialErrorState st;
  if (port->query_errors(&st)) return true;
  port->cancel_io();
  return false;
}

void SerialConnection::reader_main(int my_generation) {
  using platform::SerialReadStatus;
  platform::raise_thread_priority();
  uint8_t buf[kReadChunk];
  int data_reads = 0;
  ReadBatcher batcher(env_.timing.batch_us);
  platform::ShortPause pause;
  QuietWatch quiet(env_.timing.quiet_ms, env_.timing.quiet_poll_ms);
  bool unexpected = false;
  bool idle = false;
  for (;;) {
    platform::SerialPort* port = port_.load(std::memory_order_acquire);
    // A stop that comes after this look still ends the wait or read below: it halts the port.
    if (port == nullptr || reader_quit_.load(std::memory_order_acquire)) break;
    const uint32_t now = clock_.tick32();
    const uint32_t last_rx = last_rx_tick_.load(std::memory_order_relaxed);
    if (idle) {
      // After a read the port time-out ended empty, the reader waits for the next byte instead
      // of ending an empty read every 10 ms while the device is quiet; after a long silence it
      // looks at the port between waits.
      bool look = false;
      const uint32_t wait = quiet.before_wait(now, last_rx, &look);
      if (look && !port_answers(port)) {
        unexpected = true;
        break;
      }
      const SerialReadStatus s = port->wait_readable(stop_, wait);
      if (s == SerialReadStatus::kStopped) break;
      if (s == SerialReadStatus::kFailed) {
        unexpected = !reader_quit_.load(std::memory_order_acquire);
        break;
      }
      if (s == SerialReadStatus::kData) idle = false;
      continue;
    }
    const uint32_t wait = now - last_rx <= env_.timing.quiet_ms ? platform::kWaitForever : env_.timing.quiet_poll_ms;
    const platform::SerialReadResult r = port->read(buf, sizeof buf, stop_, wait);
    if (r.status == SerialReadStatus::kTimedOut) {
      // A long silence: make sure the port still exists, then wait on for the same read.
      if (clock_.tick32() - last_rx_tick_.load(std::memory_order_relaxed) > env_.timing.quiet_ms &&
          !port_answers(port)) {
        unexpected = true;
        break;
      }
      continue;
    }
    if (r.status == SerialReadStatus::kStopped) break;
    if (r.status == SerialReadStatus::kFailed) {
      unexpected = !reader_quit_.load(std::memory_order_acquire);
      break;
    }
    if (r.bytes == 0) {
      idle = true;
      continue;
    }
    last_rx_tick_.store(clock_.tick32(), std::memory_order_relaxed);
    if (++data_reads >= kErrorReportReads) {
      report_receive_errors();
      data_reads = 0;
    }
    decoder_.feed(buf, r.bytes, handler_);
    if (batch_end_) batch_end_();
    if (const uint32_t us = batcher.after_data(clock_.tick_us(), r.bytes == sizeof buf); us > 0) {
      if (env_.pause_us) {
        env_.pause_us(us);
      } else {
        pause.wait_us(us);
      }
    }
  }
  // A switch or restart bumped the generation, a close set the flag: neither is a loss.
  if (unexpected && loss_notice_ && my_generation == generation_.load(std::memory_order_acquire) &&
      closing_.load(std::memory_order_acquire) == 0) {
    loss_notice_(my_generation);
  }
}

bool serial_open(SerialConnection& c, const std::string& name, uint32_t baud) {
  if (c.is_open()) serial_close(c);
  const std::string wanted = name;  // `name` may be the connection's own stored name
  platform::SerialOpenError err;
  std::unique_ptr<platform::SerialPort> port =
      c.env_.open_port(wanted, baud, platform::kConnectionTimeouts, &err);
  if (!port) {
    if (err.stage == platform::SerialOpenStage::kOpen) {
      log_file(c.log(), "SERIAL open FAILED %s baud=%u gle=%lu", wanted.c_str(), baud,
               static_cast<unsigned long>(err.code));
    }
    return false;
  }
  c.baud_ = baud;
  c.decoder_.reset();
  if (c.port_name() != wanted) {
    auto published = std::make_shared<const std::string>(wanted);
    std::lock_guard<std::mutex> g(c.name_mu_);
    c.name_ = std::move(published);
  }
  c.port_owner_ = std::move(port);
  c.port_.store(c.port_owner_.get(), std::memory_order_release);
  // A connection that was opened can always be closed again, even if never started.
  c.closing_.store(0, std::memory_order_release);
  return true;
}

bool serial_start(SerialConnection& c, const platform::Event* stop) {
  if (!c.is_open() || c.reader_.joinable()) return false;
  c.stop_ = stop;
  c.decoder_.reset();
  const int gen = c.generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  c.last_rx_tick_.store(c.clock_.tick32(), std::memory_order_relaxed);
  c.closing_.store(0, std::memory_order_release);
  c.reader_quit_.store(false, std::memory_order_release);
  if (c.writer_.joinable()) return false;
  // Whatever stopped the threads before, the port works again for the new ones.
  c.port_.load(std::memory_order_acquire)->resume_io();
  {
    std::lock_guard<std::mutex> g(c.queue_mu_);
    c.write_index_ = 0;
    c.read_index_ = 0;
    c.count_ = 0;
    c.writer_busy_ = false;
    c.writer_running_ = true;
  }
  if (!c.env_.start_thread(c.writer_, [&c] {
        run_guarded(c.env_.log, "serial writer", [&c] { c.writer_main(); });
      })) {
    {
      std::lock_guard<std::mutex> g(c.queue_mu_);
      c.writer_running_ = false;
    }
    return start_failed(c);
  }
  if (!c.env_.start_thread(c.reader_, [&c, gen] {
        run_guarded(c.env_.log, "serial reader", [&c, gen] { c.reader_main(gen); });
      })) {
    {
      std::lock_guard<std::mutex> g(c.queue_mu_);
      c.writer_running_ = false;
    }
    c.queue_cv_.notify_all();
    join_thread(c.writer_);
    return start_failed(c);
  }
  return true;
}

bool serial_send_json(SerialConnection& c, const char* json) {
  if (!c.is_open() || json == nullptr) return false;
  const size_t n = std::strlen(json);
  if (n == 0 || n > kFrameTextMax) {
    log_file(c.log(), "SERIAL TX rejected: json too large (%d bytes)", static_cast<int>(n));
    return false;
  }
  uint8_t frame[kFrameMax];
  const size_t total = encode_frame(json, n, frame, sizeof frame);
  return serial_queue_bytes(c, frame, total);
}

bool serial_queue_bytes(SerialConnection& c, const uint8_t* bytes, size_t n) {
  if (n > SerialConnection::kEntrySize) return false;
  platform::SerialWriteResult direct;
  platform::SerialPort* port = nullptr;
  bool tried = false;
  bool wake = true;
  {
    std::lock_guard<std::mutex> g(c.queue_mu_);
    // Nothing queued and the writer idle: write here, at once, instead of waking the writer.
    // The lock keeps every other sender (and so the order) behind this write; write_now
    // never waits.
    port = c.port_.load(std::memory_order_acquire);
    if (n > 0 && c.count_ == 0 && c.writer_running_ && !c.writer_busy_ && !c.write_in_flight_ &&
        port != nullptr) {
      tried = true;
      direct = port->write_now(bytes, n);
      direct.written = std::min(direct.written, n);
    }
    if (tried && direct.in_flight) {
      c.write_in_flight_ = true;  // later frames queue behind it
      wake = false;
    } else if (tried && direct.written == n) {
      wake = false;
    } else {
      // The port takes no more now (or no direct write was possible): the writer sends the rest.
      c.push_entry(bytes + direct.written, n - direct.written, static_cast<int>(direct.written));
    }
  }
  if (tried && direct.in_flight) {
    // Windows cancels the I/O a thread began when that thread ends, and senders (the Net
    // receive thread, pipe threads) end on a stop or a port change: the write is finished
    // here, on the thread that began it, never left to outlive it. The port stays: a stop
    // waits for this before it closes the port.
    const platform::SerialWriteResult r = port->finish_write();
    {
      std::lock_guard<std::mutex> g(c.queue_mu_);
      c.write_in_flight_ = false;
    }
    c.queue_cv_.notify_all();
    log_file(c.log(), "SERIAL WRITE %d bytes (written=%d)", static_cast<int>(n),
             static_cast<int>(r.ok ? n : r.written));
    return true;
  }
  if (wake) {
    c.queue_cv_.notify_one();
  } else {
    log_file(c.log(), "SERIAL WRITE %d bytes (written=%d)", static_cast<int>(n), static_cast<int>(n));
  }
  return true;
}

void serial_stop(SerialConnection& c) {
  if (c.writer_.joinable()) {
    {
      std::lock_guard<std::mutex> g(c.queue_mu_);
      c.writer_running_ = false;
    }
    c.queue_cv_.notify_all();
    join_thread(c.writer_);
  }
  // A sender may still be finishing its direct write (also with no writer running).
  c.wait_direct_write();
  // A plain cancel ends only what is in progress: a reader between its look at reader_quit_
  // and its next wait would miss it and wait for the device's next byte. The halt holds until
  // the reader has ended; then the port is free for direct I/O (rate probes) again.
  c.reader_quit_.store(true, std::memory_order_release);
  platform::SerialPort* port = c.port_.load(std::memory_order_acquire);
  if (port != nullptr) port->halt_io();
  const bool ended = join_thread(c.reader_);
  if (port != nullptr && ended) port->resume_io();
}

void serial_close(SerialConnection& c) {
  if (c.closing_.exchange(1, std::memory_order_acq_rel) == 1) return;
  serial_stop(c);
  c.close_port();
  c.baud_ = 0;
}

}  // namespace zarn
