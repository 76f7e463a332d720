// The serial connection's cheap paths: sends written on the sender's thread when nothing is
// queued (the writer thread takes what the port cannot take at once), and reads of a dense
// stream taken in batches. A scripted port records every call in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/serial_connection.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using fakes::wire_frame;
using platform::SerialReadResult;
using platform::SerialReadStatus;
using platform::SerialWriteResult;
using Bytes = std::vector<uint8_t>;

std::string text_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string text_of(const Bytes& b) { return text_of(b.data(), b.size()); }

// What the port and the connection's hooks saw, in order, and the port's behaviour.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;      // "now:<bytes>", "write:<bytes>", "finish", "frame:<payload>", "pause:<us>"
  std::vector<std::thread::id> writer_calls;  // threads that called write() or finish_write()
  size_t now_budget = SIZE_MAX;         // bytes write_now() takes, over all its calls
  bool fly = false;                     // write_now() leaves its write in flight
  bool hold = false;                    // write() and finish_write() wait until released
  bool cancelled = false;
  // As Windows does: a write left in flight is cancelled when the thread that began it ends
  // (the test's sender threads say so as their last step).
  bool cut_at_thread_end = false;
  bool in_flight = false;
  Bytes flying;
  std::thread::id issuer;
  std::deque<Bytes> rx;                 // each read returns one whole chunk
  int idle_reads = 0;                   // reads that found nothing to return

  void add(std::string e) {
    events.push_back(std::move(e));
    cv.notify_all();
  }
  template <typename Pred>
  bool wait_until(Pred pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }
  void thread_ended(std::thread::id id) {
    std::lock_guard<std::mutex> g(mu);
    if (!in_flight || issuer != id) return;
    in_flight = false;
    add("cut:" + std::string(flying.begin(), flying.end()));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  void set(bool* flag, bool value) {
    std::lock_guard<std::mutex> g(mu);
    *flag = value;
    cv.notify_all();
  }
};

class ScriptPort final : public platform::SerialPort {
 public:
  explicit ScriptPort(Script& s) : s_(s) {}
  bool set_timeouts(const platform::SerialTimeouts&) override { return true; }
  bool purge() override { return true; }

  SerialReadResult read(uint8_t* buf, size_t cap, const platform::Event* stop, uint32_t) override {
    std::unique_lock<std::mutex> lk(s_.mu);
    for (bool counted = false;;) {
      if (s_.cancelled) return {SerialReadStatus::kFailed, 0, fakes::kFakeCancelled};
      if (!s_.rx.empty()) {
        const Bytes chunk = s_.rx.front();
        s_.rx.pop_front();
        const size_t n = std::min(cap, chunk.size());
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buf);
        return {SerialReadStatus::kData, n, 0};
      }
      if (stop != nullptr && stop->is_set()) return {SerialReadStatus::kStopped, 0, 0};
      if (!counted) {
        counted = true;
        ++s_.idle_reads;
        s_.cv.notify_all();
      }
      s_.cv.wait_for(lk, std::chrono::milliseconds(5));
    }
  }

  SerialWriteResult write(const uint8_t* data, size_t len) override {
    std::unique_lock<std::mutex> lk(s_.mu);
    s_.writer_calls.push_back(std::this_thread::get_id());
    s_.cv.notify_all();  // tests wait for it
    s_.cv.wait(lk, [&] { return !s_.hold || s_.cancelled; });
    s_.add("write:" + text_of(data, len));
    return {true, len, 0};
  }

  SerialWriteResult write_now(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(s_.mu);
    if (s_.fly) {
      s_.add("now:" + text_of(data, len));
      s_.in_flight = true;
      s_.flying.assign(data, data + len);
      s_.issuer = std::this_thread::get_id();
      return {true, len, 0, true};
    }
    const size_t n = std::min(len, s_.now_budget);
    s_.now_budget -= n;
    s_.add("now:" + text_of(data, n));
    return {n == len, n, n == len ? 0u : 11u};
  }

  SerialWriteResult finish_write() override {
    std::unique_lock<std::mutex> lk(s_.mu);
    s_.writer_calls.push_back(std::this_thread::get_id());
    s_.cv.notify_all();  // tests wait for it
    s_.cv.wait(lk, [&] { return !s_.hold || s_.cancelled || (s_.cut_at_thread_end && !s_.in_flight); });
    if (s_.cut_at_thread_end && !s_.in_flight) return {false, 0, fakes::kFakeCancelled};
    s_.in_flight = false;
    s_.add("finish");
    return {true, 0, 0};
  }

  void cancel_io() override { s_.set(&s_.cancelled, true); }
  bool query_errors(platform::SerialErrorState* out) override {
    if (out != nullptr) *out = {};
    return true;
  }

 private:
  Script& s_;
};

class SerialBatchingTest : public ::testing::Test {
 protected:
  SerialBatchingTest() {
    SerialEnv env;
    env.open_port = [this](const std::string&, uint32_t, const platform::SerialTimeouts&,
                           platform::SerialOpenError*) -> std::unique_ptr<platform::SerialPort> {
      std::lock_guard<std::mutex> g(script.mu);
      script.cancelled = false;
      return std::make_unique<ScriptPort>(script);
    };
    env.clock = &clock;
    env.pause_us = [this](uint32_t us) {
      {
        std::lock_guard<std::mutex> g(script.mu);
        script.add("pause:" + std::to_string(us));
      }
      clock.advance_us(us);
    };
    env.log = log.log();
    conn = std::make_unique<SerialConnection>(env);
    conn->set_frame_handler([this](const uint8_t* p, int n) {
      std::lock_guard<std::mutex> g(script.mu);
      script.add("frame:" + text_of(p, static_cast<size_t>(n)));
    });
  }
  ~SerialBatchingTest() override {
    script.set(&script.hold, false);
    conn.reset();
  }

  bool open_and_start() { return serial_open(*conn, "ttyS9", 921600) && serial_start(*conn, &stop); }
  bool send(const Bytes& frame) { return serial_queue_bytes(*conn, frame.data(), frame.size()); }
  // A sender thread's whole life: the send, then its end, which cancels what it left in flight.
  void send_and_end(const Bytes& frame) {
    EXPECT_TRUE(send(frame));
    script.thread_ended(std::this_thread::get_id());
  }
  bool wait_events(size_t n) {
    return script.wait_until([&] { return script.events.size() >= n; });
  }
  // The reader went back to waiting with nothing left to read.
  bool wait_reader_idle(int idle_reads_before) {
    return script.wait_until([&] { return script.rx.empty() && script.idle_reads > idle_reads_before; });
  }
  bool sender_never_waited() {
    std::lock_guard<std::mutex> g(script.mu);
    for (const auto& id : script.writer_calls) {
      if (id == std::this_thread::get_id()) return false;
    }
    return true;
  }

  Script script;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::LogCapture log;
  platform::Event stop;
  std::unique_ptr<SerialConnection> conn;
};

const Bytes kF1 = wire_frame("{\"n\":1}");
const Bytes kF2 = wire_frame("{\"n\":2}");
const Bytes kF3 = wire_frame("{\"n\":3}");
const Bytes kF4 = wire_frame("{\"n\":4}");

TEST_F(SerialBatchingTest, AnIdleConnectionWritesOnTheSendersThread) {
  ASSERT_TRUE(open_and_start());
  ASSERT_TRUE(send(kF1));
  // Already on the port when the send returns, and no writer call was needed.
  EXPECT_EQ(script.snapshot(), std::vector<std::string>{"now:" + text_of(kF1)});
  ASSERT_TRUE(send(kF2));
  EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"now:" + text_of(kF1), "now:" + text_of(kF2)}));
  const std::string line = "SERIAL WRITE " + std::to_string(kF1.size()) + " bytes (written=" +
                           std::to_string(kF1.size()) + ")";
  EXPECT_EQ(log.lines_starting("SERIAL WRITE"), (std::vector<std::string>{line, line}));
}

TEST_F(SerialBatchingTest, WhatThePortCannotTakeAtOnceGoesToTheWriter) {
  struct Case {
    size_t budget;
  };
  for (const Case c : {Case{0}, Case{1}, Case{6}, Case{14}}) {
    SCOPED_TRACE(c.budget);
    script.events.clear();
    script.now_budget = c.budget;
    ASSERT_TRUE(open_and_start());
    ASSERT_TRUE(send(kF1));
    ASSERT_TRUE(wait_events(2));
    const std::string whole = text_of(kF1);
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"now:" + whole.substr(0, c.budget),
                                                           "write:" + whole.substr(c.budget)}));
    EXPECT_TRUE(sender_never_waited());
    serial_close(*conn);
    // One line per frame, counting the bytes both paths gave the port.
    EXPECT_EQ(log.lines_starting("SERIAL WRITE").back(), "SERIAL WRITE " + std::to_string(kF1.size()) +
                                                          " bytes (written=" + std::to_string(kF1.size()) + ")");
  }
}

TEST_F(SerialBatchingTest, FramesQueuedBehindABusyWriterKeepTheirOrder) {
  script.now_budget = 0;
  script.hold = true;
  ASSERT_TRUE(open_and_start());
  ASSERT_TRUE(send(kF1));  // the port takes nothing at once: the writer gets it and stalls
  ASSERT_TRUE(script.wait_until([&] { return !script.writer_calls.empty(); }));
  {
    std::lock_guard<std::mutex> g(script.mu);
    script.now_budget = SIZE_MAX;  // the port would take the next frames at once...
  }
  ASSERT_TRUE(send(kF2));  // ...but they may not pass the frame the writer holds
  ASSERT_TRUE(send(kF3));
  EXPECT_EQ(conn->queued(), 2);
  script.set(&script.hold, false);
  ASSERT_TRUE(wait_events(4));
  EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"now:", "write:" + text_of(kF1), "write:" + text_of(kF2),
                                                         "write:" + text_of(kF3)}));
  EXPECT_TRUE(sender_never_waited());
  // Once the writer is idle again a send goes straight out.
  // Polled outside the script's lock: queued() takes the connection's queue lock.
  for (int i = 0; i < 10000 && conn->queued() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(conn->queued(), 0);
  ASSERT_TRUE(send(kF4));
  ASSERT_TRUE(wait_events(5));
  const std::string last = script.snapshot().back();
  EXPECT_TRUE(last == "now:" + text_of(kF4) || last == "write:" + text_of(kF4)) << last;
}

TEST_F(SerialBatchingTest, AWriteLeftInFlightIsFinishedByItsSenderBeforeWhatFollows) {
  script.fly = true;
  script.hold = true;
  ASSERT_TRUE(open_and_start());
  std::thread first([&] { EXPECT_TRUE(send(kF1)); });  // in flight; its sender waits for it
  std::thread::id first_id = first.get_id();
  ASSERT_TRUE(script.wait_until([&] { return !script.writer_calls.empty(); }));
  ASSERT_TRUE(send(kF2));  // behind it: queued, not started
  EXPECT_EQ(conn->queued(), 1);
  script.set(&script.hold, false);
  first.join();
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(script.snapshot(),
            (std::vector<std::string>{"now:" + text_of(kF1), "finish", "write:" + text_of(kF2)}));
  std::lock_guard<std::mutex> g(script.mu);
  ASSERT_FALSE(script.writer_calls.empty());
  EXPECT_EQ(script.writer_calls.front(), first_id);  // the finish ran on the sender's thread
}

// Senders are threads that end (the Net receive thread on a stop, a pipe thread when its
// client leaves): a frame one of them began must reach the port whole.
TEST_F(SerialBatchingTest, AFrameSentFromAThreadThatThenEndsArrivesWhole) {
  script.fly = true;
  script.cut_at_thread_end = true;
  ASSERT_TRUE(open_and_start());
  {
    // Held: the sender has every chance to end before the write completes.
    script.set(&script.hold, true);
    std::thread sender([&] { send_and_end(kF1); });
    const std::thread::id sender_id = sender.get_id();
    ASSERT_TRUE(script.wait_until([&] {
      const auto& e = script.events;
      const bool sender_finishes =
          std::find(script.writer_calls.begin(), script.writer_calls.end(), sender_id) != script.writer_calls.end();
      return sender_finishes || std::any_of(e.begin(), e.end(), [](const std::string& x) { return x.rfind("cut:", 0) == 0; });
    }));
    script.set(&script.hold, false);
    sender.join();
  }
  // Then a run of senders, each ending right after its send.
  const Bytes frames[] = {kF2, kF3, kF4};
  for (const Bytes& f : frames) {
    std::thread sender([&] { send_and_end(f); });
    sender.join();
  }
  serial_stop(*conn);
  std::vector<std::string> expected;
  for (const Bytes& f : {kF1, kF2, kF3, kF4}) {
    expected.push_back("now:" + text_of(f));
    expected.push_back("finish");
  }
  EXPECT_EQ(script.snapshot(), expected);
}

TEST_F(SerialBatchingTest, AStopWaitsForADirectWriteStillInFlight) {
  script.fly = true;
  script.hold = true;
  ASSERT_TRUE(open_and_start());
  std::thread sender([&] { EXPECT_TRUE(send(kF1)); });
  ASSERT_TRUE(script.wait_until([&] { return !script.writer_calls.empty(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    serial_stop(*conn);
    stopped.store(true);
  });
  // The stop may not pass the write (and so let the port be closed under it)...
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  script.set(&script.hold, false);
  sender.join();
  stopper.join();
  // ...and once it ends, nothing else is written twice.
  const auto events = script.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 1);
  EXPECT_EQ(events.front(), "now:" + text_of(kF1));
}

// Times in microseconds, as the reader's clock gives them: what counts as dense is decided
// below a millisecond, where a 16 ms tick (GetTickCount) sees reads 0 or 16 ms apart.
TEST(ReadBatcher, DenseReadsWaitALoneOneDoesNot) {
  struct Step {
    uint64_t now;
    uint32_t wait;
    bool full = false;
  };
  struct Case {
    const char* name;
    uint32_t batch_us;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first read and the one right behind it at once, then batches",
       1000, {{100000, 0}, {100125, 1000}, {101130, 1000}, {102250, 1000}}},
      {"a quiet spell ends the batching", 1000, {{100000, 0}, {100125, 1000}, {101125, 1000}, {150000, 0}, {200000, 0}}},
      {"just over the window is not dense", 1000, {{10000, 0}, {11001, 0}, {12002, 0}}},
      {"reports 125 us apart are dense", 1000, {{0, 0}, {125, 1000}, {1125, 1000}}},
      {"wider window", 2000, {{10000, 0}, {12000, 2000}, {14000, 2000}, {19000, 0}}},
      {"0 turns batching off", 0, {{5000, 0}, {5000, 0}, {5000, 0}}},
      {"a full read is followed at once", 1000, {{10000, 0}, {10100, 1000}, {11100, 0, true}, {11150, 0, true}, {11200, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBatcher b(c.batch_us);
    for (const Step& s : c.steps) EXPECT_EQ(b.after_data(s.now, s.full), s.wait) << "at " << s.now;
  }
}

TEST_F(SerialBatchingTest, ADenseStreamIsReadInBatchesALoneReportAtOnce) {
  const std::string p1 = "{\"r\":1}", p2 = "{\"r\":2}", p3 = "{\"r\":3}", p4 = "{\"r\":4}", p5 = "{\"r\":5}",
                    p6 = "{\"r\":6}";
  Bytes burst = wire_frame(p3);
  for (const std::string& p : {p4, p5}) {
    const Bytes f = wire_frame(p);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  script.rx = {wire_frame(p1), wire_frame(p2), burst};
  ASSERT_TRUE(open_and_start());
  ASSERT_TRUE(wait_reader_idle(0));
  int idle = 0;
  {
    std::lock_guard<std::mutex> g(script.mu);
    idle = script.idle_reads;
  }
  // A quiet spell, then a lone report: read and handed on with no wait before or after it.
  clock.advance(50);
  {
    std::lock_guard<std::mutex> g(script.mu);
    script.rx.push_back(wire_frame(p6));
    script.cv.notify_all();
  }
  ASSERT_TRUE(wait_reader_idle(idle));
  EXPECT_EQ(script.snapshot(),
            (std::vector<std::string>{"frame:" + p1, "frame:" + p2, "pause:1000", "frame:" + p3, "frame:" + p4,
                                      "frame:" + p5, "pause:1000", "frame:" + p6}));
}

TEST_F(SerialBatchingTest, AReadThatFilledItsBufferIsFollowedAtOnce) {
  // Ten frames of about 60 bytes: the first read takes 512 bytes of them (a full buffer,
  // more waiting), the next one the rest. No wait may come between the two.
  std::vector<std::string> payloads;
  Bytes stream;
  for (int i = 0; i < 10; ++i) {
    payloads.push_back("{\"r\":" + std::to_string(100 + i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}");
    const Bytes f = wire_frame(payloads.back());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_GT(stream.size(), platform::kSerialReadMax);
  const std::string lone = "{\"r\":1}", next = "{\"r\":2}";
  script.rx = {wire_frame(lone), wire_frame(next),
               Bytes(stream.begin(), stream.begin() + platform::kSerialReadMax),
               Bytes(stream.begin() + platform::kSerialReadMax, stream.end())};
  ASSERT_TRUE(open_and_start());
  ASSERT_TRUE(wait_reader_idle(0));
  std::vector<std::string> expected = {"frame:" + lone, "frame:" + next, "pause:1000"};
  for (const std::string& p : payloads) expected.push_back("frame:" + p);
  expected.push_back("pause:1000");
  EXPECT_EQ(script.snapshot(), expected);
}

}  // namespace
}  // namespace zarn
