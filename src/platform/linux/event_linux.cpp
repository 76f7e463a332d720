// Manual-reset event on an eventfd: readable (counter > 0) while set.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/event.h"
#include "platform/linux/syscall_linux.h"

namespace zarn::platform {

Event::Event() : native_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without its eventfd no wait could ever be interrupted; threads would hang at shutdown.
  if (native_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

Event::~Event() { ::close(static_cast<int>(native_)); }

void Event::set() {
  const uint64_t one = 1;
  // EAGAIN only when the counter is near 2^64: it is set then anyway.
  while (::write(static_cast<int>(native_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  uint64_t value = 0;
  // One read takes the whole counter to zero (no EFD_SEMAPHORE).
  while (::read(static_cast<int>(native_), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::is_set() const { return wait(0); }

bool Event::wait(uint32_t ms) const {
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  return detail::poll_for(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace zarn::platform
