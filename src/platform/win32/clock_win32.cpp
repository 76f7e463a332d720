#include <windows.h>

#include "platform/clock.h"

namespace zarn::platform {
namespace {

// CreateWaitableTimerExW's flag for a timer that keeps sub-millisecond due times; its value
// from the Windows 10 1803 SDK, for headers that predate it.
constexpr DWORD kHighResolutionTimer = 0x00000002;

class Win32Clock final : public Clock {
 public:
  Win32Clock() {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);  // never fails from Windows XP on
    freq_ = f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 0;
  }
  uint32_t tick32() override { return GetTickCount(); }
  uint64_t tick64() override { return GetTickCount64(); }
  uint64_t tick_us() override {
    LARGE_INTEGER c{};
    if (freq_ == 0 || !QueryPerformanceCounter(&c)) return GetTickCount64() * 1000u;
    const uint64_t n = static_cast<uint64_t>(c.QuadPart);
    // Whole seconds and the rest apart, so the product cannot overflow.
    return n / freq_ * 1000000u + n % freq_ * 1000000u / freq_;
  }
  LocalTime local_time() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
  }

 private:
  uint64_t freq_ = 0;
};

}  // namespace

Clock& system_clock() {
  static Win32Clock clock;
  return clock;
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

ShortPause::ShortPause() {
  HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  // Older systems refuse the flag: an ordinary timer still beats Sleep's whole ticks while
  // the timer resolution is raised.
  if (h == nullptr) h = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  timer_ = h;
}

ShortPause::~ShortPause() {
  if (timer_ != nullptr) CloseHandle(static_cast<HANDLE>(timer_));
}

void ShortPause::wait_us(uint32_t us) {
  if (us == 0) return;
  HANDLE h = static_cast<HANDLE>(timer_);
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, in 100 ns units
  if (h != nullptr && SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  Sleep((us + 999) / 1000);
}

}  // namespace zarn::platform
