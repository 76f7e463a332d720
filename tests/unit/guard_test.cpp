// The guard session owner: begin, frames, the thread's pass (status pacing, stop, time-out),
// finishing for device loss and shutdown, the stored result, and one final event per session
// however the endings race.
#include "guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/slots.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_ui.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Above 32 bits, so the session number and the host time are the low 32 bits of the tick.
constexpr uint64_t kStart = (uint64_t{1} << 32) + 10000;

constexpr const char* kEmptyAxis =
    "\"count\":0,\"min\":0,\"p5\":0,\"median\":0,\"last\":0,\"suggest\":0,\"reliable\":false,"
    "\"recent\":[]";

// The event line of a session without any frame.
std::string empty_line(const char* phase, char axis, int duration, unsigned elapsed,
                       const char* reason, unsigned session = 10000) {
  return std::string("{\"type\":\"human_guard\",\"phase\":\"") + phase +
         "\",\"session\":" + std::to_string(session) + ",\"axis\":\"" + axis +
         "\",\"duration\":" +
         std::to_string(duration) + ",\"elapsed\":" + std::to_string(elapsed) +
         ",\"frames\":0,\"timebase\":\"none\",\"reason\":\"" + reason +
         "\",\"dirX\":0,\"dirY\":0,\"x\":{" + kEmptyAxis + "},\"y\":{" + kEmptyAxis + "}}";
}

// A mouse report as a device sends it; t < 0 leaves the device time out.
std::string mouse_frame(int x, int y, long long t = -1) {
  std::string data = "{\\\"b\\\":0,\\\"x\\\":" + std::to_string(x) + ",\\\"y\\\":" +
                     std::to_string(y);
  if (t >= 0) data += ",\\\"t\\\":" + std::to_string(t);
  return "{\"code\":200,\"message\":\"mouse\",\"data\":\"" + data + "}\"}";
}

void feed(Guard& g, const std::string& frame) {
  guard_parse_frame(g, reinterpret_cast<const uint8_t*>(frame.data()),
                    static_cast<int>(frame.size()));
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_ticks(kStart);
    ASSERT_TRUE(guard_.start(false));
  }

  // Starts an x session of 5000 ms and forgets its first event.
  void begin() {
    ASSERT_TRUE(guard_begin(guard_, "x", 5000));
    ASSERT_EQ(ui_.take().size(), 1u);
  }

  // The running event that guard_status sends now.
  std::string status() {
    guard_status(guard_);
    const std::vector<std::string> lines = ui_.take();
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
  }

  fakes::FakeClock clock_;
  fakes::FakeUi ui_;
  Guard guard_{&ui_, clock_};
};

TEST_F(GuardTest, BeginClampsTheDurationPicksTheAxisAndSendsTheFirstStatusAtOnce) {
  struct Case {
    const char* axis;
    int32_t duration;
    char want_axis;
    int want_duration;
  };
  const Case cases[] = {
      {"Y", 20000, 'y', 15000}, {"y", 10, 'y', 1000},       {nullptr, 5000, 'x', 5000},
      {"X", 1000, 'x', 1000},   {"", 15000, 'x', 15000},    {"horizontal", 0, 'x', 1000},
      {"yaw", -5, 'y', 1000},   {"x", INT32_MAX, 'x', 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis ? c.axis : "(null)");
    EXPECT_TRUE(guard_begin(guard_, c.axis, c.duration));
    // One running event and nothing else: a session that was running ends without a result.
    EXPECT_THAT(ui_.take(),
                ElementsAre(empty_line("running", c.want_axis, c.want_duration, 0, "running")));
  }
}

TEST_F(GuardTest, FramesFeedBothAxesAtTheirDeviceTime) {
  begin();
  feed(guard_, mouse_frame(5, 0, 1000));
  feed(guard_, mouse_frame(-1, 2, 1010));
  feed(guard_, mouse_frame(-1, 0, 1020));
  feed(guard_, mouse_frame(-1, 0, 1030));  // acc reaches -3: one interval of 30 ms
  clock_.advance(250);
  EXPECT_EQ(status(),
            std::string("{\"type\":\"human_guard\",\"phase\":\"running\",\"session\":10000,"
                        "\"axis\":\"x\",\"duration\":5000,\"elapsed\":250,\"frames\":4,"
                        "\"timebase\":\"device\",\"reason\":\"running\",\"dirX\":-1,\"dirY\":1,"
                        "\"x\":{\"count\":1,\"min\":30,\"p5\":30,\"median\":30,\"last\":30,"
                        "\"suggest\":0,\"reliable\":false,\"recent\":[30]},\"y\":{") +
                kEmptyAxis + "}}");
}

TEST_F(GuardTest, FramesWithoutTimeUseTheLow32BitsOfTheHostTick) {
  begin();
  clock_.set_ticks((uint64_t{7} << 32) + 0xFFFFFFF0u);
  feed(guard_, mouse_frame(4, 0));
  clock_.advance(0x30);  // the low 32 bits wrap between the two frames
  feed(guard_, mouse_frame(-3, 0));
  const std::string line = status();
  EXPECT_THAT(line, HasSubstr("\"frames\":2,\"timebase\":\"host\""));
  EXPECT_THAT(line, HasSubstr("\"x\":{\"count\":1,\"min\":48,"));
}

TEST_F(GuardTest, TimebaseFollowsTheTimesTheFramesCarried) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    const char* want;  // frames and timebase
  };
  const Case cases[] = {
      {"none", {}, "\"frames\":0,\"timebase\":\"none\""},
      {"device", {mouse_frame(1, 1, 100), mouse_frame(1, 1, 110)},
       "\"frames\":2,\"timebase\":\"device\""},
      {"host", {mouse_frame(1, 1)}, "\"frames\":1,\"timebase\":\"host\""},
      {"mixed", {mouse_frame(1, 1, 100), mouse_frame(1, 1, 110), mouse_frame(1, 1)},
       "\"frames\":3,\"timebase\":\"mixed\""},
      // A "t" that does not start with a digit is no device time.
      {"negative t",
       {"{\"message\":\"mouse\",\"data\":\"{\\\"x\\\":1,\\\"y\\\":1,\\\"t\\\":-5}\"}"},
       "\"frames\":1,\"timebase\":\"host\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    for (const std::string& f : c.frames) feed(guard_, f);
    EXPECT_THAT(status(), HasSubstr(c.want));
  }
}

TEST_F(GuardTest, OnlyMouseReportsWithDataXAndYCount) {
  const std::string pad(520, 'a');
  struct Case {
    std::string frame;
    bool counted;
  };
  const Case cases[] = {
      {mouse_frame(1, 2), true},
      {"{\"code\":200,\"data\":\"{\\\"x\\\":1,\\\"y\\\":2}\"}", true},  // no message at all
      {"{\"message\":null,\"data\":\"{\\\"x\\\":1,\\\"y\\\":2}\"}", true},
      {"{\"message\":  \"mouse\",\"data\":\"{\\\"x\\\": -1,\\\"y\\\":  2}\"}", true},
      {"{\"message\":\"kbd\",\"data\":\"{\\\"x\\\":1,\\\"y\\\":2}\"}", false},
      {"{\"message\":\"mousepad\",\"data\":\"{\\\"x\\\":1,\\\"y\\\":2}\"}", false},
      {"{\"message\":\"mouse\",\"data\":\"{\\\"y\\\":2}\"}", false},
      {"{\"message\":\"mouse\",\"data\":\"{\\\"x\\\":1}\"}", false},
      {"{\"message\":\"mouse\",\"data\":\"{\\\"x\\\":\\\"1\\\",\\\"y\\\":2}\"}", false},
      {"{\"message\":\"mouse\",\"data\":\"\"}", false},
      {"{\"message\":\"mouse\",\"x\":1,\"y\":2}", false},  // x and y only count inside data
      // The data text ends at its first unescaped quote.
      {"{\"message\":\"mouse\",\"data\":\"{\\\"x\\\":1}\",\"y\":2}", false},
      // Only the first 511 characters of the data are read.
      {"{\"message\":\"mouse\",\"data\":\"" + pad + "\\\"x\\\":1,\\\"y\\\":2\"}", false},
      {"{\"message\":\"mouse\",\"data\":\"" + pad.substr(0, 480) + "\\\"x\\\":1,\\\"y\\\":2\"}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    begin();
    feed(guard_, c.frame);
    EXPECT_THAT(status(), HasSubstr(c.counted ? "\"frames\":1," : "\"frames\":0,"));
  }
}

TEST_F(GuardTest, FramesOfWrongLengthOrWithoutSessionAreIgnored) {
  std::string longest = mouse_frame(1, 2);
  longest.insert(1, kGuardFrameMax - longest.size(), ' ');
  ASSERT_EQ(longest.size(), static_cast<size_t>(kGuardFrameMax));

  feed(guard_, longest);  // no session yet
  begin();
  const auto* bytes = reinterpret_cast<const uint8_t*>(longest.c_str());
  guard_parse_frame(guard_, bytes, 0);
  guard_parse_frame(guard_, bytes, -1);
  const std::string too_long = longest + " ";
  feed(guard_, too_long);
  EXPECT_THAT(status(), HasSubstr("\"frames\":0,"));
  feed(guard_, longest);
  EXPECT_THAT(status(), HasSubstr("\"frames\":1,"));
}

TEST_F(GuardTest, ThreadPassSendsStatusEvery100MsThenTimesOut) {
  begin();
  guard_thread_pass(guard_);
  clock_.advance(99);
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());

  clock_.advance(1);
  guard_thread_pass(guard_);
  guard_thread_pass(guard_);  // paced from the event just sent
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("running", 'x', 5000, 100, "running")));

  clock_.advance(4899);  // one short of the duration
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("running", 'x', 5000, 4999, "running")));

  clock_.advance(1);
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("done", 'x', 5000, 5000, "timeout")));
  clock_.advance(1000);
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());
}

TEST_F(GuardTest, StopEndsTheSessionOnTheThreadsNextPass) {
  begin();
  clock_.advance(1234);
  guard_stop(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("done", 'x', 5000, 1234, "stopped")));
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());
}

TEST_F(GuardTest, StopWithoutSessionIsNotRememberedForTheNext) {
  guard_stop(guard_);
  begin();
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());
  EXPECT_THAT(status(), HasSubstr("\"phase\":\"running\""));
}

TEST_F(GuardTest, DeviceLossAndShutdownEndWithPhaseError) {
  for (const char* reason : {"device_lost", "shutdown"}) {
    SCOPED_TRACE(reason);
    begin();
    clock_.advance(300);
    guard_finish(guard_, reason);
    EXPECT_THAT(ui_.take(), ElementsAre(empty_line("error", 'x', 5000, 300, reason)));
    guard_finish(guard_, reason);  // nothing left to end
    EXPECT_THAT(ui_.take(), IsEmpty());
    clock_.set_ticks(kStart);
  }
}

// As a listener on the frame route: a lost mouse (or a device of no role yet) ends the
// session; a lost keyboard does not.
TEST_F(GuardTest, ALostDeviceEndsTheSessionUnlessItServedTheKeyboard) {
  for (const int role : {ROLE_NONE, ROLE_MOUSE, ROLE_KBD}) {
    SCOPED_TRACE(role);
    clock_.set_ticks(kStart);
    begin();
    clock_.advance(20);
    guard_.on_device_lost(1, role);
    if (role == ROLE_KBD) {
      EXPECT_THAT(ui_.take(), IsEmpty());
      EXPECT_THAT(status(), HasSubstr("\"phase\":\"running\""));
      guard_finish(guard_, "stopped");
      ui_.take();
    } else {
      EXPECT_THAT(ui_.take(), ElementsAre(empty_line("error", 'x', 5000, 20, "device_lost")));
    }
  }
}

TEST_F(GuardTest, ShutdownPublishesTheRunningSessionAndLeavesTheGuardInert) {
  begin();
  clock_.advance(42);
  guard_.shutdown();
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("error", 'x', 5000, 42, "shutdown")));
  EXPECT_FALSE(guard_.initialized());
  guard_.shutdown();  // runs once
  EXPECT_FALSE(guard_begin(guard_, "x", 5000));
  guard_status(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty());
}

TEST_F(GuardTest, StatusIsIdleThenRunningThenRepeatsTheLastResult) {
  guard_status(guard_);
  EXPECT_THAT(ui_.take(), ElementsAre("{\"type\":\"human_guard\",\"phase\":\"idle\"}"));

  begin();
  clock_.advance(20);
  EXPECT_EQ(status(), empty_line("running", 'x', 5000, 20, "running"));

  guard_finish(guard_, "device_lost");
  const std::vector<std::string> final_lines = ui_.take();
  ASSERT_EQ(final_lines.size(), 1u);
  clock_.advance(5000);
  EXPECT_EQ(status(), final_lines[0]);
  EXPECT_EQ(status(), final_lines[0]);

  // A new session replaces the result: its own final body is the one repeated.
  clock_.set_ticks(kStart + 1);
  begin();
  EXPECT_THAT(status(), HasSubstr("\"phase\":\"running\",\"session\":10001,"));
  guard_stop(guard_);
  guard_thread_pass(guard_);
  const std::vector<std::string> second = ui_.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(second[0], HasSubstr("\"phase\":\"done\",\"session\":10001,"));
  EXPECT_EQ(status(), second[0]);
}

TEST_F(GuardTest, FramesAfterTheEndChangeNothing) {
  begin();
  feed(guard_, mouse_frame(1, 1, 100));
  guard_finish(guard_, "device_lost");
  const std::vector<std::string> ended = ui_.take();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], HasSubstr("\"frames\":1,"));
  feed(guard_, mouse_frame(1, 1, 200));
  EXPECT_EQ(status(), ended[0]);
}

TEST_F(GuardTest, DeviceLossRacingTheTimeoutGivesOneFinalEvent) {
  for (int round = 0; round < 300; ++round) {
    begin();
    clock_.advance(5000);
    std::atomic<int> ready{0};
    auto go = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread lost([&] {
      go();
      guard_finish(guard_, "device_lost");
    });
    std::thread timer([&] {
      go();
      guard_thread_pass(guard_);
    });
    // Frames keep arriving meanwhile, as from a reader thread.
    feed(guard_, mouse_frame(1, 1, 10));
    lost.join();
    timer.join();

    const std::vector<std::string> lines = ui_.take();
    ASSERT_EQ(lines.size(), 1u) << "round " << round;
    const bool lost_won = lines[0].find("\"phase\":\"error\"") != std::string::npos &&
                          lines[0].find("\"reason\":\"device_lost\"") != std::string::npos;
    const bool timer_won = lines[0].find("\"phase\":\"done\"") != std::string::npos &&
                           lines[0].find("\"reason\":\"timeout\"") != std::string::npos;
    EXPECT_TRUE(lost_won || timer_won) << lines[0];
    EXPECT_EQ(status(), lines[0]);
  }
}

// A clock that stops one chosen thread at its n-th reading until released, so a guard step
// can be held at a known point while other threads go on.
class GatedClock final : public platform::Clock {
 public:
  uint32_t tick32() override { return static_cast<uint32_t>(tick64()); }
  uint64_t tick64() override {
    std::unique_lock<std::mutex> l(mu_);
    if (std::this_thread::get_id() == gated_ && ++readings_ == gate_at_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return released_; });
    }
    return ticks_;
  }
  platform::LocalTime local_time() override { return {}; }
  void set_ticks(uint64_t t) {
    std::lock_guard<std::mutex> g(mu_);
    ticks_ = t;
  }
  void advance(uint64_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    ticks_ += ms;
  }
  // From the thread to stop: its reading number n (from 1) waits for release().
  void gate_this_thread_at(int n) {
    std::lock_guard<std::mutex> g(mu_);
    gated_ = std::this_thread::get_id();
    readings_ = 0;
    gate_at_ = n;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ticks_ = 0;
  std::thread::id gated_;
  int readings_ = 0;
  int gate_at_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// Waits a little for a line that should not come (it would come at once if it could).
bool line_comes(fakes::FakeUi& ui) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (ui.lines().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !ui.lines().empty();
}

class GuardOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_ticks(kStart);
    ASSERT_TRUE(guard_.start(false));
    ASSERT_TRUE(guard_begin(guard_, "x", 5000));
    ASSERT_EQ(ui_.take().size(), 1u);
  }
  // Runs a thread pass that stops at its second clock reading: the one that times the event
  // it decided on.
  void hold_pass_at_its_event() {
    pass_ = std::thread([this] {
      clock_.gate_this_thread_at(2);
      guard_thread_pass(guard_);
    });
    ASSERT_TRUE(clock_.wait_held());
  }
  void TearDown() override {
    clock_.release();
    if (pass_.joinable()) pass_.join();
  }

  GatedClock clock_;
  fakes::FakeUi ui_;
  Guard guard_{&ui_, clock_};
  std::thread pass_;
};

// A status the pass decided on goes out before a device loss ends the session, never after.
TEST_F(GuardOrderTest, NoRunningEventFollowsTheFinalEvent) {
  clock_.advance(100);
  hold_pass_at_its_event();
  std::thread lost([this] { guard_finish(guard_, "device_lost"); });
  EXPECT_FALSE(line_comes(ui_)) << "the final event waits for the status under way";
  clock_.release();
  pass_.join();
  lost.join();
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("running", 'x', 5000, 100, "running"),
                                      empty_line("error", 'x', 5000, 100, "device_lost")));
  guard_running_status(guard_);
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), IsEmpty()) << "nothing runs after the final event";
}

// The UI stops a session and begins the next at once, while the pass ends the first.
TEST_F(GuardOrderTest, ABeginRightBehindAStopRunsOnAfterTheStoppedFinal) {
  clock_.advance(200);
  guard_stop(guard_);
  hold_pass_at_its_event();
  std::thread begin([this] { EXPECT_TRUE(guard_begin(guard_, "y", 3000)); });
  EXPECT_FALSE(line_comes(ui_)) << "the begin waits for the final event under way";
  clock_.release();
  pass_.join();
  begin.join();
  const unsigned second = 10200;  // low 32 bits of the second begin's tick
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("done", 'x', 5000, 200, "stopped"),
                                      empty_line("running", 'y', 3000, 0, "running", second)));
  // The new session runs its course.
  clock_.advance(100);
  guard_thread_pass(guard_);
  guard_status(guard_);
  EXPECT_THAT(ui_.take(),
              ElementsAre(empty_line("running", 'y', 3000, 100, "running", second),
                          empty_line("running", 'y', 3000, 100, "running", second)));
  clock_.advance(2900);
  guard_thread_pass(guard_);
  EXPECT_THAT(ui_.take(), ElementsAre(empty_line("done", 'y', 3000, 3000, "timeout", second)));
}

TEST_F(GuardTest, NotInitialisedDoesNothing) {
  Guard idle(&ui_, clock_);
  EXPECT_FALSE(idle.initialized());
  EXPECT_FALSE(guard_begin(idle, "x", 5000));
  feed(idle, mouse_frame(1, 1));
  guard_stop(idle);
  guard_status(idle);
  guard_running_status(idle);
  guard_thread_pass(idle);
  guard_finish(idle, "device_lost");
  idle.shutdown();
  EXPECT_THAT(ui_.take(), IsEmpty());
}

// The real thread: a stop is acted on without the test driving the passes.
TEST(GuardThreadTest, ThreadEndsAStoppedSessionAndShutdownJoinsIt) {
  fakes::FakeClock clock{kStart};
  fakes::FakeUi ui;
  Guard guard(&ui, clock);
  ASSERT_TRUE(guard.start());
  ASSERT_TRUE(guard_begin(guard, "y", 3000));
  guard_stop(guard);
  // Generous bound: only a thread that never acts fails it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ui.lines().size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(ui.lines(), ElementsAre(empty_line("running", 'y', 3000, 0, "running"),
                                      empty_line("done", 'y', 3000, 0, "stopped")));
  guard.shutdown();
  EXPECT_FALSE(guard.initialized());
  EXPECT_EQ(ui.lines().size(), 2u);  // nothing was running any more at shutdown
}

// The real thread, and a UI that begins right behind every stop: each begin gives a session
// that keeps running, and no session has a "running" event after its final one.
TEST(GuardThreadTest, BeginRightBehindStopTwentyTimes) {
  fakes::FakeClock clock{kStart};
  fakes::FakeUi ui;
  Guard guard(&ui, clock);
  ASSERT_TRUE(guard.start());
  ASSERT_TRUE(guard_begin(guard, "x", 15000));
  std::vector<std::string> begun = {"10000"};
  for (int round = 1; round <= 20; ++round) {
    clock.advance(1);  // every session its own number
    guard_stop(guard);
    // Land the begin at different points of the thread's wake-up.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 10);
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    ASSERT_TRUE(guard_begin(guard, "x", 15000));
    begun.push_back(std::to_string(10000 + round));
    // Time for the thread to act on the stop, if it has not yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    guard_status(guard);
    const std::vector<std::string> lines = ui.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("\"phase\":\"running\",\"session\":" + begun.back() + ","))
        << "round " << round;
  }
  guard.shutdown();

  // Per session: its events in order, and nothing after a final one.
  const std::vector<std::string> lines = ui.lines();
  for (const std::string& session : begun) {
    const std::string key = "\"session\":" + session + ",";
    bool ended = false;
    for (const std::string& l : lines) {
      if (l.find(key) == std::string::npos) continue;
      EXPECT_FALSE(ended) << "after the final event of session " << session << ": " << l;
      if (l.find("\"phase\":\"running\"") == std::string::npos) ended = true;
    }
  }
  // Only the stopped sessions and the last one (at shutdown) had final events.
  EXPECT_THAT(lines.back(), HasSubstr("\"phase\":\"error\",\"session\":10020,"));
}

}  // namespace
}  // namespace zarn
