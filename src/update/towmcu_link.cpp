// The two-MCU update link: a reader thread drains the port into a receive buffer, frames are
// cut out of it, and exchanges report the receive statistics of their latest failed attempt.
#include "update/towmcu_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "update/towmcu_ports.h"
#include "diag/thread_guard.h"

namespace zarn {
namespace {

constexpr uint8_t kStartMark[7] = {'<', 'S', 'T', 'A', 'R', 'T', '>'};
constexpr uint8_t kEndMark[5] = {'<', 'E', 'N', 'D', '>'};

// Sent by towmcu_read_version; the reply is cut out with towmcu_extract_frame.
constexpr uint8_t kProbeFrame[] = {'<', 'S', 'T', 'A', 'R', 'T', '>', 0x00, 0x19, '{', '"',
                                   'c', 'm', 'd', '"', ':', '1', '3', '2', '}', '<', 'E',
                                   'N', 'D', '>'};
constexpr uint8_t kEnterDownloadFrame[] = {'<', 'S', 'T', 'A', 'R', 'T', '>', 0x00,
                                           0x18, '{', '"', 'c', 'm', 'd', '"', ':',
                                           '5', '0', '}', '<', 'E', 'N', 'D', '>'};
static_assert(sizeof kProbeFrame == 25 && sizeof kEnterDownloadFrame == 24);

// A clock supplied in env is used when present, otherwise the system clock.
platform::Clock& clock_of(const UpdateEnv& env) {
  return env.clock != nullptr ? *env.clock : platform::system_clock();
}

// Zero means no pause. env.sleep, when set, may end early on shutdown; the plain sleep never does.
void pause_ms(const UpdateEnv& env, uint32_t ms) {
  if (ms == 0) return;
  if (env.sleep) {
    env.sleep(ms);
  } else {
    platform::sleep_ms(ms);
  }
}

// A short write counts as failure, so callers see either the whole frame sent or false.
bool write_all(platform::SerialPort& port, const uint8_t* bytes, size_t len) {
  const platform::SerialWriteResult w = port.write(bytes, len);
  return w.ok && w.written == len;
}

}  // namespace

// A frame is a start marker, two bytes that may be a big-endian length, the payload and an end
// marker. Bytes before the first start marker are dropped; on success the frame and everything
// before it leave the buffer. With fewer than 13 bytes, nothing is examined or dropped.
bool towmcu_extract_frame(std::vector<uint8_t>& buf, std::vector<uint8_t>* payload) {
  if (buf.size() < 13) return false;
  size_t i = 0;
  bool start_found = false;
  for (; i + sizeof kStartMark <= buf.size(); ++i) {
    if (std::memcmp(buf.data() + i, kStartMark, sizeof kStartMark) == 0) {
      start_found = true;
      break;
    }
  }
  if (!start_found) {
    // A start marker may be arriving: its first six bytes can be the buffer's tail.
    buf.erase(buf.begin(), buf.end() - 6);
    return false;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i));

  // The end marker is searched for from just after the start marker.
  size_t j = 7;
  bool end_found = false;
  if (buf.size() >= 12) {
    for (; j + sizeof kEndMark <= buf.size(); ++j) {
      if (std::memcmp(buf.data() + j, kEndMark, sizeof kEndMark) == 0) {
        end_found = true;
        break;
      }
    }
  }
  if (!end_found) {
    // An unfinished frame stays buffered for the next call, unless the buffer has grown past
    // kTowmcuBufferDropAt with no end marker, in which case everything is dropped.
    if (buf.size() > kTowmcuBufferDropAt) buf.clear();
    return false;
  }

  // The two bytes after the start marker count as a length only when they equal the whole frame's
  // size, through the end marker. Example: an end marker at index 20 gives 20 + 5 = 25, so a
  // length field of 25 makes the payload start at 9. With any other value, those two bytes stay in
  // the payload.
  size_t from = 7;
  if (j - 7 >= 2) {
    const size_t length = (static_cast<size_t>(buf[7]) << 8) | buf[8];
    if (length == j + 5) from = 9;
  }
  if (payload != nullptr) payload->assign(buf.begin() + static_cast<std::ptrdiff_t>(from),
                                          buf.begin() + static_cast<std::ptrdiff_t>(j));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(j + 5));
  return true;
}

TowmcuLink::TowmcuLink(const UpdateEnv& env, platform::SerialPort& port)
    : env_(env), port_(port) {}

TowmcuLink::~TowmcuLink() { stop(); }

// A running reader makes this a no-op returning true. Otherwise stale bytes are cleared, so the
// new reader's buffer starts empty.
bool TowmcuLink::start() {
  if (reader_.joinable()) return true;
  {
    std::lock_guard<std::mutex> g(mu_);
    rx_buffer_.clear();
    data_ = false;
  }
  running_.store(1, std::memory_order_release);
  try {
    reader_ = std::thread(
        [this] { run_guarded(env_.log, "towmcu link reader", [this] { reader_main(); }); });
  } catch (const std::system_error&) {
    running_.store(0, std::memory_order_release);
    return false;
  }
  return true;
}

// The reader is joined before the buffer is freed, so it cannot append to released memory.
// Swapping with an empty vector also gives back the capacity that clear would keep.
void TowmcuLink::stop() {
  running_.store(0, std::memory_order_release);
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint8_t>().swap(rx_buffer_);
}

void TowmcuLink::reader_main() {
  platform::Clock& clock = clock_of(env_);
  uint8_t buf[kTowmcuReadChunk];
  while (running_.load(std::memory_order_acquire) == 1) {
    // The port answers reads at once (kTowmcuLinkTimeouts), so this never blocks.
    const platform::SerialReadResult r = port_.read(buf, sizeof buf, nullptr, 0);
    if (r.status == platform::SerialReadStatus::kData && r.bytes > 0) {
      {
        std::lock_guard<std::mutex> g(mu_);
        rx_buffer_.insert(rx_buffer_.end(), buf, buf + r.bytes);
        rx_total_ += r.bytes;
        // last_rx_tick_ feeds since_last_rx_ms in exchange's failure statistics.
        last_rx_tick_ = clock.tick32();
        data_ = true;
      }
      data_cv_.notify_all();
    } else {
      // Sleeps only after a read brought nothing, so a busy port is drained without pauses.
      std::this_thread::sleep_for(std::chrono::milliseconds(env_.timing.reader_idle_ms));
    }
  }
}

bool TowmcuLink::take_frame(std::vector<uint8_t>* payload) {
  std::lock_guard<std::mutex> g(mu_);
  return towmcu_extract_frame(rx_buffer_, payload);
}

std::vector<uint8_t> TowmcuLink::wait_frame(uint32_t timeout_ms) {
  platform::Clock& clock = clock_of(env_);
  const uint32_t t0 = clock.tick32();
  std::vector<uint8_t> payload;
  // The unsigned tick difference stays correct across a wrap of the 32-bit counter. A frame
  // already buffered is taken before any wait. Each wait lasts at most link_wait_slice_ms, so the
  // stop event and the time-out are checked at that interval even when no data arrives.
  while (clock.tick32() - t0 < timeout_ms) {
    if (take_frame(&payload)) return payload;
    if (env_.stop != nullptr && env_.stop->is_set()) break;  // shutdown
    std::unique_lock<std::mutex> lk(mu_);
    data_cv_.wait_for(lk, std::chrono::milliseconds(env_.timing.link_wait_slice_ms),
                      [this] { return data_; });
    // Reset under the lock, so the next wait sleeps until the reader reports new bytes.
    data_ = false;
  }
  return {};
}

TowmcuExchangeResult TowmcuLink::exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms) {
  platform::Clock& clock = clock_of(env_);
  TowmcuExchangeResult r;
  // Each attempt starts on an empty buffer, so a late reply to the previous attempt is not taken
  // for this one. A reply counts only with at least two payload bytes, and its second byte is the
  // status. The first attempt is always made; later ones stop on shutdown.
  for (int attempt = 1; attempt <= kUpdateAttempts; ++attempt) {
    if (attempt > 1 && env_.stop != nullptr && env_.stop->is_set()) break;  // shutdown
    {
      std::lock_guard<std::mutex> g(mu_);
      rx_buffer_.clear();
      data_ = false;
    }
    const uint32_t t0 = clock.tick32();
    const bool written = write_all(port_, frame, len);
    if (written) {
      const std::vector<uint8_t> payload = wait_frame(timeout_ms);
      if (payload.size() >= 2) {
        r.replied = true;
        r.status = payload[1];
        r.attempts = attempt;
        r.last_ms = clock.tick32() - t0;
        r.worst_ms = std::max(r.worst_ms, r.last_ms);
        return r;
      }
    }
    r.last_ms = clock.tick32() - t0;
    r.worst_ms = std::max(r.worst_ms, r.last_ms);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Statistics of the latest failed attempt: the unframed bytes left over, the time since any
      // byte arrived (all ones when none ever did), and the total received.
      r.residual = rx_buffer_;
      r.since_last_rx_ms = last_rx_tick_ == 0 ? 0xFFFFFFFFu : clock.tick32() - last_rx_tick_;
      r.rx_total = rx_total_;
    }
    // At most one retry pause, after a first attempt whose write succeeded.
    if (written && attempt == 1) pause_ms(env_, env_.timing.retry_pause_ms);
  }
  r.replied = false;
  r.status = 0;
  r.attempts = kUpdateAttempts;
  return r;
}

uint64_t TowmcuLink::rx_total() {
  std::lock_guard<std::mutex> g(mu_);
  return rx_total_;
}

BlockReply TowmcuExchanger::exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms) {
  TowmcuExchangeResult r = link_.exchange(frame, len, timeout_ms);
  BlockReply out;
  out.replied = r.replied;
  out.status = r.status;
  out.attempts = r.attempts;
  out.last_ms = r.last_ms;
  out.worst_ms = r.worst_ms;
  out.residual = std::move(r.residual);
  out.rx = RxFigures{r.rx_total, r.since_last_rx_ms};
  return out;
}

UpdatePort towmcu_port_open(const UpdateEnv& env, const std::string& port) {
  UpdatePort p =
      env.open_port
          ? env.open_port(port, kTowmcuBaud, kTowmcuLinkTimeouts, nullptr)
          : platform::open_serial_port(env.paths, port, kTowmcuBaud, kTowmcuLinkTimeouts, nullptr);
  // Bytes already waiting in the port are discarded, so an old answer is not read as this
  // request's reply.
  if (p) p->purge();
  return p;
}

// Accepts both "key":" and "key": " and returns the text up to the next quote. Example: for
// {"data":"V1"} with key data, the match is 4 + 4 = 8 characters long and the value is V1. Returns
// empty when the key or the closing quote is missing.
std::string towmcu_reply_field(const std::string& text, const char* key) {
  const std::string k = key != nullptr ? key : "";
  size_t at = text.find("\"" + k + "\":\"");
  size_t skip = k.size() + 4;
  if (at == std::string::npos) {
    at = text.find("\"" + k + "\": \"");
    skip = k.size() + 5;
  }
  if (at == std::string::npos) return {};
  const size_t from = at + skip;
  const size_t to = text.find('"', from);
  if (to == std::string::npos) return {};
  return text.substr(from, to - from);
}

// The inner scope ends the link, and with it the reader using the port, before the port is reset.
// Only a reply containing code 200 yields a version: its "data" field, or "message" when "data" is
// empty.
std::string towmcu_read_version(const UpdateEnv& env, const std::string& port) {
  UpdatePort p = towmcu_port_open(env, port);
  if (!p) return {};
  std::vector<uint8_t> payload;
  {
    TowmcuLink link(env, *p);
    if (link.start()) {
      write_all(*p, kProbeFrame, sizeof kProbeFrame);
      payload = link.wait_frame(env.timing.version_wait_ms);
    }
    link.stop();
  }
  p.reset();
  const std::string text(payload.begin(), payload.end());
  if (text.find("\"code\":200") == std::string::npos &&
      text.find("\"code\": 200") == std::string::npos) {
    return {};
  }
  std::string value = towmcu_reply_field(text, "data");
  if (value.empty()) value = towmcu_reply_field(text, "message");
  return value;
}

bool towmcu_send_enter_download(const UpdateEnv& env, const std::string& port) {
  UpdatePort p = towmcu_port_open(env, port);
  if (!p) return false;
  // Nothing is read back; true means only that the whole frame was written.
  return write_all(*p, kEnterDownloadFrame, sizeof kEnterDownloadFrame);
}

// Looks at least once, even with a zero search time. Returns the first enumerated port whose side
// is "IAP", or empty once iap_search_ms has passed or stop is set.
std::string towmcu_find_iap_port(const UpdateEnv& env, const platform::Event* stop) {
  platform::Clock& clock = clock_of(env);
  const uint32_t t0 = clock.tick32();
  do {
    if (stop != nullptr && stop->is_set()) break;
    if (env.enumerate_ports) {
      for (const TowmcuPort& p : env.enumerate_ports()) {
        if (p.side == "IAP") return p.port;
      }
    }
    if (clock.tick32() - t0 >= env.timing.iap_search_ms) break;
    pause_ms(env, env.timing.iap_search_pause_ms);
  } while (clock.tick32() - t0 < env.timing.iap_search_ms);
  return {};
}

}  // namespace zarn
