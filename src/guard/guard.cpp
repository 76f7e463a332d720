#include "guard/guard.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "device/slots.h"
#include "diag/thread_guard.h"

namespace zarn {
namespace {

constexpr size_t kDataMax = 511;  // longest "data" text looked at, as the monitor reads it

const char* skip_spaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// The "message" member, when there is one, must name a mouse report (or be null).
bool mouse_or_no_message(const char* text) {
  const char* p = std::strstr(text, "\"message\":");
  if (!p) return true;
  p = skip_spaces(p + std::strlen("\"message\":"));
  return std::strncmp(p, "null", 4) == 0 || std::strncmp(p, "\"mouse\"", 7) == 0;
}

// Copies the "data" string into out (at most 511 characters): it ends at an unescaped quote
// or the end of the text, and a backslash stands for the character after it. Returns the
// length, 0 when there is none.
size_t decode_data(const char* text, char (&out)[kDataMax + 1]) {
  const char* p = std::strstr(text, "\"data\":\"");
  size_t n = 0;
  if (p) {
    p += std::strlen("\"data\":\"");
    while (*p != '\0' && *p != '"' && n < kDataMax) {
      if (*p == '\\') {
        ++p;
        if (*p == '\0') break;
      }
      out[n++] = *p++;
    }
  }
  out[n] = '\0';
  return n;
}

// Finds "key": and the spaces after it; nullptr when the key is absent.
const char* value_of(const char* text, const char* quoted_key) {
  const char* p = std::strstr(text, quoted_key);
  return p ? skip_spaces(p + std::strlen(quoted_key)) : nullptr;
}

// A signed decimal after "key": ('-' or a digit first). Out-of-range values stop at the
// 32-bit limits instead of overflowing.
bool read_int(const char* text, const char* quoted_key, int32_t& value) {
  const char* p = value_of(text, quoted_key);
  if (!p || (*p != '-' && (*p < '0' || *p > '9'))) return false;
  const bool negative = *p == '-';
  if (negative) ++p;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v <= INT64_C(0x80000000)) v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  value = static_cast<int32_t>(v);
  return true;
}

// An unsigned decimal after "key": (a digit first), held at 4294967295 when larger.
bool read_uint32(const char* text, const char* quoted_key, uint32_t& value) {
  const char* p = value_of(text, quoted_key);
  if (!p || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  value = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Guard::Guard(EventSink* events, platform::Clock& clock, DiagLog* log)
    : events_(events), log_(log), clock_(clock) {}

Guard::~Guard() { shutdown(); }

bool Guard::start(bool with_thread) {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    active_ = false;
    stop_requested_ = false;
    last_result_[0] = '\0';
    last_result_valid_ = false;
  }
  stop_ = false;
  initialized_ = true;
  if (!with_thread || thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run_guarded(log_, "guard", [this] { run(); }); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Guard::shutdown() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!initialized_) return;
  guard_finish(*this, "shutdown");
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  initialized_ = false;
}

void Guard::wake() {
  {
    std::lock_guard<std::mutex> w(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void Guard::run() {
  while (!stop_) {
    // Without a session nothing is due: a begin or a stop wakes the thread.
    bool active = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      active = active_;
    }
    {
      std::unique_lock<std::mutex> w(wake_mu_);
      wake_cv_.wait_for(w, std::chrono::milliseconds(active ? kGuardThreadWaitMs : kGuardIdleWaitMs),
                        [this] { return wake_; });
      wake_ = false;  // auto-reset
    }
    if (stop_) break;
    guard_thread_pass(*this);
  }
}

bool guard_begin(Guard& g, const char* axis, int32_t duration_ms) {
  if (!g.initialized_) return false;
  const char a = axis && (axis[0] == 'Y' || axis[0] == 'y') ? 'y' : 'x';
  const int32_t duration = duration_ms < kGuardDurationMin   ? kGuardDurationMin
                           : duration_ms > kGuardDurationMax ? kGuardDurationMax
                                                             : duration_ms;
  std::lock_guard<std::mutex> publish(g.publish_mu_);
  const uint64_t now = g.clock_.tick64();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu_);
    g.active_ = false;
    generation = ++g.generation_;
    g.session_ = GuardSession{};
    g.session_.axis = a;
    g.session_.duration = duration;
    g.session_.begin = now;
    g.session_.session = static_cast<uint32_t>(now);
    g.last_status_push_ = now;
    g.stop_requested_ = false;
    g.last_result_[0] = '\0';
    g.last_result_valid_ = false;
    g.active_ = true;
  }
  g.wake();
  g.send_running(generation);
  return true;
}

void guard_stop(Guard& g) {
  if (!g.initialized_) return;
  {
    std::lock_guard<std::mutex> lock(g.mu_);
    if (g.active_) g.stop_requested_ = true;
  }
  g.wake();
}

void guard_status(Guard& g) {
  if (!g.initialized_) return;
  std::lock_guard<std::mutex> publish(g.publish_mu_);
  bool active = false;
  uint64_t generation = 0;
  bool have_result = false;
  char result[kGuardBodySize];
  {
    std::lock_guard<std::mutex> lock(g.mu_);
    active = g.active_;
    generation = g.generation_;
    if (g.last_result_valid_) {
      std::memcpy(result, g.last_result_, sizeof result);
      have_result = true;
    }
  }
  if (active) {
    g.send_running(generation);
  } else {
    pipe_send_event(g.events_, kGuardEvent, have_result ? result : kGuardIdleBody);
  }
}

void guard_finish(Guard& g, const char* reason) {
  if (!g.initialized_) return;
  std::lock_guard<std::mutex> publish(g.publish_mu_);
  g.finish_session(reason, 0);
}

void Guard::finish_session(const char* reason, uint64_t generation) {
  GuardSession copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A session begun since the ending was decided is not the one to end.
    if (!active_ || (generation != 0 && generation != generation_)) return;
    active_ = false;  // this caller alone publishes the result
    copy = session_;
  }
  char body[kGuardBodySize];
  const int n = guard_final_body(copy, clock_.tick64(), reason, body, sizeof body);
  if (n < 0) return;
  {
    // No begin can come between: it waits for the publish lock.
    std::lock_guard<std::mutex> lock(mu_);
    std::memcpy(last_result_, body, static_cast<size_t>(n) + 1);
    last_result_valid_ = true;
  }
  pipe_send_event(events_, kGuardEvent, body);
}

void Guard::send_running(uint64_t generation) {
  GuardSession copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_ || (generation != 0 && generation != generation_)) return;
    copy = session_;
  }
  char body[kGuardBodySize];
  if (guard_running_body(copy, clock_.tick64(), body, sizeof body) < 0) return;
  pipe_send_event(events_, kGuardEvent, body);
}

void Guard::on_frame(int, const uint8_t* payload, int length) {
  guard_parse_frame(*this, payload, length);
}

void Guard::on_device_lost(int, int role) {
  if (role != ROLE_KBD) guard_finish(*this, "device_lost");
}

void guard_parse_frame(Guard& g, const uint8_t* text, int length) {
  // Without a session a frame costs one atomic load and no lock.
  if (!g.active_ || !text || length < 1 || length > kGuardFrameMax) return;
  char frame[kGuardFrameMax + 1];
  std::memcpy(frame, text, static_cast<size_t>(length));
  frame[length] = '\0';
  if (!mouse_or_no_message(frame)) return;

  char data[kDataMax + 1];
  if (decode_data(frame, data) == 0) return;
  int32_t x = 0, y = 0;
  if (!read_int(data, "\"x\":", x) || !read_int(data, "\"y\":", y)) return;
  uint32_t t = 0;
  const bool device_time = read_uint32(data, "\"t\":", t);
  if (!device_time) t = static_cast<uint32_t>(g.clock_.tick64());

  std::lock_guard<std::mutex> lock(g.mu_);
  if (!g.active_) return;
  if (device_time) {
    g.session_.device_time_seen = true;
  } else {
    g.session_.host_time_used = true;
  }
  ++g.session_.frames;
  guard_axis_update(g.session_.x, x, t);
  guard_axis_update(g.session_.y, y, t);
}

void guard_running_status(Guard& g) {
  if (!g.initialized_) return;
  std::lock_guard<std::mutex> publish(g.publish_mu_);
  g.send_running(0);
}

void guard_thread_pass(Guard& g) {
  if (!g.initialized_) return;
  enum class Next { kNothing, kStopped, kTimeout, kStatus } next = Next::kNothing;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu_);
    if (!g.active_) return;
    generation = g.generation_;
    const uint64_t now = g.clock_.tick64();
    if (g.stop_requested_) {
      next = Next::kStopped;
    } else if (now - g.session_.begin >= static_cast<uint64_t>(g.session_.duration)) {
      next = Next::kTimeout;
    } else if (now - g.last_status_push_ >= kGuardStatusEveryMs) {
      g.last_status_push_ = now;
      next = Next::kStatus;
    }
  }
  // Each step below acts only on the session decided on: a begin may have come in between.
  if (next == Next::kNothing) return;
  std::lock_guard<std::mutex> publish(g.publish_mu_);
  switch (next) {
    case Next::kStopped:
      g.finish_session("stopped", generation);
      break;
    case Next::kTimeout:
      g.finish_session("timeout", generation);
      break;
    case Next::kStatus:
      g.send_running(generation);
      break;
    case Next::kNothing:
      break;
  }
}

}  // namespace zarn
