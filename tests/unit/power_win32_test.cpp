// Sleep and resume notices of the Windows main loop: WM_POWERBROADCAST as the system sends
// it to the hidden main window (run under Wine on the build machine).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/main_loop.h"

namespace zarn::platform {
namespace {

using PowerChange = MainLoop::PowerChange;

// Joins the changes with commas, so no change gives "" and a sleep gives "suspend,resume"; each
// case's expected string is written in this form.
std::string names_of(const std::vector<PowerChange>& changes) {
  std::string out;
  for (const PowerChange c : changes) {
    if (!out.empty()) out += ",";
    out += c == PowerChange::kSuspend ? "suspend" : "resume";
  }
  return out;
}

TEST(Win32Power, OneSuspendAndOneResumePerSleep) {
  const struct {
    const char* what;
    std::vector<WPARAM> events;
    const char* expected;
  } cases[] = {
      {"woken by the user", {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
       "suspend,resume"},
      {"woken unattended", {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}, "suspend,resume"},
      {"only the user's resume", {PBT_APMSUSPEND, PBT_APMRESUMESUSPEND}, "suspend,resume"},
      {"critical resume", {PBT_APMSUSPEND, PBT_APMRESUMECRITICAL}, "suspend,resume"},
      {"two sleeps",
       {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, PBT_APMSUSPEND,
        PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
       "suspend,resume,suspend,resume"},
      {"a resume without a suspend notice", {PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
       "resume"},
      {"other power events", {PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE}, ""},
  };
  // Each case gets a fresh loop, so no case inherits another's state. However many resume notices
  // follow a suspend, they give one resume. A resume with no suspend before it still gives one.
  // Other power events give nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event shutdown;
    auto loop = create_main_loop(shutdown);
    ASSERT_NE(loop, nullptr);
    std::vector<PowerChange> seen;
    ASSERT_TRUE(loop->watch_power([&](PowerChange change) { seen.push_back(change); }));
    // The loop's hidden window, the one the system would send WM_POWERBROADCAST to.
    HWND hwnd = static_cast<HWND>(loop->native_window());
    for (const WPARAM e : c.events) {
      // Sent, as the system sends it; every event is answered TRUE.
      EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, e, 0), TRUE);
    }
    EXPECT_EQ(names_of(seen), c.expected);
  }
}

// The second watch_power call takes the place of the first: one suspend reaches only the second
// handler.
TEST(Win32Power, ALaterWatchReplacesTheHandler) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  int first = 0;
  int second = 0;
  ASSERT_TRUE(loop->watch_power([&](PowerChange) { ++first; }));
  ASSERT_TRUE(loop->watch_power([&](PowerChange) { ++second; }));
  SendMessageW(static_cast<HWND>(loop->native_window()), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32
