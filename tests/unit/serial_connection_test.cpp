// Serial connection: open/close life cycle, transmit queue, writer and reader threads, loss
// notice, against the fake serial port.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using fakes::wire_frame;
using Bytes = std::vector<uint8_t>;

// Collects what the reader thread hands out; the test waits on it with a bound for failures.
class Inbox {
 public:
  // Registered at construction with the inbox's address passed as an integer context; it is turned
  // back into the Inbox here. The payload is copied into a string under the lock, so the reader
  // thread's buffer can be reused once this returns, and all waiters are woken.
  static void handler(const uint8_t* p, int n, intptr_t context) {
    auto* self = reinterpret_cast<Inbox*>(context);
    std::lock_guard<std::mutex> g(self->mu_);
    self->payloads_.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    self->cv_.notify_all();
  }
  // Records the generation number the connection passes to its loss notice, in arrival order, so a
  // test can check both how many notices came and which generation each named.
  void notice(int generation) {
    std::lock_guard<std::mutex> g(mu_);
    notices_.push_back(generation);
    cv_.notify_all();
  }
  // Bounded at ten seconds so a frame that never arrives fails the test's ASSERT instead of
  // hanging it; returns true as soon as at least n payloads are in.
  bool wait_payloads(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return payloads_.size() >= n; });
  }
  bool wait_notices(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return notices_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can compare it while the reader thread may
  // still be appending.
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> g(mu_);
    return payloads_;
  }
  std::vector<int> notices() {
    std::lock_guard<std::mutex> g(mu_);
    return notices_;
  }

 private:
  // One mutex guards both lists, and one condition variable serves both waits, which is why each
  // recorder notifies all waiters.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  std::vector<int> notices_;
};

// Members are built in declaration order, so log and clock exist before bus takes them; conn is
// declared last and so destroyed first, while the inbox its handlers point at and the bus it reads
// still exist.
class SerialConnectionTest : public ::testing::Test {
 protected:
  // The port is added to the fake bus before the connection is built from the bus's environment,
  // so every test can open it.
  SerialConnectionTest() : bus(clock, log.log()) {
    bus.add_port(kPort);
    conn = std::make_unique<SerialConnection>(bus.env());
    // The lambda carries the inbox address as an integer and forwards it through the static
    // handler.
    conn->set_frame_handler([ctx = reinterpret_cast<intptr_t>(&inbox)](const uint8_t* p, int n) { Inbox::handler(p, n, ctx); });
    conn->set_loss_notice([this](int g) { inbox.notice(g); });
  }

  // Start runs only when the open succeeded; a failed open leaves nothing started.
  bool open_and_start(uint32_t baud = 115200) {
    return serial_open(*conn, kPort, baud) && serial_start(*conn, &stop);
  }

  // Queues frame i, a frame whose text names its number.
  bool queue_numbered(int i) {
    // Frame i carries the text {"n":i}, so a test can tell from the written bytes which frame
    // reached the port.
    const Bytes f = wire_frame("{\"n\":" + std::to_string(i) + "}");
    return serial_queue_bytes(*conn, f.data(), f.size());
  }

  static constexpr const char* kPort = "ttyC0";
  fakes::LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  platform::Event stop;
  Inbox inbox;
  std::unique_ptr<SerialConnection> conn;
};

// The cases run in order on one connection and their arrangements carry over: the second holds the
// port, the third releases it before refusing its line settings. expected_lines counts the FAILED
// lines so far, and the third case must add none.
TEST_F(SerialConnectionTest, OpenFailuresAndTheirLogLines) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* port;
    const char* log_line;  // nullptr: none
  };
  const Case cases[] = {
      {"missing port", [] {}, "ttyNONE", "SERIAL open FAILED ttyNONE baud=115200 gle=2"},
      {"held elsewhere", [&] { bus.hold(kPort, true); }, kPort, "SERIAL open FAILED ttyC0 baud=115200 gle=5"},
      {"line settings refused", [&] { bus.hold(kPort, false); bus.fail_configure(kPort, true); }, kPort, nullptr},
  };
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_FALSE(serial_open(*conn, c.port, 115200));
    EXPECT_FALSE(conn->is_open());
    const auto lines = log.lines_starting("SERIAL open FAILED");
    if (c.log_line != nullptr) {
      ++expected_lines;
      ASSERT_EQ(lines.size(), expected_lines);
      EXPECT_EQ(lines.back(), c.log_line);
    }
    EXPECT_EQ(lines.size(), expected_lines);
  }
  // After every open failed there is no port, so a start is refused.
  EXPECT_FALSE(serial_start(*conn, &stop));
}

// The payload {"type":"mouse","x":1} is 22 characters, the number the frame line reports.
TEST_F(SerialConnectionTest, FramesReachTheHandlerWithTheirLogLines) {
  ASSERT_TRUE(open_and_start());
  bus.push_rx(kPort, wire_frame("{\"type\":\"mouse\",\"x\":1}"));
  ASSERT_TRUE(inbox.wait_payloads(1));
  EXPECT_EQ(inbox.payloads(), std::vector<std::string>{"{\"type\":\"mouse\",\"x\":1}"});
  // Waiting for the reader to go idle makes sure both RX log lines are written before they are
  // compared.
  ASSERT_TRUE(bus.wait_reader_idle(kPort));
  EXPECT_EQ(log.lines_starting("SERIAL RX"),
            (std::vector<std::string>{"SERIAL RX frame: 22 bytes payload",
                                      "SERIAL RX data: {\"type\":\"mouse\",\"x\":1}"}));
}

// The 11-byte text {"cmd":132} logs as 25 bytes, just as the 7-byte {"n":3} logs as 21 in the stop
// test: the framing adds 14 bytes in both.
TEST_F(SerialConnectionTest, WriterLogsWhatThePortTook) {
  ASSERT_TRUE(open_and_start());
  struct Case {
    size_t limit;
    const char* line;
  };
  const Case cases[] = {{SIZE_MAX, "SERIAL WRITE 25 bytes (written=25)"},
                        {10, "SERIAL WRITE 25 bytes (written=10)"},
                        {0, "SERIAL WRITE 25 bytes (written=0)"}};
  size_t n = 0;
  for (const Case& c : cases) {
    // The limit caps what the port takes from one write; the log line shows the full frame size
    // beside what was taken, down to 0. Each send waits for its own recorded write, so the cases
    // do not overlap.
    bus.set_write_limit(kPort, c.limit);
    ASSERT_TRUE(serial_send_json(*conn, "{\"cmd\":132}"));
    ASSERT_TRUE(bus.wait_writes(kPort, ++n));
  }
  serial_close(*conn);  // joins the writer: its last line is in
  EXPECT_EQ(log.lines_starting("SERIAL WRITE"),
            (std::vector<std::string>{cases[0].line, cases[1].line, cases[2].line}));
}

// Frame 0 sits in the blocked writer, so frames 1 to 65 all wait in the queue; it holds 64, so the
// 65th arrival pushes out frame 1, the oldest, and 65 writes follow: 0, then 2 to 65.
TEST_F(SerialConnectionTest, FullQueueDropsTheOldestAndKeepsOrder) {
  ASSERT_TRUE(open_and_start());
  bus.hold_writes(true);
  ASSERT_TRUE(queue_numbered(0));
  ASSERT_TRUE(bus.wait_write_blocked());  // the writer holds frame 0 in its hands
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(queue_numbered(i));
  EXPECT_EQ(conn->queued(), 64);
  bus.hold_writes(false);
  ASSERT_TRUE(bus.wait_writes(kPort, 65));
  serial_close(*conn);
  const auto writes = bus.writes(kPort);
  ASSERT_EQ(writes.size(), 65u);
  std::vector<int> expected = {0};
  for (int i = 2; i <= 65; ++i) expected.push_back(i);  // 1 was the oldest waiting
  for (size_t k = 0; k < writes.size(); ++k) {
    EXPECT_EQ(writes[k].bytes, wire_frame("{\"n\":" + std::to_string(expected[k]) + "}")) << k;
  }
}

// A 4097-byte entry is refused without being queued; 4096 is accepted, and queueing works on an
// open port before any start.
TEST_F(SerialConnectionTest, EntrySizeLimit) {
  ASSERT_TRUE(serial_open(*conn, kPort, 115200));
  const Bytes big(4097, 'b');
  EXPECT_FALSE(serial_queue_bytes(*conn, big.data(), 4097));
  EXPECT_EQ(conn->queued(), 0);
  EXPECT_TRUE(serial_queue_bytes(*conn, big.data(), 4096));
  EXPECT_EQ(conn->queued(), 1);

  ASSERT_TRUE(serial_start(*conn, &stop));  // a start begins with an empty queue
  EXPECT_EQ(conn->queued(), 0);
  ASSERT_TRUE(serial_queue_bytes(*conn, big.data(), 4096));
  ASSERT_TRUE(bus.wait_writes(kPort, 1));
  serial_close(*conn);
  const auto writes = bus.writes(kPort);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, Bytes(4096, 'b'));
  EXPECT_EQ(log.lines_starting("SERIAL WRITE"),
            std::vector<std::string>{"SERIAL WRITE 4096 bytes (written=4096)"});
}

// A stop with frames queued behind a held write: the held frame is written by the writer as usual,
// and the two behind it are written by the stop itself, with drain lines that have no written=
// count.
TEST_F(SerialConnectionTest, StopDrainsTheQueue) {
  ASSERT_TRUE(open_and_start());
  bus.hold_writes(true);
  ASSERT_TRUE(queue_numbered(1));
  ASSERT_TRUE(bus.wait_write_blocked());
  ASSERT_TRUE(queue_numbered(2));
  ASSERT_TRUE(queue_numbered(3));
  std::thread stopper([&] { serial_stop(*conn); });
  // Holding writes until writer_running() turns false leaves frames 2 and 3 for the stop's drain;
  // releasing earlier would let the writer log them as normal writes.
  ASSERT_TRUE(bus.wait_for([&] { return !conn->writer_running(); }));
  bus.hold_writes(false);
  stopper.join();
  EXPECT_TRUE(conn->is_open());  // stop keeps the port
  const auto writes = bus.writes(kPort);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].bytes, wire_frame("{\"n\":3}"));
  EXPECT_EQ(log.lines_starting("SERIAL WRITE"),
            (std::vector<std::string>{"SERIAL WRITE 21 bytes (written=21)",
                                      "SERIAL WRITE (drain) 21 bytes",
                                      "SERIAL WRITE (drain) 21 bytes"}));
  EXPECT_TRUE(inbox.notices().empty());
}

// The second close finds nothing open, so the bus still counts one closed port; close also clears
// the baud to 0.
TEST_F(SerialConnectionTest, CloseTwiceClosesOnce) {
  ASSERT_TRUE(open_and_start());
  serial_close(*conn);
  EXPECT_FALSE(conn->is_open());
  EXPECT_EQ(conn->baud(), 0u);
  EXPECT_EQ(bus.ports_closed(), 1);
  serial_close(*conn);
  EXPECT_EQ(bus.ports_closed(), 1);
  EXPECT_TRUE(inbox.notices().empty());
}

// The reopened port is closed without ever being started, and a second connection can then open
// the same port, which the fake allows only once it is free.
TEST_F(SerialConnectionTest, OpenedWithoutStartCanStillBeClosed) {
  ASSERT_TRUE(open_and_start());
  serial_close(*conn);
  ASSERT_TRUE(serial_open(*conn, kPort, 115200));
  serial_close(*conn);
  EXPECT_FALSE(conn->is_open());
  EXPECT_EQ(bus.ports_closed(), 2);
  SerialConnection other(bus.env());
  EXPECT_TRUE(serial_open(other, kPort, 115200));  // the port is free again
}

// The new open closes the held port first; its timeouts are 10 ms for reads and 100 ms for writes,
// and the next start advances the generation by exactly one.
TEST_F(SerialConnectionTest, OpenOnAnOpenPortReopensAtTheNewRate) {
  ASSERT_TRUE(open_and_start());
  const int before = conn->generation();
  // The fake refuses to open a port that is still held: success means it was closed first.
  ASSERT_TRUE(serial_open(*conn, kPort, 921600));
  EXPECT_EQ(conn->baud(), 921600u);
  EXPECT_EQ(bus.ports_closed(), 1);
  const auto opens = bus.opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].baud, 921600u);
  EXPECT_TRUE(opens[1].ok);
  EXPECT_EQ(opens[1].timeouts.read_total_constant_ms, 10u);
  EXPECT_EQ(opens[1].timeouts.write_total_constant_ms, 100u);
  ASSERT_TRUE(serial_start(*conn, &stop));
  EXPECT_EQ(conn->generation(), before + 1);
  EXPECT_TRUE(inbox.notices().empty());
}

// A second start on a running connection fails and leaves the generation alone; the reader and
// writer from the first start still carry a frame each way.
TEST_F(SerialConnectionTest, StartWithALiveReaderChangesNothing) {
  ASSERT_TRUE(open_and_start());
  const int gen = conn->generation();
  EXPECT_FALSE(serial_start(*conn, &stop));
  EXPECT_EQ(conn->generation(), gen);
  bus.push_rx(kPort, wire_frame("{\"still\":1}"));
  ASSERT_TRUE(inbox.wait_payloads(1));
  ASSERT_TRUE(serial_send_json(*conn, "{\"cmd\":1}"));
  ASSERT_TRUE(bus.wait_writes(kPort, 1));
}

// A thread that cannot be created: nothing is left running, the port stays open for the
// caller to close, and a later start works.
TEST_F(SerialConnectionTest, AThreadThatCannotBeCreatedFailsTheStart) {
  // starts_before_failure is how many thread starts succeed before one fails: 0 fails the first, 1
  // the second.
  struct Case {
    const char* name;
    int starts_before_failure;
  };
  const Case cases[] = {{"writer", 0}, {"reader", 1}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    ASSERT_TRUE(serial_open(*conn, kPort, 115200));
    bus.fail_thread_start_after(c.starts_before_failure);
    EXPECT_FALSE(serial_start(*conn, &stop));
    EXPECT_FALSE(conn->writer_running());
    EXPECT_TRUE(conn->is_open());
    // The FAILED line accumulates, so after case n there are exactly n of them.
    EXPECT_EQ(log.lines_starting("SERIAL start"),
              std::vector<std::string>(n, "SERIAL start FAILED ttyC0"));

    // The same open connection starts again without a reopen, and data then moves both ways.
    ASSERT_TRUE(serial_start(*conn, &stop));
    bus.push_rx(kPort, wire_frame("{\"up\":" + std::to_string(n) + "}"));
    ASSERT_TRUE(inbox.wait_payloads(n));
    ASSERT_TRUE(serial_send_json(*conn, "{\"cmd\":1}"));
    ASSERT_TRUE(bus.wait_writes(kPort, n));
    serial_close(*conn);
    EXPECT_FALSE(conn->is_open());
  }
  EXPECT_EQ(inbox.payloads(), (std::vector<std::string>{"{\"up\":1}", "{\"up\":2}"}));
  EXPECT_TRUE(inbox.notices().empty());
}

// The generation is read before the unplug, and the one notice must carry it; the close that
// follows posts nothing more.
TEST_F(SerialConnectionTest, UnplugPostsOneNoticeWithTheCurrentGeneration) {
  ASSERT_TRUE(open_and_start());
  const int gen = conn->generation();
  bus.unplug(kPort);
  ASSERT_TRUE(inbox.wait_notices(1));
  // The reader is gone but the connection stays running until it is closed.
  EXPECT_FALSE(serial_start(*conn, &stop));
  serial_close(*conn);
  EXPECT_EQ(inbox.notices(), std::vector<int>{gen});
}

// Each case ends a running connection on purpose; none of these ends may post a loss notice.
TEST_F(SerialConnectionTest, DeliberateEndsPostNoNotice) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"close", [&] { serial_close(*conn); }},
      {"stop", [&] { serial_stop(*conn); }},
      {"stop event", [&] {
         // The event is reset after the stop so the next case's start does not find it already
         // set.
         stop.set();
         serial_stop(*conn);
         stop.reset();
       }},
      {"reopen", [&] { serial_open(*conn, kPort, 230400); }},
      {"destruction", [&] { conn.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!conn) {
      conn = std::make_unique<SerialConnection>(bus.env());
      conn->set_loss_notice([this](int g) { inbox.notice(g); });
    }
    ASSERT_TRUE(open_and_start());
    c.end();
    // Closing after every case frees the port for the next case's open; after destruction conn is
    // null and this is skipped.
    if (conn) serial_close(*conn);
    EXPECT_TRUE(inbox.notices().empty());
  }
}

TEST_F(SerialConnectionTest, LongSilenceSwitchesToPollingThePort) {
  // Reads end only by their port time-out (10 ms of fake time each) until the silence
  // passes 4 s; then a bounded wait is used, and a read that does not complete by then
  // makes the reader check the port, which finally fails like an unplugged one.
  bus.set_idle_real_wait_ms(0);
  bus.set_stuck_reads(true);
  bus.fail_error_queries_after(3);
  ASSERT_TRUE(open_and_start());
  ASSERT_TRUE(inbox.wait_notices(1));
  serial_close(*conn);
  const std::vector<uint32_t> waits = bus.read_waits();
  size_t unbounded = 0;
  while (unbounded < waits.size() && waits[unbounded] == platform::kWaitForever) ++unbounded;
  EXPECT_EQ(unbounded, 401u);  // silences of 0, 10, ..., 4000 ms wait without limit
  // Each 500 ms wait that runs out is followed by a port query, so the four bounded waits match
  // the four queries below.
  ASSERT_EQ(waits.size(), unbounded + 4);
  for (size_t i = unbounded; i < waits.size(); ++i) EXPECT_EQ(waits[i], 500u);
  EXPECT_EQ(bus.error_queries(), 4);  // three answered, the fourth failed
  EXPECT_EQ(bus.cancels(), 2);        // the reader's own, then the close's
  EXPECT_EQ(inbox.notices(), std::vector<int>{1});
}

TEST_F(SerialConnectionTest, AnIdleReaderLooksAtThePortAfterALongSilence) {
  // The first read finds nothing (10 ms of fake time); the reader then waits for the next
  // byte, but not past 4 s of silence and one 500 ms period, and from then on looks at the
  // port every 500 ms. The port never fails a wait or a read: only its failing query shows
  // the loss.
  bus.set_idle_real_wait_ms(0);
  bus.set_idle_waits(true);
  bus.fail_error_queries_after(3);
  ASSERT_TRUE(open_and_start());
  const int gen = conn->generation();
  ASSERT_TRUE(inbox.wait_notices(1)) << "waits so far: " << ::testing::PrintToString(bus.idle_waits());
  serial_close(*conn);
  // 4490 is 4000 ms of quiet plus one 500 ms period, less the 10 ms the first read took; each
  // later wait runs to the next look.
  EXPECT_EQ(bus.idle_waits(), (std::vector<uint32_t>{4490, 500, 500, 500}));
  EXPECT_EQ(bus.error_queries(), 4);  // at 4500, 5000 and 5500 ms answered, at 6000 ms failed
  EXPECT_EQ(inbox.notices(), std::vector<int>{gen});
}

// Ticks in milliseconds; quiet 4000 ms, one look every 500 ms unless a case says otherwise.
TEST(QuietWatch, LooksAfterTheQuietSpellAndNeverWaitsPastTheNextLook) {
  struct Step {
    uint32_t now;
    uint32_t last_data;
    uint32_t wait;
    bool look;
  };
  struct Case {
    const char* name;
    uint32_t quiet_ms;
    uint32_t poll_ms;
    std::vector<Step> steps;
  };
  // 0xFFFFFF00 is 256 below the wrap, so kWrap + 4500 wraps to 4244 in unsigned arithmetic, and
  // the spell must still be measured as 4500 ms.
  constexpr uint32_t T = 100000;
  constexpr uint32_t kWrap = 0xFFFFFF00u;  // the tick wraps during the spell
  const Case cases[] = {
      {"first look after the quiet time and one period, then every period", 4000, 500,
       {{T + 10, T, 4490, false}, {T + 4500, T, 500, true}, {T + 5000, T, 500, true}}},
      {"a wait that ended early does not move the next look", 4000, 500,
       {{T + 4600, T, 500, true}, {T + 4700, T, 400, false}, {T + 5099, T, 1, false}, {T + 5100, T, 500, true}}},
      {"new data starts a new spell", 4000, 500,
       {{T + 4500, T, 500, true}, {T + 4510, T + 4505, 4495, false}, {T + 9005, T + 4505, 500, true}}},
      {"across the tick's wrap", 4000, 500,
       {{kWrap + 10, kWrap, 4490, false}, {kWrap + 4500, kWrap, 500, true}, {kWrap + 4600, kWrap, 400, false}}},
      {"a period of 0 looks every millisecond", 100, 0, {{T + 100, T, 1, false}, {T + 101, T, 1, true}, {T + 101, T, 1, false}}},
      {"the longest quiet time is still a bound", 0xFFFFFFFFu, 500, {{T, T, 0xFFFFFFFEu, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietWatch w(c.quiet_ms, c.poll_ms);
    for (const Step& s : c.steps) {
      // look starts as the opposite of the expected answer, so the check below fails unless
      // before_wait writes it on every call.
      bool look = !s.look;
      EXPECT_EQ(w.before_wait(s.now, s.last_data, &look), s.wait) << "at " << s.now;
      EXPECT_EQ(look, s.look) << "at " << s.now;
    }
  }
}

// The error state is reported once per 200 data reads: 199 reads give none, the 200th one report,
// and 400 reads make two port queries.
TEST_F(SerialConnectionTest, ReceiveErrorsAreReportedEvery200DataReads) {
  platform::SerialErrorState st;
  st.flags = platform::kSerialRxOverflow | platform::kSerialOverrun | platform::kSerialFraming;
  st.bytes_queued = 17;
  bus.set_error_state(st);
  ASSERT_TRUE(open_and_start());
  const Bytes chunk = {'n', 'o', 'i', 's', 'e'};
  const std::vector<std::string> report = {
      "SERIAL RX OVERFLOW: input buffer overflow, 17 bytes queued",
      "SERIAL RX OVERRUN: hardware buffer overrun",
      "SERIAL RX ERROR: framing/parity error (0x0000000B)"};
  struct Step {
    int reads;
    size_t reports;
  };
  const Step steps[] = {{199, 0}, {1, 1}, {199, 1}, {1, 2}};
  for (const Step& s : steps) {
    for (int i = 0; i < s.reads; ++i) bus.push_rx(kPort, chunk);
    ASSERT_TRUE(bus.wait_reader_idle(kPort));
    // The prefix SERIAL RX OV matches both the overflow and the overrun line, so each report adds
    // two.
    EXPECT_EQ(log.lines_starting("SERIAL RX OV").size(), 2 * s.reports);
    EXPECT_EQ(log.lines_starting("SERIAL RX ERROR").size(), s.reports);
  }
  const auto lines = log.lines_starting("SERIAL RX");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), report);
  EXPECT_EQ(bus.error_queries(), 2);
}

// The port is still queried at the 200th read, but with no flags set no RX line is logged.
TEST_F(SerialConnectionTest, ReadsReportNoFlagsWhenThePortHasNone) {
  ASSERT_TRUE(open_and_start());
  for (int i = 0; i < 200; ++i) bus.push_rx(kPort, Bytes{'x'});
  ASSERT_TRUE(bus.wait_reader_idle(kPort));
  EXPECT_EQ(bus.error_queries(), 1);
  EXPECT_TRUE(log.lines_starting("SERIAL RX").empty());
}

}  // namespace
}  // namespace zarn
