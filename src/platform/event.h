#pragma once
// A manual-reset event that blocking platform waits (pipe, serial) can include, so
// setting it interrupts them. Linux: eventfd; Win32: event handle.
#include <cstdint>

namespace zarn::platform {

class Event {
 public:
  Event();  // created non-signalled
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  bool is_set() const;
  // Returns true when the event is (or becomes) set within ms; UINT32_MAX waits forever.
  bool wait(uint32_t ms) const;
  // eventfd (Linux) or HANDLE (Win32), for platform code that waits on several objects.
  intptr_t native() const { return native_; }

 private:
  intptr_t native_;
};

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

}  // namespace zarn::platform
