#include <windows.h>

#include "platform/event.h"

namespace zarn::platform {
namespace {

HANDLE handle_of(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

// Manual reset: every waiter (pipe server, all serial readers) must see one set().
// A failed creation leaves a null handle; waits on it then fail and report "not set".
Event::Event() : native_(reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

Event::~Event() {
  if (native_ != 0) CloseHandle(handle_of(native_));
}

void Event::set() { SetEvent(handle_of(native_)); }

void Event::reset() { ResetEvent(handle_of(native_)); }

bool Event::is_set() const { return WaitForSingleObject(handle_of(native_), 0) == WAIT_OBJECT_0; }

bool Event::wait(uint32_t ms) const {
  // kWaitForever and INFINITE are the same value.
  return WaitForSingleObject(handle_of(native_), ms) == WAIT_OBJECT_0;
}

}  // namespace zarn::platform
