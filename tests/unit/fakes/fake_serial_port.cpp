/*
 * Simulates serial ports and the devices behind them for unit tests. FakeSerialBus keeps one
 * PortState per port name under a single mutex and condition variable. Each FakeSerialPort handle
 * returned by open_port reads from and writes into that shared state. Bytes the code writes are
 * scanned by device_receive for frames, and the scripted device answers by queueing receive chunks
 * that become readable at a tick of the shared FakeClock. Time moves only through that clock (read
 * time-outs, sleeps, stalled waits), while test-side setters script faults and the wait_* helpers
 * poll the state with a real time bound.
 */
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace zarn::fakes {

using platform::SerialReadResult;
using platform::SerialReadStatus;
using platform::SerialWriteResult;

// Frame layout is "<START>", a two-byte big-endian total length, the payload, then "<END>", so
// total is payload plus 14. For example, the 11-byte payload {"cmd":132} gives total 25, sent as
// 0x00 0x19.
std::vector<uint8_t> wire_frame(const std::string& payload) {
  const size_t total = payload.size() + 14;
  std::vector<uint8_t> out = {'<', 'S', 'T', 'A', 'R', 'T', '>'};
  out.push_back(static_cast<uint8_t>((total >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(total & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  for (char ch : std::string("<END>")) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// One open handle on a named port; every field and every access to the bus state happens under the
// bus lock.
class FakeSerialPort final : public platform::SerialPort {
 public:
  FakeSerialPort(FakeSerialBus& bus, std::string name, uint32_t baud,
                 const platform::SerialTimeouts& t)
      : bus_(bus), name_(std::move(name)), baud_(baud), to_(t) {}

  // Clearing open lets a later open_port of the same name succeed instead of being refused as
  // held; the notify wakes tests waiting on ports_closed.
  ~FakeSerialPort() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    FakeSerialBus::PortState& ps = state();
    ps.open = nullptr;
    ps.rx.clear();  // a closed handle keeps no input
    ps.in_idle = false;
    ++bus_.ports_closed_;
    bus_.cv_.notify_all();
  }

  // Kept on the handle for read's time-out arithmetic and on the port state so current_timeouts
  // can report it.
  bool set_timeouts(const platform::SerialTimeouts& t) override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    to_ = t;
    state().timeouts = t;
    return true;
  }

  // Counted and cleared even after unplug; only the result reports the loss.
  bool purge() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    ++bus_.purges_;
    state().rx.clear();
    return !state().gone;
  }

  // Same as purge but counted in rx_purges_, so tests can tell which one was used.
  bool purge_rx() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    ++bus_.rx_purges_;
    state().rx.clear();
    return !state().gone;
  }

  // Checks run in a fixed order on each pass: loss, then cancel or halt, then ready data, then the
  // stop event, then stuck reads, and finally the port's own time-out. A loss therefore wins over
  // pending bytes.
  SerialReadResult read(uint8_t* buf, size_t cap, const platform::Event* stop,
                        uint32_t wait_ms) override {
    std::unique_lock<std::mutex> lk(bus_.mu_);
    bus_.read_waits_.push_back(wait_ms);
    FakeSerialBus::PortState& ps = state();
    cap = std::min(cap, platform::kSerialReadMax);
    in_read_ = true;
    // Cleared at entry, so only a cancel_io that arrives while this read runs ends it.
    read_cancel_ = false;
    bool waited = false;
    SerialReadResult result;
    for (;;) {
      if (ps.gone) {
        result = {SerialReadStatus::kFailed, 0, kFakeLost};
        break;
      }
      if (read_cancel_ || halted_) {
        result = {SerialReadStatus::kFailed, 0, kFakeCancelled};
        break;
      }
      // Bytes sent at another rate arrive as noise the frame layer never sees.
      while (!ps.rx.empty() && ps.rx.front().rate != 0 && ps.rx.front().rate != baud_) ps.rx.pop_front();
      // A device reply with a reply delay stays invisible until the fake clock reaches its ready
      // tick. Chunks from push_rx have ready_at 0 and rate 0, so they are readable at once at any
      // rate.
      if (!ps.rx.empty() && ps.rx.front().ready_at <= bus_.clock_.tick64()) {
        auto& front = ps.rx.front().bytes;
        const size_t n = std::min(cap, front.size());
        std::memcpy(buf, front.data(), n);
        // A short buffer takes only the head of the chunk; the rest stays queued for the next
        // read.
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) ps.rx.pop_front();
        ps.in_idle = false;
        result = {SerialReadStatus::kData, n, 0};
        break;
      }
      if (stop != nullptr && stop->is_set()) {
        result = {SerialReadStatus::kStopped, 0, 0};
        break;
      }
      // Stuck reads burn the caller's whole wait and time out, ignoring the port time-outs; an
      // endless wait is exempt and falls through to the normal path.
      if (bus_.stuck_reads_ && wait_ms != platform::kWaitForever) {
        bus_.clock_.advance(wait_ms);
        result = {SerialReadStatus::kTimedOut, 0, 0};
        break;
      }
      // Idle is reported only when nothing is queued, so a reply still waiting for its ready tick
      // keeps wait_reader_idle waiting.
      ps.in_idle = ps.rx.empty();
      bus_.cv_.notify_all();
      // At most one real wait per call lets other threads push bytes; after it, the time-out is
      // simulated on the fake clock.
      if (!waited && bus_.idle_real_wait_ms_ > 0) {
        waited = true;
        bus_.cv_.wait_for(lk, std::chrono::milliseconds(bus_.idle_real_wait_ms_));
        continue;
      }
      // The port's own time-out ends the read.
      // Interval and multiplier "no wait" with a constant: wait for a first byte up to it.
      const bool first_bytes = to_.read_interval_ms == platform::kSerialNoWait &&
                               to_.read_total_multiplier_ms == platform::kSerialNoWait;
      // Otherwise the bound grows with the request: a constant of 10, a multiplier of 2 and a cap
      // of 64 give 10 + 2 * 64 = 138 ms.
      uint32_t total = first_bytes ? to_.read_total_constant_ms
                                   : to_.read_total_constant_ms + to_.read_total_multiplier_ms * static_cast<uint32_t>(cap);
      // A zero bound becomes 1 ms so the clock always moves and a polling caller makes progress.
      if (total == 0) total = 1;
      // If the caller's wait is shorter, the read times out after that wait. Otherwise the port
      // time-out ends it first, and that is reported as kData with zero bytes.
      if (wait_ms < total) {
        bus_.clock_.advance(wait_ms);
        result = {SerialReadStatus::kTimedOut, 0, 0};
      } else {
        bus_.clock_.advance(total);
        result = {SerialReadStatus::kData, 0, 0};
      }
      break;
    }
    // Cleared before the lock drops, so a cancel_io after this point marks nothing.
    in_read_ = false;
    return result;
  }

  // With idle waits off it reports readable at once and records nothing. A loss counts as readable
  // so that the following read reports it.
  SerialReadStatus wait_readable(const platform::Event* stop, uint32_t wait_ms) override {
    std::unique_lock<std::mutex> lk(bus_.mu_);
    if (!bus_.idle_waits_on_) return SerialReadStatus::kData;
    bus_.idle_waits_.push_back(wait_ms);
    FakeSerialBus::PortState& ps = state();
    in_read_ = true;
    read_cancel_ = false;
    SerialReadStatus result = SerialReadStatus::kTimedOut;
    for (;;) {
      // Bytes, or a loss the read reports.
      if (ps.gone || (!ps.rx.empty() && ps.rx.front().ready_at <= bus_.clock_.tick64())) {
        result = SerialReadStatus::kData;
        break;
      }
      if (read_cancel_ || halted_) {
        result = SerialReadStatus::kFailed;
        break;
      }
      if (stop != nullptr && stop->is_set()) {
        result = SerialReadStatus::kStopped;
        break;
      }
      ps.in_idle = ps.rx.empty();
      bus_.cv_.notify_all();
      // A finite wait is charged whole to the fake clock and ends as kTimedOut; an endless one
      // polls real time.
      if (wait_ms != platform::kWaitForever) {
        bus_.clock_.advance(wait_ms);
        break;
      }
      // The stop event notifies nobody here: look again every millisecond.
      bus_.cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
    in_read_ = false;
    return result;
  }

  // Fails at once after unplug or halt. A held write blocks until it is released, cancelled,
  // halted or unplugged, and raises write_blocked_ meanwhile for wait_write_blocked.
  SerialWriteResult write(const uint8_t* data, size_t len) override {
    std::unique_lock<std::mutex> lk(bus_.mu_);
    FakeSerialBus::PortState& ps = state();
    if (ps.gone) return {false, 0, kFakeLost};
    if (halted_) return {false, 0, kFakeCancelled};
    if (bus_.hold_writes_) {
      in_write_ = true;
      write_cancel_ = false;
      bus_.write_blocked_ = true;
      bus_.cv_.notify_all();
      bus_.cv_.wait(lk, [&] { return !bus_.hold_writes_ || write_cancel_ || halted_ || ps.gone; });
      bus_.write_blocked_ = false;
      in_write_ = false;
      if (write_cancel_ || halted_ || ps.gone) return {false, 0, ps.gone ? kFakeLost : kFakeCancelled};
    }
    // write_limit truncates the write: only the first n bytes are recorded and seen by the device.
    const size_t n = std::min(len, ps.write_limit);
    ps.writes.push_back({std::vector<uint8_t>(data, data + n), baud_});
    bus_.device_receive(ps, data, n, baud_);
    bus_.cv_.notify_all();
    // A short write reports failure with the count taken and code 1460.
    if (n != len) return {false, n, 1460};
    return {true, n, 0};
  }

  void cancel_io() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    // Counted even when nothing is in progress.
    ++bus_.cancels_;
    // Like CancelIoEx: only what is in progress now.
    if (in_read_) read_cancel_ = true;
    if (in_write_) write_cancel_ = true;
    bus_.cv_.notify_all();
  }

  // Counted with the cancels: a cancel that also holds for what begins later.
  void halt_io() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    ++bus_.cancels_;
    // Stays set until resume_io, so every later read, readable wait and write fails as cancelled.
    halted_ = true;
    bus_.cv_.notify_all();
  }

  void resume_io() override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    halted_ = false;
  }

  bool query_errors(platform::SerialErrorState* out) override {
    std::lock_guard<std::mutex> g(bus_.mu_);
    // Every call is counted, failing ones included. With a limit of 2, calls 1 and 2 succeed and
    // call 3 onward fail; a negative limit never fails.
    ++bus_.error_queries_;
    if (state().gone) return false;
    if (bus_.error_query_limit_ >= 0 && bus_.error_queries_ > bus_.error_query_limit_) return false;
    // A null out is allowed and only reports success.
    if (out != nullptr) *out = bus_.error_state_;
    return true;
  }

 private:
  // Caller must hold the bus lock; at() throws for a name never added.
  FakeSerialBus::PortState& state() { return bus_.ports_.at(name_); }

  FakeSerialBus& bus_;
  const std::string name_;
  const uint32_t baud_;
  platform::SerialTimeouts to_;  // guarded by the bus lock
  bool in_read_ = false;         // guarded by the bus lock, as are the flags below
  bool read_cancel_ = false;
  bool in_write_ = false;
  bool write_cancel_ = false;
  bool halted_ = false;
};

// The bus keeps a reference, so the clock must outlive it.
FakeSerialBus::FakeSerialBus(FakeClock& clock, DiagLog* log) : clock_(clock), log_(log) {}

FakeSerialBus::~FakeSerialBus() = default;

// operator[] creates the port on first use; a repeated call keeps its state and only resets
// has_device. The returned script is configured by the test.
DeviceScript& FakeSerialBus::add_port(const std::string& name, bool with_device) {
  std::lock_guard<std::mutex> g(mu_);
  PortState& ps = ports_[name];
  ps.has_device = with_device;
  return ps.device;
}

// The opener captures this, so the bus must outlive every connection using it.
platform::SerialPortOpener FakeSerialBus::opener() {
  return [this](const std::string& name, uint32_t baud, const platform::SerialTimeouts& t,
                platform::SerialOpenError* err) { return open_port(name, baud, t, err); };
}

// Sleeps and pauses advance the fake clock instead of taking real time.
SerialEnv FakeSerialBus::env() {
  SerialEnv e;
  e.open_port = opener();
  e.clock = &clock_;
  e.sleep = [this](uint32_t ms) { clock_.advance(ms); };
  e.pause_us = [this](uint32_t us) { clock_.advance_us(us); };
  e.log = log_;
  e.start_thread = [this](std::thread& thread, std::function<void()> body) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Counter semantics: -1 means unlimited and a positive n means n more successes. At 0 one
      // start fails and the counter drops to -1. For example, fail_thread_start_after(1) lets the
      // first start succeed, fails the second, and lets all later ones succeed.
      if (thread_starts_before_failure_ == 0) {
        thread_starts_before_failure_ = -1;
        return false;
      }
      if (thread_starts_before_failure_ > 0) --thread_starts_before_failure_;
    }
    thread = std::thread(std::move(body));
    return true;
  };
  return e;
}

std::unique_ptr<platform::SerialPort> FakeSerialBus::open_port(const std::string& name,
                                                               uint32_t baud,
                                                               const platform::SerialTimeouts& t,
                                                               platform::SerialOpenError* err) {
  std::lock_guard<std::mutex> g(mu_);
  // Each attempt is logged as failed first and marked ok only once the handle exists.
  opens_.push_back({name, baud, false, t});
  auto refuse = [&](platform::SerialOpenStage stage, uint32_t code) {
    if (err != nullptr) *err = {stage, code};
    return nullptr;
  };
  auto it = ports_.find(name);
  // Refusals are checked in order: unknown or unplugged, scripted failures, held or already open,
  // then configure failure. Scripted failures report the same code as a missing port.
  if (it == ports_.end() || it->second.gone) return refuse(platform::SerialOpenStage::kOpen, kFakeMissing);
  PortState& ps = it->second;
  if (ps.fail_opens > 0) {
    --ps.fail_opens;
    return refuse(platform::SerialOpenStage::kOpen, kFakeMissing);
  }
  if (ps.held || ps.open != nullptr) return refuse(platform::SerialOpenStage::kOpen, kFakeHeld);
  if (ps.fail_configure) return refuse(platform::SerialOpenStage::kConfigure, kFakeBadRate);
  auto port = std::make_unique<FakeSerialPort>(*this, name, baud, t);
  ps.open = port.get();
  ps.timeouts = t;
  opens_.back().ok = true;
  return port;
}

// Frames must lie whole inside one write, since nothing is buffered across writes. A failed start,
// length or end check skips a single byte and rescans, so garbage before a frame is tolerated.
void FakeSerialBus::device_receive(PortState& ps, const uint8_t* data, size_t len, uint32_t port_rate) {
  if (!ps.has_device || port_rate != ps.device.rate) return;  // noise at the wrong rate
  size_t i = 0;
  while (i + 9 <= len) {
    if (std::memcmp(data + i, "<START>", 7) != 0) {
      ++i;
      continue;
    }
    const size_t total = static_cast<size_t>(data[i + 7]) * 256 + data[i + 8];
    if (total < 14 || i + total > len || std::memcmp(data + i + total - 5, "<END>", 5) != 0) {
      ++i;
      continue;
    }
    // In update mode, frames whose first payload byte is 0x80 to 0x83 go to the update handler
    // instead of the command log.
    if (ps.device.update_mode && total >= 16 && data[i + 9] >= 0x80 && data[i + 9] <= 0x83) {
      device_update_frame(ps, data + i, total);
      i += total;
      continue;
    }
    const std::string payload(reinterpret_cast<const char*>(data + i + 9), total - 14);
    ps.heard.push_back({payload, port_rate});
    i += total;
    static const std::string kSwitch = "{\"cmd\":133,\"baud\":";
    if (payload == "{\"cmd\":132}") {
      // The probe stays unanswered while the device sits at the rate scripted as
      // probe_reply_lost_at.
      if (ps.device.answer_probe && ps.device.rate != ps.device.probe_reply_lost_at) {
        device_reply(ps, ps.device.probe_reply);
      }
    } else if (payload.compare(0, kSwitch.size(), kSwitch) == 0 && ps.device.follow_switch) {
      // The reply is queued before the rate changes, so it is tagged with the old rate and a
      // reader already at the new rate drops it as noise.
      device_reply(ps, "{\"code\":200}");
      ps.device.rate = static_cast<uint32_t>(std::strtoul(payload.c_str() + kSwitch.size(), nullptr, 10));
    }
  }
}

// Both halves of a split reply share one ready tick; a split of 0 or past the end sends one chunk.
void FakeSerialBus::device_reply(PortState& ps, const std::string& payload) {
  const std::vector<uint8_t> bytes = wire_frame(payload);
  const uint64_t ready = clock_.tick64() + ps.device.reply_delay_ms;
  const size_t split = ps.device.split_reply_at;
  if (split > 0 && split < bytes.size()) {
    ps.rx.push_back({std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split)), ready, ps.device.rate});
    ps.rx.push_back({std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end()), ready, ps.device.rate});
  } else {
    ps.rx.push_back({bytes, ready, ps.device.rate});
  }
  cv_.notify_all();
}

void FakeSerialBus::device_send(PortState& ps, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  ps.rx.push_back({bytes, clock_.tick64() + ps.device.reply_delay_ms, ps.device.rate});
  cv_.notify_all();
}

// n counts every update frame from 1, lost ones included, so scripted losses and statuses are
// keyed by the frame's position in the whole session.
void FakeSerialBus::device_update_frame(PortState& ps, const uint8_t* frame, size_t total) {
  DeviceScript& dev = ps.device;
  const int n = ++ps.update_frames;
  const uint8_t op = frame[9];
  if (auto lost = dev.update_lost.find(n); lost != dev.update_lost.end()) {
    // A lost frame gets the scripted bytes instead (none if empty) and is left out of
    // update_opcodes.
    device_send(ps, lost->second);
    return;
  }
  ps.update_opcodes.push_back(op);
  if (dev.on_update_frame) dev.on_update_frame(op, n);
  // Layout: header 2 bytes (6 for erase and verify), data, 16-bit sum low byte first.
  const size_t header = op == 0x81 || op == 0x82 ? 6 : 2;
  const size_t len = frame[10];
  uint8_t status = 0;
  // Total is 14 framing bytes, plus header and data, plus 2 sum bytes. For example, a 4-byte write
  // (opcode 0x80) must have total 2 + 4 + 16 = 22.
  if (total != header + len + 16) {
    status = 0x7E;  // length fields disagree
  } else {
    uint32_t sum = 0;
    // The sum runs from the opcode byte through the data.
    for (size_t k = 9; k < 9 + header + len; ++k) sum += frame[k];
    const uint32_t sent = frame[9 + header + len] | frame[10 + header + len] << 8;
    if ((sum & 0xFFFF) != sent) status = 0x7F;
  }
  const uint8_t* data = frame + 9 + header;
  if (status == 0) {
    switch (op) {
      case 0x81:
        ps.flash.clear();
        ps.verify_pos = 0;
        break;
      case 0x80:
        for (size_t k = 0; k < len; ++k) {
          const uint8_t v = data[k];
          // The byte landing at flash_fault_at is stored inverted, so a later verify of it
          // mismatches.
          ps.flash.push_back(ps.flash.size() == dev.flash_fault_at ? static_cast<uint8_t>(~v) : v);
        }
        break;
      case 0x82:
        if (ps.verify_pos + len > ps.flash.size() ||
            std::memcmp(ps.flash.data() + ps.verify_pos, data, len) != 0) {
          status = dev.mismatch_status;
        }
        // Moves on even after a mismatch, so later verify chunks compare at their own offsets.
        ps.verify_pos += len;
        break;
      default:
        return;  // end: the device restarts without a word
    }
  }
  // A forced status replaces any computed one, checksum and length errors included, but never
  // applies to the end opcode.
  if (auto forced = dev.update_status.find(n); forced != dev.update_status.end()) status = forced->second;
  // The reply's total of 0x0010 covers 7 + 2 length bytes + opcode + status + 5.
  std::vector<uint8_t> reply = {'<', 'S', 'T', 'A', 'R', 'T', '>', 0x00, 0x10, op, status};
  for (char ch : std::string("<END>")) reply.push_back(static_cast<uint8_t>(ch));
  device_send(ps, reply);
}

void FakeSerialBus::hold(const std::string& name, bool held) {
  std::lock_guard<std::mutex> g(mu_);
  ports_.at(name).held = held;
}

void FakeSerialBus::fail_configure(const std::string& name, bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  ports_.at(name).fail_configure = fail;
}

void FakeSerialBus::fail_next_opens(const std::string& name, int count) {
  std::lock_guard<std::mutex> g(mu_);
  ports_.at(name).fail_opens = count;
}

void FakeSerialBus::unplug(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  ports_.at(name).gone = true;
  // Wakes reads, readable waits and held writes so they report the loss.
  cv_.notify_all();
}

void FakeSerialBus::set_write_limit(const std::string& name, size_t limit) {
  std::lock_guard<std::mutex> g(mu_);
  ports_.at(name).write_limit = limit;
}

void FakeSerialBus::hold_writes(bool hold) {
  std::lock_guard<std::mutex> g(mu_);
  hold_writes_ = hold;
  // Releasing the hold wakes any blocked write.
  cv_.notify_all();
}

void FakeSerialBus::set_idle_real_wait_ms(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  idle_real_wait_ms_ = ms;
}

void FakeSerialBus::set_stuck_reads(bool stuck) {
  std::lock_guard<std::mutex> g(mu_);
  stuck_reads_ = stuck;
}

void FakeSerialBus::set_idle_waits(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  // When off, wait_readable returns kData at once.
  idle_waits_on_ = on;
}

void FakeSerialBus::set_error_state(const platform::SerialErrorState& st) {
  std::lock_guard<std::mutex> g(mu_);
  error_state_ = st;
}

void FakeSerialBus::fail_error_queries_after(int successes) {
  std::lock_guard<std::mutex> g(mu_);
  error_query_limit_ = successes;
}

void FakeSerialBus::fail_thread_start_after(int successes) {
  std::lock_guard<std::mutex> g(mu_);
  thread_starts_before_failure_ = successes;
}

// The chunk is readable immediately at any rate. Clearing in_idle makes wait_reader_idle wait
// until the reader has consumed it and gone idle again.
void FakeSerialBus::push_rx(const std::string& name, const std::vector<uint8_t>& chunk) {
  std::lock_guard<std::mutex> g(mu_);
  PortState& ps = ports_.at(name);
  ps.rx.push_back({chunk, 0, 0});
  ps.in_idle = false;
  cv_.notify_all();
}

std::vector<OpenAttempt> FakeSerialBus::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

std::vector<HeardFrame> FakeSerialBus::heard(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).heard;
}

std::vector<PortWrite> FakeSerialBus::writes(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).writes;
}

uint32_t FakeSerialBus::device_rate(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).device.rate;
}

int FakeSerialBus::ports_closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_closed_;
}

int FakeSerialBus::purges() const {
  std::lock_guard<std::mutex> g(mu_);
  return purges_;
}

int FakeSerialBus::rx_purges() const {
  std::lock_guard<std::mutex> g(mu_);
  return rx_purges_;
}

std::vector<uint8_t> FakeSerialBus::flash(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).flash;
}

std::vector<uint8_t> FakeSerialBus::update_opcodes(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).update_opcodes;
}

int FakeSerialBus::cancels() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancels_;
}

int FakeSerialBus::error_queries() const {
  std::lock_guard<std::mutex> g(mu_);
  return error_queries_;
}

std::vector<uint32_t> FakeSerialBus::read_waits() const {
  std::lock_guard<std::mutex> g(mu_);
  return read_waits_;
}

std::vector<uint32_t> FakeSerialBus::idle_waits() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_waits_;
}

platform::SerialTimeouts FakeSerialBus::current_timeouts(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_.at(name).timeouts;
}

// cond runs with the bus lock held, so it must not take that lock. The bound is real time, not the
// fake clock.
bool FakeSerialBus::wait_for(const std::function<bool()>& cond, uint32_t bound_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // Conditions may also depend on state outside the bus, which notifies nobody: look again
  // every millisecond.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}

bool FakeSerialBus::wait_writes(const std::string& name, size_t n) {
  return wait_for([this, &name, n] { return ports_.at(name).writes.size() >= n; });
}

bool FakeSerialBus::wait_write_blocked() {
  return wait_for([this] { return write_blocked_; });
}

bool FakeSerialBus::wait_reader_idle(const std::string& name) {
  return wait_for([this, &name] {
    const PortState& ps = ports_.at(name);
    return ps.rx.empty() && ps.in_idle;
  });
}

// EXPECT failures are recorded, but the connection is returned even if open or start failed.
std::shared_ptr<SerialConnection> FakeSerialBus::add_started_port(const std::string& name,
                                                                 const platform::Event* stop) {
  add_port(name, /*with_device=*/false);
  auto c = std::make_shared<SerialConnection>(env());
  EXPECT_TRUE(serial_open(*c, name, 115200));
  EXPECT_TRUE(serial_start(*c, stop));
  return c;
}

// Returns the port's writes since the previous take. With an open connection, a marker is queued
// through it and awaited, so everything queued earlier has been written before the cut.
std::vector<PortWrite> FakeSerialBus::take_wire(const std::string& name, SerialConnection* conn) {
  static const std::vector<uint8_t> kMarker = {0, '#', 'e', 'n', 'd', 0};
  size_t from = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    from = ports_.at(name).taken;
  }
  size_t end = SIZE_MAX;  // SIZE_MAX: everything written so far
  if (conn != nullptr && conn->is_open()) {
    if (!serial_queue_bytes(*conn, kMarker.data(), kMarker.size())) {
      ADD_FAILURE() << "marker not queued on " << name;
      return {};
    }
    const bool written = wait_for([&] {
      const std::vector<PortWrite>& w = ports_.at(name).writes;
      for (size_t i = from; i < w.size(); ++i) {
        // The marker is matched only as one whole write.
        if (w[i].bytes == kMarker) {
          end = i;
          return true;
        }
      }
      return false;
    });
    if (!written) {
      ADD_FAILURE() << "marker not written on " << name;
      return {};
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  PortState& ps = ports_.at(name);
  const size_t stop = end == SIZE_MAX ? ps.writes.size() : end;
  std::vector<PortWrite> out(ps.writes.begin() + static_cast<std::ptrdiff_t>(from),
                             ps.writes.begin() + static_cast<std::ptrdiff_t>(stop));
  // The marker itself is skipped, so the next take starts after it.
  ps.taken = end == SIZE_MAX ? stop : end + 1;
  return out;
}

}  // namespace zarn::fakes
