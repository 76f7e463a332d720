#pragma once
// The Linux main loop can poll one more descriptor per source beside its own: the desktop's
// D-Bus connection runs on the main thread with the posted work, timers and port notices.
#include <cstdint>
#include <functional>

#include "platform/main_loop.h"

namespace zarn::platform {

struct PollSource {
  // Before every poll: the descriptor (-1 for none), its poll events, and the deadline on
  // the monotonic clock in milliseconds (UINT64_MAX for none; 0 to dispatch at once).
  std::function<void(int* fd, short* events, uint64_t* deadline_ms)> prepare;
  // After the poll, when the descriptor was ready or the deadline has passed.
  std::function<void()> dispatch;
};

class FdMainLoop : public MainLoop {
 public:
  // Main thread. Returns the source's key for remove_source.
  virtual unsigned add_source(PollSource source) = 0;
  virtual void remove_source(unsigned key) = 0;
};

}  // namespace zarn::platform
