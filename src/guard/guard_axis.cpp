#include "guard/guard_axis.h"

#include <cstdio>
#include <cstring>

#include "common/json.h"

namespace zarn {
namespace {

const char* timebase(const GuardSession& s) {
  if (s.device_time_seen && s.host_time_used) return "mixed";
  if (s.device_time_seen) return "device";
  if (s.host_time_used) return "host";
  return "none";
}

// Both bodies share one template; the running one is phase and reason "running".
int guard_body(const GuardSession& s, uint64_t now, const char* phase, const char* reason,
               char* out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = '\0';

  // The fragments are JSON of our own and go in raw; a fragment that cannot be built leaves
  // its braces empty.
  char xf[kGuardAxisJsonSize];
  char yf[kGuardAxisJsonSize];
  guard_axis_json(s.x, xf, sizeof xf);
  guard_axis_json(s.y, yf, sizeof yf);
  char tail[2 * kGuardAxisJsonSize + 16];
  const int tail_n = std::snprintf(tail, sizeof tail, ",\"x\":{%s},\"y\":{%s}", xf, yf);
  if (tail_n < 0 || static_cast<size_t>(tail_n) >= sizeof tail) return -1;
  const size_t tail_len = static_cast<size_t>(tail_n);
  if (tail_len >= cap) return -1;

  const uint64_t span = now - s.begin;
  const unsigned long elapsed =
      span > 0xFFFFFFFFu ? 0xFFFFFFFFul : static_cast<unsigned long>(span);
  const char axis[2] = {s.axis, '\0'};
  auto head = [&](char* dst, size_t room, const char* r) {
    return json_format(
        dst, room,
        "\"phase\":\"%s\",\"session\":%lu,\"axis\":\"%s\",\"duration\":%d,\"elapsed\":%lu,"
        "\"frames\":%lu,\"timebase\":\"%s\",\"reason\":\"%s\",\"dirX\":%d,\"dirY\":%d",
        phase, static_cast<unsigned long>(s.session), axis, static_cast<int>(s.duration),
        elapsed, static_cast<unsigned long>(s.frames), timebase(s), r,
        static_cast<int>(s.x.dir), static_cast<int>(s.y.dir));
  };
  // Only the reason may be shortened: the rest of the head must fit whole.
  char bare[kGuardBodySize];
  const int bare_n = head(bare, sizeof bare, "");
  if (bare_n < 0 || static_cast<size_t>(bare_n) + tail_len >= cap) return -1;
  // The head gets what the tail leaves, so a long reason is shortened, not the JSON cut.
  const int head_n = head(out, cap - tail_len, reason ? reason : "");
  if (head_n < 0) {
    out[0] = '\0';
    return -1;
  }
  std::memcpy(out + head_n, tail, tail_len + 1);
  return head_n + tail_n;
}

}  // namespace

void guard_axis_update(GuardAxis& a, int32_t m, uint32_t t) {
  if (a.t_last != 0 && t - a.t_last > kGuardGapMs) {
    a.dir = 0;
    a.acc = 0;
  }
  a.t_last = t;
  if (m == 0) return;
  const int8_t s = m > 0 ? 1 : -1;
  if (a.dir != 0) {
    if (s == a.dir) {
      // Movement along the direction cancels earlier jitter.
      a.acc = 0;
      return;
    }
    // Summed wide: a huge single report must not overflow; acc only keeps values below 3.
    const int64_t acc = static_cast<int64_t>(a.acc) + m;
    if (acc > -kGuardConfirm && acc < kGuardConfirm) {
      a.acc = static_cast<int32_t>(acc);
      return;
    }
    const uint32_t d = t - a.t_change;
    if (d >= kGuardIntervalMin && d <= kGuardIntervalMax) {
      ++a.hist[d];
      ++a.count;
      a.last = d;
      if (a.min == 0 || d < a.min) a.min = d;
      a.recent[a.recent_n % kGuardRecentSize] = d;
      ++a.recent_n;
    }
  }
  a.t_change = t;
  a.dir = s;
  a.acc = 0;
}

size_t guard_axis_json(const GuardAxis& a, char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';

  uint32_t p5 = 0, median = 0;
  if (a.count > 0) {
    // 64-bit so that no count can overflow the rounding.
    uint64_t threshold = (5ull * a.count + 99) / 100;
    if (threshold < 1) threshold = 1;
    const uint64_t half = (static_cast<uint64_t>(a.count) + 1) / 2;
    uint64_t sum = 0;
    for (uint32_t d = kGuardIntervalMin; d <= kGuardIntervalMax; ++d) {
      if (a.hist[d] == 0) continue;
      sum += a.hist[d];
      if (p5 == 0 && sum >= threshold) p5 = d;
      if (sum >= half) {
        median = d;
        break;
      }
    }
  }
  const bool reliable = a.count >= 5;
  const uint32_t suggest = reliable ? a.min : 0;

  const int head = std::snprintf(
      out, cap,
      "\"count\":%lu,\"min\":%lu,\"p5\":%lu,\"median\":%lu,\"last\":%lu,\"suggest\":%lu,"
      "\"reliable\":%s,\"recent\":[",
      static_cast<unsigned long>(a.count), static_cast<unsigned long>(a.min),
      static_cast<unsigned long>(p5), static_cast<unsigned long>(median),
      static_cast<unsigned long>(a.last), static_cast<unsigned long>(suggest),
      reliable ? "true" : "false");
  bool ok = head >= 0 && static_cast<size_t>(head) < cap;
  size_t len = ok ? static_cast<size_t>(head) : 0;

  // Oldest first: once the ring has wrapped, the oldest sits at the write position.
  const uint32_t k = a.recent_n < kGuardRecentSize ? a.recent_n : kGuardRecentSize;
  const uint32_t first = a.recent_n <= kGuardRecentSize ? 0 : a.recent_n % kGuardRecentSize;
  for (uint32_t i = 0; ok && i < k; ++i) {
    const uint32_t v = a.recent[(first + i) % kGuardRecentSize];
    const int n = std::snprintf(out + len, cap - len, "%s%lu", i == 0 ? "" : ",",
                                static_cast<unsigned long>(v));
    ok = n >= 0 && static_cast<size_t>(n) < cap - len;
    if (ok) len += static_cast<size_t>(n);
  }
  if (ok && len + 1 < cap) {
    out[len++] = ']';
    out[len] = '\0';
    return len;
  }
  out[0] = '\0';
  return 0;
}

int guard_running_body(const GuardSession& s, uint64_t now, char* out, size_t cap) {
  return guard_body(s, now, "running", "running", out, cap);
}

int guard_final_body(const GuardSession& s, uint64_t now, const char* reason, char* out,
                     size_t cap) {
  const char* r = reason ? reason : "";
  const bool error = std::strcmp(r, "device_lost") == 0 || std::strcmp(r, "shutdown") == 0;
  return guard_body(s, now, error ? "error" : "done", r, out, cap);
}

}  // namespace zarn
