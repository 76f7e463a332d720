/*
 * Linux time and wait helpers: a millisecond monotonic clock, a poll that keeps one overall
 * deadline across EINTR, and an errno message built with strerror_r.
 */
#include "platform/linux/syscall_linux.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "platform/event.h"

namespace zarn::platform::detail {

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int poll_for(pollfd* fds, nfds_t count, uint32_t ms) {
  const bool forever = ms == kWaitForever;
  // The deadline is fixed once, so each restart waits only for what remains: 500 ms asked and a
  // signal at 200 ms leaves 300 ms for the next poll.
  const uint64_t deadline = forever ? 0 : monotonic_ms() + ms;
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const uint64_t now = monotonic_ms();
      const uint64_t left = deadline > now ? deadline - now : 0;
      // poll takes an int, so the wait is clamped to 0x7FFFFFFF; a deadline already passed gives
      // 0, one last non-blocking check.
      timeout = left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
    }
    const int r = ::poll(fds, count, timeout);
    if (r >= 0 || errno != EINTR) return r;
  }
}

namespace {
// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills buf).
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  // Overload resolution picks whichever strerror_result matches the strerror_r the C library
  // declares.
  return strerror_result(strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace zarn::platform::detail
