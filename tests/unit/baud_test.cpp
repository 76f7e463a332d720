// Rate detection and rate switching against scripted devices on the fake serial port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/baud.h"
#include "device/frame.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using fakes::wire_frame;
using Bytes = std::vector<uint8_t>;

// Every port script, write, open and heard frame in these tests is keyed by this name.
constexpr const char* kPort = "ttyB0";

// Gives the rate of each open attempt in order, failed or not, which is the sequence of rates
// detect_baud tried.
std::vector<uint32_t> probed_rates(const fakes::FakeSerialBus& bus) {
  std::vector<uint32_t> out;
  for (const fakes::OpenAttempt& a : bus.opens()) out.push_back(a.baud);
  return out;
}

// The order alternates high and low table rates. The probe is command 132 framed as it goes on the
// wire. Only table rates pass baud_in_table, so 9600 and 0 are refused.
TEST(BaudTable, OrderAndProbeFrame) {
  const std::vector<uint32_t> order = {4000000, 115200, 3000000, 230400, 2000000,
                                       460800,  1500000, 921600, 1000000};
  std::vector<uint32_t> got;
  for (int i : kBaudDetectOrder) got.push_back(BAUD_TABLE[i]);
  EXPECT_EQ(got, order);
  EXPECT_EQ(Bytes(kRateProbeFrame, kRateProbeFrame + kRateProbeFrameSize), wire_frame("{\"cmd\":132}"));
  EXPECT_TRUE(baud_in_table(1000000));
  EXPECT_FALSE(baud_in_table(9600));
  EXPECT_FALSE(baud_in_table(0));
}

class DetectTest : public ::testing::Test {
 protected:
  // Real idle waits are off, so the fake bus never sleeps and time moves only on the fake clock.
  DetectTest() : bus(clock, log.log()) { bus.set_idle_real_wait_ms(0); }
  // Runs detection on the shared bus with the default timing.
  uint32_t detect() { return detect_baud(kPort, bus.env(), BaudTiming{}); }
  fakes::LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
};

TEST_F(DetectTest, EveryRateIsFoundAtItsPlaceInTheOrder) {
  const std::vector<uint32_t> order = {4000000, 115200, 3000000, 230400, 2000000,
                                       460800,  1500000, 921600, 1000000};
  // Each place gets a fresh bus with the device at that rate, and the device answers only there.
  // Detection therefore opens and closes the port once for every rate up to and including that
  // place: 230400 at place 3 costs four opens and four closes.
  for (size_t place = 0; place < order.size(); ++place) {
    SCOPED_TRACE(order[place]);
    fakes::FakeSerialBus b(clock);
    b.set_idle_real_wait_ms(0);
    b.add_port(kPort).rate = order[place];
    EXPECT_EQ(detect_baud(kPort, b.env(), BaudTiming{}), order[place]);
    EXPECT_EQ(probed_rates(b), std::vector<uint32_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(place) + 1));
    EXPECT_EQ(b.ports_closed(), static_cast<int>(place) + 1);  // the port is closed again
  }
}

TEST_F(DetectTest, SecondAndNinthProbe) {
  struct Case {
    uint32_t rate;
    std::vector<uint32_t> probes;
  };
  // The second rate and the ninth, last one.
  const Case cases[] = {
      {115200, {4000000, 115200}},
      {1000000, {4000000, 115200, 3000000, 230400, 2000000, 460800, 1500000, 921600, 1000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    fakes::FakeSerialBus b(clock);
    b.set_idle_real_wait_ms(0);
    b.add_port(kPort).rate = c.rate;
    EXPECT_EQ(detect_baud(kPort, b.env(), BaudTiming{}), c.rate);
    EXPECT_EQ(probed_rates(b), c.probes);
    // Each open purges, uses the detection time-outs and writes the probe once.
    EXPECT_EQ(b.purges(), static_cast<int>(c.probes.size()));
    for (const fakes::OpenAttempt& a : b.opens()) {
      // Each detection open sets a 1 ms read interval and a 50 ms total read constant.
      EXPECT_EQ(a.timeouts.read_interval_ms, 1u);
      EXPECT_EQ(a.timeouts.read_total_constant_ms, 50u);
    }
    const auto writes = b.writes(kPort);
    ASSERT_EQ(writes.size(), c.probes.size());
    for (const fakes::PortWrite& w : writes) EXPECT_EQ(w.bytes, wire_frame("{\"cmd\":132}"));
    // The device hears only the probe sent at its own rate; probes at other rates are lost.
    EXPECT_EQ(b.heard(kPort), (std::vector<fakes::HeardFrame>{{"{\"cmd\":132}", c.rate}}));
  }
}

TEST_F(DetectTest, Replies) {
  struct Case {
    const char* name;
    std::string reply;
    size_t split_at;
    uint32_t delay_ms;
    uint32_t expected;
  };
  // The prefix is 19 characters, so 235 padding bytes plus the closing quote and brace make
  // exactly 256 bytes. The case below shows that detection does not accept a reply this long.
  std::string long_reply = "{\"code\":200,\"pad\":\"";
  long_reply.append(256 - long_reply.size() - 2, 'p');
  long_reply += "\"}";
  // The reply is cut at byte 3 inside the marker or at its end, and still counts. A delay of 150
  // ms is accepted and 250 ms is not, so the default reply window lies between them. Code 500
  // counts as no answer.
  const Case cases[] = {
      {"plain", "{\"code\":200}", 0, 0, 460800},
      {"space after the colon", "{\"code\": 200,\"v\":1}", 0, 0, 460800},
      {"split over two reads", "{\"code\":200}", 12, 0, 460800},
      {"split inside the marker", "{\"code\":200}", 3, 0, 460800},
      {"within the reply window", "{\"code\":200}", 0, 150, 460800},
      {"after the reply window", "{\"code\":200}", 0, 250, 0},
      {"256-byte payload", long_reply, 0, 0, 0},
      {"error code", "{\"code\":500}", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSerialBus b(clock);
    b.set_idle_real_wait_ms(0);
    fakes::DeviceScript& dev = b.add_port(kPort);
    dev.rate = 460800;
    dev.probe_reply = c.reply;
    dev.split_reply_at = c.split_at;
    dev.reply_delay_ms = c.delay_ms;
    EXPECT_EQ(detect_baud(kPort, b.env(), BaudTiming{}), c.expected);
    // 460800 is sixth in the order, so success costs six opens and any failure tries all nine
    // rates.
    EXPECT_EQ(b.opens().size(), c.expected == 0 ? 9u : 6u);
  }
}

// A held port fails every open, so all nine rates are tried and 0 comes back without a log line.
TEST_F(DetectTest, APortThatCannotBeOpenedYieldsZero) {
  bus.add_port(kPort);
  bus.hold(kPort, true);
  EXPECT_EQ(detect(), 0u);
  const auto opens = bus.opens();
  ASSERT_EQ(opens.size(), 9u);
  for (const fakes::OpenAttempt& a : opens) EXPECT_FALSE(a.ok);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DetectTest, ASilentDeviceYieldsZeroWithoutLogLines) {
  // The device hears probes but never replies, so detection runs through every rate.
  bus.add_port(kPort).answer_probe = false;
  EXPECT_EQ(detect(), 0u);
  EXPECT_EQ(bus.opens().size(), 9u);
  EXPECT_EQ(bus.heard(kPort).size(), 1u);  // heard at its own rate only
  EXPECT_TRUE(log.lines().empty());
}

// Fixture with a device at 115200 and a connection to it, opened by start(). Frames and loss
// notices arrive from the connection's threads, so they are stored under mu and signalled on cv.
class SwitchTest : public ::testing::Test {
 protected:
  SwitchTest() : bus(clock, log.log()) {
    bus.add_port(kPort).rate = 115200;
    conn = std::make_unique<SerialConnection>(bus.env());
    // The handler reaches the fixture through an intptr_t context that on_frame casts back.
    conn->set_frame_handler([ctx = reinterpret_cast<intptr_t>(this)](const uint8_t* p, int n) { SwitchTest::on_frame(p, n, ctx); });
    conn->set_loss_notice([this](int g) {
      std::lock_guard<std::mutex> lk(mu);
      notices.push_back(g);
      cv.notify_all();
    });
  }
  static void on_frame(const uint8_t* p, int n, intptr_t ctx) {
    auto* self = reinterpret_cast<SwitchTest*>(ctx);
    std::lock_guard<std::mutex> lk(self->mu);
    self->frames.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    self->cv.notify_all();
  }
  // Opens at 115200, then starts the connection's threads with the fixture's stop event. Returns
  // false if either step fails.
  bool start() { return serial_open(*conn, kPort, 115200) && serial_start(*conn, &stop); }
  // Returns a copy taken under the lock, because the loss callback may append at the same time.
  std::vector<int> notices_now() {
    std::lock_guard<std::mutex> lk(mu);
    return notices;
  }
  // Bounded waits, for failures only.
  bool got_frame(const std::string& text) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate is checked before the first wait, so a frame that arrived before the call also
    // counts.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const std::string& f : frames) {
        if (f == text) return true;
      }
      return false;
    });
  }
  // Waits up to ten seconds for any loss notice.
  bool got_notice() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return !notices.empty(); });
  }

  fakes::LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  platform::Event stop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> notices;
  std::vector<std::string> frames;
  std::unique_ptr<SerialConnection> conn;
};

// Rates outside the table are refused before anything is written. The port stays at 115200 with
// the same generation, and its threads keep running, as the frame still arriving shows.
TEST_F(SwitchTest, RatesOutsideTheTableSendNothing) {
  ASSERT_TRUE(start());
  const int gen = conn->generation();
  for (uint32_t rate : {0u, 9600u, 115201u, 250000u, 8000000u}) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(switch_baud(*conn, rate, BaudTiming{}));
  }
  EXPECT_TRUE(conn->writer_running());
  EXPECT_EQ(conn->generation(), gen);
  EXPECT_EQ(conn->baud(), 115200u);
  bus.push_rx(kPort, wire_frame("{\"alive\":1}"));
  EXPECT_TRUE(got_frame("{\"alive\":1}"));
  serial_close(*conn);
  // Nothing was written, and the only open was the one start() made.
  EXPECT_TRUE(bus.writes(kPort).empty());
  EXPECT_EQ(bus.opens().size(), 1u);
}

TEST_F(SwitchTest, AClosedConnectionSendsNothing) {
  // Without an open connection the switch fails and no open is attempted.
  EXPECT_FALSE(switch_baud(*conn, 921600, BaudTiming{}));
  EXPECT_TRUE(bus.opens().empty());
}

TEST_F(SwitchTest, SuccessMovesTheDeviceAndPostsNoLoss) {
  ASSERT_TRUE(start());
  const int gen = conn->generation();
  // Command 133 goes out at the old rate. The port is then reopened at 921600 and probed there.
  ASSERT_TRUE(switch_baud(*conn, 921600, BaudTiming{}));
  EXPECT_TRUE(conn->is_open());
  EXPECT_EQ(conn->baud(), 921600u);
  EXPECT_EQ(conn->port_name(), kPort);
  EXPECT_FALSE(conn->writer_running());  // the caller restarts the threads
  EXPECT_EQ(bus.device_rate(kPort), 921600u);
  EXPECT_EQ(bus.heard(kPort), (std::vector<fakes::HeardFrame>{
                                  {"{\"cmd\":133,\"baud\":921600}", 115200},
                                  {"{\"cmd\":132}", 921600}}));
  // The probe went straight to the port, the switch command through the queue.
  const auto queue_lines = log.lines_starting("SERIAL WRITE");
  ASSERT_EQ(queue_lines.size(), 1u);
  // Either log form is accepted, depending on which path writes the queued command. Both report 39
  // bytes, the switch command with its framing.
  EXPECT_TRUE(queue_lines[0] == "SERIAL WRITE 39 bytes (written=39)" ||
              queue_lines[0] == "SERIAL WRITE (drain) 39 bytes")
      << queue_lines[0];
  // After the switch the port keeps a 1 ms read interval, a 10 ms total read constant and a 100 ms
  // total write constant, not the 50 ms detection setting.
  const platform::SerialTimeouts t = bus.current_timeouts(kPort);
  EXPECT_EQ(t.read_interval_ms, 1u);
  EXPECT_EQ(t.read_total_constant_ms, 10u);
  EXPECT_EQ(t.write_total_constant_ms, 100u);
  // Each successful switch reopens the port and raises the generation by one.
  EXPECT_EQ(conn->generation(), gen + 1);

  // Once the threads are restarted, frames at the new rate arrive, and the switch has posted no
  // loss notice.
  ASSERT_TRUE(serial_start(*conn, &stop));
  bus.push_rx(kPort, wire_frame("{\"after\":1}"));
  EXPECT_TRUE(got_frame("{\"after\":1}"));
  serial_close(*conn);
  EXPECT_TRUE(notices_now().empty());
}

TEST_F(SwitchTest, ALossAfterASwitchCarriesTheNewGeneration) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(switch_baud(*conn, 3000000, BaudTiming{}));
  ASSERT_TRUE(serial_start(*conn, &stop));
  // Read after the switch, so the loss must carry the switch's generation, not the one start()
  // had.
  const int gen = conn->generation();
  bus.unplug(kPort);
  ASSERT_TRUE(got_notice());
  serial_close(*conn);
  EXPECT_EQ(notices_now(), std::vector<int>{gen});
}

TEST_F(SwitchTest, NoAnswerAtTheNewRate) {
  // The device hears the command but stays at 115200, so the probe at 921600 goes unanswered.
  bus.add_port(kPort).follow_switch = false;
  ASSERT_TRUE(start());
  EXPECT_FALSE(switch_baud(*conn, 921600, BaudTiming{}));
  // Open at the new rate, threads stopped: the caller decides (switch back, or close).
  EXPECT_TRUE(conn->is_open());
  EXPECT_EQ(conn->baud(), 921600u);
  EXPECT_FALSE(conn->writer_running());
  EXPECT_EQ(bus.heard(kPort), (std::vector<fakes::HeardFrame>{
                                  {"{\"cmd\":133,\"baud\":921600}", 115200}}));
  serial_close(*conn);
  EXPECT_FALSE(conn->is_open());
  EXPECT_TRUE(notices_now().empty());
}

// Switching back after no answer, with the threads stopped: the command goes straight to the
// port at the rate it was left at, so a device that did move hears it there.
TEST_F(SwitchTest, SwitchingBackAfterNoAnswer) {
  using fakes::HeardFrame;
  struct Case {
    const char* name;
    bool follows;
    uint32_t reply_lost_at;
    std::vector<HeardFrame> heard;
  };
  // In the first case the device stayed at 115200: the switch-back at 2000000 goes unheard and the
  // probe at 115200 is answered. In the second the device moved and heard the probe there, but its
  // reply was lost. It then hears the switch-back at 2000000 and follows it.
  const Case cases[] = {
      {"the device never left", false, 0,
       {{"{\"cmd\":133,\"baud\":2000000}", 115200}, {"{\"cmd\":132}", 115200}}},
      {"the device moved but its answer was lost", true, 2000000,
       {{"{\"cmd\":133,\"baud\":2000000}", 115200},
        {"{\"cmd\":132}", 2000000},
        {"{\"cmd\":133,\"baud\":115200}", 2000000},
        {"{\"cmd\":132}", 115200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSerialBus b(clock, log.log());
    fakes::DeviceScript& d = b.add_port(kPort);
    d.follow_switch = c.follows;
    d.probe_reply_lost_at = c.reply_lost_at;
    SerialConnection link(b.env());
    ASSERT_TRUE(serial_open(link, kPort, 115200));
    ASSERT_TRUE(serial_start(link, &stop));
    ASSERT_FALSE(switch_baud(link, 2000000, BaudTiming{}));
    EXPECT_TRUE(switch_baud(link, 115200, BaudTiming{}));
    EXPECT_EQ(link.baud(), 115200u);
    EXPECT_EQ(b.device_rate(kPort), 115200u);
    EXPECT_EQ(b.heard(kPort), c.heard);
    // Written once, at the rate the port was left at.
    int back = 0;
    for (const fakes::PortWrite& w : b.writes(kPort)) {
      if (w.bytes == wire_frame("{\"cmd\":133,\"baud\":115200}")) {
        ++back;
        // In both cases the command goes out at 2000000, the rate the port was left at, whether or
        // not the device moved.
        EXPECT_EQ(w.rate, 2000000u);
      }
    }
    EXPECT_EQ(back, 1);
    serial_close(link);
  }
  EXPECT_TRUE(notices_now().empty());
}

TEST_F(SwitchTest, ReopenFailureLeavesTheConnectionClosed) {
  ASSERT_TRUE(start());
  // The reopen at the new rate fails once, so the connection ends up closed, with one open-failure
  // line and no loss notice.
  bus.fail_next_opens(kPort, 1);
  EXPECT_FALSE(switch_baud(*conn, 921600, BaudTiming{}));
  EXPECT_FALSE(conn->is_open());
  EXPECT_EQ(log.lines_starting("SERIAL open FAILED"),
            std::vector<std::string>{"SERIAL open FAILED ttyB0 baud=921600 gle=2"});
  serial_close(*conn);  // harmless
  EXPECT_TRUE(notices_now().empty());
  // A connection left closed by a failed switch can be opened again.
  EXPECT_TRUE(serial_open(*conn, kPort, 921600));
}

}  // namespace
}  // namespace zarn
