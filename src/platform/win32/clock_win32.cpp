#include <windows.h>

#include "platform/clock.h"

namespace zarn::platform {
namespace {

class Win32Clock final : public Clock {
 public:
  uint32_t tick32() override { return GetTickCount(); }
  uint64_t tick64() override { return GetTickCount64(); }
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
};

}  // namespace

Clock& system_clock() {
  static Win32Clock clock;
  return clock;
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

}  // namespace zarn::platform
