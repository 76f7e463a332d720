// Input monitor: reports parsed from device frames, the change test, the 20-byte datagram, the
// JSON fragments and the paced "monitor_data" thread.
#include "net/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <chrono>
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

using Packet = std::array<uint8_t, kMonitorPacketSize>;

// Records each datagram with its length, and each batch call's count, under one mutex, because
// reader threads call it concurrently. monitor_on reads an atomic flag, so tests can switch the
// stream off and on.
class RecordingDatagramSink final : public MonitorDatagramSink {
 public:
  bool monitor_on() const override { return on.load(); }
  void send_monitor_datagram(const uint8_t* packet, size_t length) override {
    std::lock_guard<std::mutex> g(mu_);
    lengths_.push_back(length);
    Packet p{};
    // Copies at most the packet size, so a longer length cannot overrun p. The real length is kept
    // in lengths_.
    std::memcpy(p.data(), packet, length < p.size() ? length : p.size());
    packets_.push_back(p);
  }
  // One call per batch: recorded as one entry in batches(), the packets as single ones.
  void send_monitor_datagrams(const uint8_t* packets, size_t count) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      batches_.push_back(count);
    }
    // The base version hands each packet of the batch to send_monitor_datagram, which is how
    // batched packets reach packets_.
    MonitorDatagramSink::send_monitor_datagrams(packets, count);
  }
  std::vector<Packet> packets() const {
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
  }
  std::vector<size_t> lengths() const {
    std::lock_guard<std::mutex> g(mu_);
    return lengths_;
  }
  std::vector<size_t> batches() const {
    std::lock_guard<std::mutex> g(mu_);
    return batches_;
  }

  std::atomic<bool> on{true};

 private:
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
  std::vector<size_t> lengths_;
  std::vector<size_t> batches_;
};

// A reply frame as a device sends it: the report is a JSON text inside the "data" string.
std::string frame(const std::string& message, const std::string& data, int code = 200) {
  // Escapes only quotes and backslashes, which is enough for the report texts built here; the
  // result goes inside the data string.
  std::string escaped;
  for (char c : data) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"data\":\"" +
         escaped + "\"}";
}

// A mouse reply with buttons b and coordinates x and y, and no wheel field.
std::string mouse(int b, int x, int y) {
  return frame("mouse", "{\"b\":" + std::to_string(b) + ",\"x\":" + std::to_string(x) +
                            ",\"y\":" + std::to_string(y) + "}");
}

// Direct path: the frame is parsed and any resulting datagram is sent at once.
void feed(Monitor& m, const std::string& text) {
  monitor_parse_frame(m, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// As the frame route hands a report over: its datagram waits for the end of the batch.
void feed_held(Monitor& m, const std::string& text) {
  // Slot 0, as the frame route does: the state changes at once, but the datagram waits in a queue
  // for on_batch_end.
  m.on_frame(0, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// Bytes 2 and 3 as a little-endian signed 16-bit value; for example, 0x05 0x00 gives 5.
int packet_x(const Packet& p) { return static_cast<int16_t>(p[2] | p[3] << 8); }

// Only the n bytes the call reports are kept.
std::string mouse_json(Monitor& m) {
  char out[kMonitorMouseJsonSize];
  const size_t n = monitor_mouse_json(m, out);
  return std::string(out, n);
}

std::string kbd_json(Monitor& m) {
  char out[kMonitorKbdJsonSize];
  const size_t n = monitor_kbd_json(m, out);
  return std::string(out, n);
}

// Lets a test pass a buffer too small for the body, to check the whole-or-nothing rule.
std::string body_json(Monitor& m, size_t size = kMonitorBodyRequestSize) {
  std::vector<char> out(size);
  const size_t n = monitor_body_json(m, out.data(), size);
  return std::string(out.data(), n);
}

std::vector<uint8_t> keys_of(const MonitorState& s) { return {s.keys, s.keys + 6}; }

class MonitorTest : public ::testing::Test {
 protected:
  // The sink is attached before any report, so every datagram is recorded.
  MonitorTest() { m.set_datagram_sink(&sink); }

  fakes::FakeClock clock;
  fakes::FakeUi ui;
  RecordingDatagramSink sink;
  // Declared last, so the clock, UI and sink already exist when it is built and are still alive
  // when it is destroyed.
  Monitor m{&ui, clock};
};

TEST_F(MonitorTest, MouseReportWithEscapedDataIsStoredAndSentAsOneDatagram) {
  const std::string text = R"({"code":200,"message":"mouse","data":"{\"b\":1,\"x\":5,\"y\":-2}"})";
  feed(m, text);

  const MonitorState s = m.state();
  EXPECT_EQ(s.buttons, 1);
  EXPECT_EQ(s.x, 5);
  EXPECT_EQ(s.y, -2);
  EXPECT_EQ(s.wheel, 0);
  EXPECT_EQ(s.mouse_valid, 1);
  EXPECT_EQ(s.kbd_valid, 0);

  // Traced: byte 1 is buttons 1, bytes 2 and 3 are x = 5, bytes 4 and 5 are y = -2 as 0xFE 0xFF,
  // bytes 6 and 7 are the wheel, bytes 0 and 8 hold 1 and 2, and the keyboard bytes stay zero
  // because no keyboard report came.
  const Packet expected{1, 1, 5, 0, 0xFE, 0xFF, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(sink.packets().size(), 1u);
  EXPECT_EQ(sink.packets()[0], expected);
  EXPECT_EQ(sink.lengths()[0], kMonitorPacketSize);

  // The same report again is no change: nothing more goes out.
  feed(m, text);
  EXPECT_EQ(sink.packets().size(), 1u);
}

TEST_F(MonitorTest, FramesThatChangeNothing) {
  // Each of these would change the state if it were taken.
  const std::string padded_ok = [] {
    std::string f = mouse(2, 7, 7);
    // Pads a valid frame with spaces to kMonitorFrameMax, 1023 bytes as asserted. One more space
    // gives the 1024-byte case, which is rejected.
    return f + std::string(static_cast<size_t>(kMonitorFrameMax) - f.size(), ' ');
  }();
  ASSERT_EQ(padded_ok.size(), 1023u);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"code 201", frame("mouse", R"({"b":2,"x":7,"y":7})", 201)},
      {"code 2000", frame("mouse", R"({"b":2,"x":7,"y":7})", 2000)},
      {"code as a string", R"({"code":"200","message":"mouse","data":"{\"b\":2,\"x\":7,\"y\":7}"})"},
      {"no code", R"({"message":"mouse","data":"{\"b\":2,\"x\":7,\"y\":7}"})"},
      {"no data", R"({"code":200,"message":"mouse","b":2,"x":7,"y":7})"},
      {"data not a string", R"({"code":200,"message":"mouse","data":{"b":2,"x":7,"y":7}})"},
      {"empty data", frame("mouse", "")},
      {"mouse without y", frame("mouse", R"({"b":2,"x":7})")},
      {"x not a number", frame("mouse", R"({"b":2,"x":"7","y":7})")},
      {"keyboard without mod", frame("kbd", R"({"n":1,"k":[4]})")},
      {"1024 bytes", padded_ok + " "},
  };
  // Each case uses a fresh monitor primed with one mouse report. A frame that was accepted would
  // change the state's byte image or send a second datagram.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDatagramSink s;
    Monitor fresh(nullptr, clock);
    fresh.set_datagram_sink(&s);
    feed(fresh, mouse(1, 5, -2));
    const MonitorState before = fresh.state();
    feed(fresh, c.text);
    const MonitorState after = fresh.state();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(s.packets().size(), 1u);
  }

  // One byte shorter is still looked at.
  feed(m, padded_ok);
  EXPECT_EQ(m.state().buttons, 2);
}

TEST_F(MonitorTest, MessageDecidesKeyboardOrMouse) {
  // Only exactly "kbd" is a keyboard report; anything else (or no message) is read as mouse.
  feed(m, frame("kbdx", R"({"mod":1,"b":3,"x":1,"y":2})"));
  EXPECT_EQ(m.state().kbd_valid, 0);
  EXPECT_EQ(m.state().buttons, 3);
  // No message, and spaces after the colons, still parse as a mouse report with x = -9.
  feed(m, R"({"code": 200,"data":"{\"b\":4,\"x\": -9,\"y\":2}"})");
  EXPECT_EQ(m.state().buttons, 4);
  EXPECT_EQ(m.state().x, -9);
  // Only the keyboard half is taken from a kbd report, so buttons stay at 4 even though the data
  // has b:5.
  feed(m, frame("kbd", R"({"mod":1,"b":5,"x":1,"y":2})"));
  EXPECT_EQ(m.state().kbd_valid, 1);
  EXPECT_EQ(m.state().buttons, 4);
}

TEST_F(MonitorTest, KeyboardReportRules) {
  struct Case {
    const char* data;
    int32_t mod, count, overflow;
    std::vector<uint8_t> keys;
  };
  // Rules traced from the table: a positive n caps the count, otherwise the parsed keys count, up
  // to six. Non-numbers such as x are skipped. 260 keeps its low byte, 4. An unclosed array still
  // yields its numbers. mod 511 and -1 both become 255. A non-number ov reads as 0.
  const Case cases[] = {
      // n 0 does not limit: all six parsed numbers count.
      {R"({"mod":2,"n":0,"k":[4,0,0,0,0,0]})", 2, 6, 0, {4, 0, 0, 0, 0, 0}},
      {R"({"mod":2,"n":2,"k":[4,5,6]})", 2, 2, 0, {4, 5, 6, 0, 0, 0}},
      {R"({"mod":2,"n":5,"k":[4,5]})", 2, 2, 0, {4, 5, 0, 0, 0, 0}},
      {R"({"mod":2,"n":-1,"k":[4,5]})", 2, 2, 0, {4, 5, 0, 0, 0, 0}},
      {R"({"mod":2,"k":[1,2,3,4,5,6,7,8]})", 2, 6, 0, {1, 2, 3, 4, 5, 6}},
      {R"({"mod":2,"k":[ 4 ,x, 260,]})", 2, 2, 0, {4, 4, 0, 0, 0, 0}},
      {R"({"mod":2,"k":[4,5)", 2, 2, 0, {4, 5, 0, 0, 0, 0}},
      {R"({"mod":2,"n":3})", 2, 0, 0, {0, 0, 0, 0, 0, 0}},
      {R"({"mod":511,"ov":1,"k":[9]})", 255, 1, 1, {9, 0, 0, 0, 0, 0}},
      {R"({"mod": -1,"ov":"x","k":[9]})", 255, 1, 0, {9, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Monitor fresh(nullptr, clock);
    // The mouse half is filled first, to show that a keyboard report leaves it alone.
    feed(fresh, frame("mouse", R"({"b":1,"x":2,"y":3})"));
    feed(fresh, frame("kbd", c.data));
    const MonitorState s = fresh.state();
    EXPECT_EQ(s.kbd_valid, 1);
    EXPECT_EQ(s.kbd_mod, c.mod);
    EXPECT_EQ(s.kbd_count, c.count);
    EXPECT_EQ(s.kbd_overflow, c.overflow);
    EXPECT_EQ(keys_of(s), c.keys);
    // The mouse half is untouched.
    EXPECT_EQ(s.mouse_valid, 1);
    EXPECT_EQ(s.x, 2);
  }
}

// With n 2 the third key, 6, is dropped. Byte 9 carries mod 2, bytes 10 and 11 carry keys 4 and 5,
// and the rest stay zero.
TEST_F(MonitorTest, DatagramCarriesOnlyTheCountedKeys) {
  feed(m, frame("kbd", R"({"mod":2,"n":2,"k":[4,5,6]})"));
  const Packet expected{1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(sink.packets().size(), 1u);
  EXPECT_EQ(sink.packets()[0], expected);
}

// Low-bit trace: b 511 gives 0xFF. x 70000 = 0x11170 gives 0x70 0x11. y -70000, whose low 16 bits
// are 0xEE90, gives 0x90 0xEE. The wheel -1 gives 0xFF 0xFF. mod 384 = 0x180 gives 0x80.
// monitor_packet builds the same image the sink received.
TEST_F(MonitorTest, DatagramTakesLowBitsOfEveryField) {
  feed(m, frame("mouse", R"({"b":511,"x":70000,"y":-70000,"wh":-1})"));
  feed(m, frame("kbd", R"({"mod":384,"k":[1,2,3,4,5,6]})"));
  const Packet expected{1, 0xFF, 0x70, 0x11, 0x90, 0xEE, 0xFF, 0xFF, 2, 0x80, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0};
  uint8_t out[kMonitorPacketSize];
  monitor_packet(m, out);
  EXPECT_EQ(std::memcmp(out, expected.data(), sizeof out), 0);
  ASSERT_EQ(sink.packets().size(), 2u);
  EXPECT_EQ(sink.packets()[1], expected);
}

// A change of wheel alone sends a second datagram; repeating it sends none.
TEST_F(MonitorTest, WheelAloneIsAChange) {
  feed(m, frame("mouse", R"({"b":0,"x":0,"y":0,"wh":0})"));
  feed(m, frame("mouse", R"({"b":0,"x":0,"y":0,"wh":-1})"));
  feed(m, frame("mouse", R"({"b":0,"x":0,"y":0,"wh":-1})"));
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1][6], 0xFF);
  EXPECT_EQ(packets[1][7], 0xFF);
  EXPECT_EQ(m.state().wheel, -1);
}

TEST_F(MonitorTest, ClearingAHalfMakesTheSameReportAChangeAgain) {
  const std::string kbd = frame("kbd", R"({"mod":2,"n":1,"k":[4]})");
  const std::string mse = mouse(1, 5, -2);
  feed(m, mse);
  feed(m, kbd);
  ASSERT_EQ(sink.packets().size(), 2u);

  // Clearing the keyboard half zeroes its fields and leaves the mouse values, so the same kbd
  // report becomes a change again.
  monitor_clear_device(m, true);
  MonitorState s = m.state();
  EXPECT_EQ(s.kbd_valid, 0);
  EXPECT_EQ(s.kbd_mod, 0);
  EXPECT_EQ(s.kbd_count, 0);
  EXPECT_EQ(keys_of(s), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(s.mouse_valid, 1);
  EXPECT_EQ(s.x, 5);
  feed(m, kbd);
  EXPECT_EQ(sink.packets().size(), 3u);

  // Clearing the mouse half zeroes buttons and coordinates, while the keyboard half keeps its
  // values.
  monitor_clear_device(m, false);
  s = m.state();
  EXPECT_EQ(s.mouse_valid, 0);
  EXPECT_EQ(s.buttons, 0);
  EXPECT_EQ(s.x, 0);
  EXPECT_EQ(s.y, 0);
  EXPECT_EQ(s.kbd_valid, 1);
  // Even a report of the other half now counts as a change.
  feed(m, kbd);
  EXPECT_EQ(sink.packets().size(), 4u);
  feed(m, kbd);
  EXPECT_EQ(sink.packets().size(), 4u);
}

// As a listener on the frame route: the lost slot's role picks the half that is cleared
// (no role counts as the mouse).
TEST_F(MonitorTest, ALostDeviceClearsTheHalfOfItsRole) {
  struct Case {
    int role;
    int32_t mouse_valid, kbd_valid;
  };
  const Case cases[] = {{ROLE_KBD, 1, 0}, {ROLE_MOUSE, 0, 1}, {ROLE_NONE, 0, 1}};
  // Each round refills both halves first, so only the clear caused by the lost role shows in the
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    feed(m, mouse(1, 5, -2));
    feed(m, frame("kbd", R"({"mod":2,"n":1,"k":[4]})"));
    m.on_device_lost(0, c.role);
    const MonitorState s = m.state();
    EXPECT_EQ(s.mouse_valid, c.mouse_valid);
    EXPECT_EQ(s.kbd_valid, c.kbd_valid);
    EXPECT_EQ(s.x, c.mouse_valid ? 5 : 0);
    EXPECT_EQ(s.kbd_mod, c.kbd_valid ? 2 : 0);
  }
}

// With the stream off, the state still updates but nothing is sent. Once it is on again, the next
// change (x = 6) goes out.
TEST_F(MonitorTest, NoDatagramWhileMonitorIsOff) {
  sink.on = false;
  feed(m, mouse(1, 5, -2));
  EXPECT_TRUE(sink.packets().empty());
  EXPECT_EQ(m.state().x, 5);
  sink.on = true;
  feed(m, mouse(1, 6, -2));
  EXPECT_EQ(sink.packets().size(), 1u);
}

// Before any report every field is zero and keys is empty. After reports, keys lists only the
// counted ones, [30,31]. The body needs one byte more than its text length; at exactly that length
// it writes nothing.
TEST_F(MonitorTest, Fragments) {
  EXPECT_EQ(mouse_json(m), R"("mouse":{"valid":0,"buttons":0,"x":0,"y":0})");
  EXPECT_EQ(kbd_json(m), R"("kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]})");
  EXPECT_EQ(body_json(m),
            R"("buttons":0,"x":0,"y":0,"wheel":0,"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]},"mouseValid":0)");

  feed(m, frame("mouse", R"({"b":3,"x":-12,"y":40,"wh":2})"));
  feed(m, frame("kbd", R"({"mod":5,"n":2,"ov":1,"k":[30,31,32]})"));
  EXPECT_EQ(mouse_json(m), R"("mouse":{"valid":1,"buttons":3,"x":-12,"y":40})");
  EXPECT_EQ(kbd_json(m), R"("kbd":{"valid":1,"mod":5,"count":2,"overflow":1,"keys":[30,31]})");
  const std::string body =
      R"("buttons":3,"x":-12,"y":40,"wheel":2,"kbd":{"valid":1,"mod":5,"count":2,"overflow":1,"keys":[30,31]},"mouseValid":1)";
  EXPECT_EQ(body_json(m), body);
  EXPECT_EQ(body_json(m, kMonitorBodyThreadSize), body);
  // Whole or nothing.
  EXPECT_EQ(body_json(m, body.size() + 1), body);
  EXPECT_EQ(body_json(m, body.size()), "");
}

// Waits (bounded) until the newest "monitor_data" line is `line`; returns all lines so far.
std::vector<std::string> wait_for_last_line(const fakes::FakeUi& ui, const std::string& line) {
  // Polls every 2 ms for up to 10 s. It returns whatever lines exist even on timeout, so the
  // caller's check reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines = ui.lines();
    if (!lines.empty() && lines.back() == line) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lines;
}

// The thread wraps the body as a monitor_data line. stop may be called twice, and a monitor cannot
// be started again after a stop.
TEST_F(MonitorTest, ThreadSendsTheNewestStateAfterAChange) {
  ASSERT_TRUE(m.start());
  feed(m, mouse(1, 5, -2));
  const std::string expected =
      "{\"type\":\"monitor_data\"," + body_json(m, kMonitorBodyThreadSize) + "}";
  const auto lines = wait_for_last_line(ui, expected);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), expected);
  m.stop();
  m.stop();  // runs once
  EXPECT_FALSE(m.start());
}

// 200 changes arrive faster than the thread writes, so it writes fewer lines than changes and the
// newest state is last, while each change still sends its own datagram.
TEST_F(MonitorTest, QuickChangesCollapseIntoFewEvents) {
  ASSERT_TRUE(m.start());
  constexpr int kChanges = 200;
  for (int i = 1; i <= kChanges; ++i) feed(m, mouse(0, i, 0));
  ASSERT_EQ(m.state().x, kChanges);
  const std::string newest =
      "{\"type\":\"monitor_data\"," + body_json(m, kMonitorBodyThreadSize) + "}";
  const auto lines = wait_for_last_line(ui, newest);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), newest);
  EXPECT_LT(lines.size(), static_cast<size_t>(kChanges));
  // Every datagram went out on its own.
  EXPECT_EQ(sink.packets().size(), static_cast<size_t>(kChanges));
}

// stop without start also rules out a later start, and no monitor_data line is written without the
// thread.
TEST_F(MonitorTest, StopWithoutStartAndNoEventsWithoutAThread) {
  feed(m, mouse(1, 5, -2));
  m.stop();
  EXPECT_FALSE(m.start());
  EXPECT_TRUE(ui.lines().empty());
  EXPECT_EQ(m.state().x, 5);  // the state stays readable
}

// Only the three real changes are queued; the repeat and the frame missing fields add none. At the
// batch end they leave in one call, in order.
TEST_F(MonitorTest, HeldDatagramsLeaveTogetherAtTheBatchEndInOrder) {
  feed_held(m, mouse(0, 1, 0));
  feed_held(m, mouse(0, 1, 0));  // no change: no datagram
  feed_held(m, mouse(0, 2, 0));
  feed_held(m, frame("mouse", "{\"b\":1}"));  // malformed: ignored
  feed_held(m, mouse(1, 3, 0));
  EXPECT_TRUE(sink.packets().empty()) << "nothing leaves before the batch ends";
  EXPECT_EQ(m.state().x, 3) << "the state is current at once";

  m.on_batch_end(0);
  ASSERT_EQ(sink.batches(), std::vector<size_t>{3});
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packet_x(packets[0]), 1);
  EXPECT_EQ(packet_x(packets[1]), 2);
  EXPECT_EQ(packet_x(packets[2]), 3);
  EXPECT_EQ(packets[2][1], 1);

  m.on_batch_end(0);  // an empty batch sends nothing
  EXPECT_EQ(sink.batches().size(), 1u);
  // A direct report (pipe injection, tests) still leaves at once.
  feed(m, mouse(0, 4, 0));
  ASSERT_EQ(sink.packets().size(), 4u);
  EXPECT_EQ(packet_x(sink.packets()[3]), 4);
}

// The queue holds 64: the 64th held report sends the full queue as one batch, and the remaining 5
// leave at the batch end, with x still in order from 1 to 69.
TEST_F(MonitorTest, ABatchLongerThanTheQueueSendsTheFullQueueFirst) {
  constexpr int kQueue = 64;
  for (int i = 1; i <= kQueue + 5; ++i) feed_held(m, mouse(0, i, 0));
  EXPECT_EQ(sink.batches(), std::vector<size_t>{kQueue});
  m.on_batch_end(0);
  EXPECT_EQ(sink.batches(), (std::vector<size_t>{kQueue, 5}));
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kQueue + 5));
  for (int i = 0; i < kQueue + 5; ++i) ASSERT_EQ(packet_x(packets[i]), i + 1) << i;
}

// Whether a held change is sent is decided when it is held. A change made while the stream was off
// is not sent, even if the stream is on by the batch end.
TEST_F(MonitorTest, HeldChangesWhileTheStreamIsOffAreNotSent) {
  sink.on = false;
  feed_held(m, mouse(0, 1, 0));
  sink.on = true;
  m.on_batch_end(0);
  EXPECT_TRUE(sink.packets().empty());
  feed_held(m, mouse(0, 2, 0));
  m.on_batch_end(0);
  ASSERT_EQ(sink.packets().size(), 1u);
  EXPECT_EQ(packet_x(sink.packets()[0]), 2);
}

// Two readers (mouse and keyboard) report at once, each either sending every report at once
// (batch 1) or holding its reports until the end of a batch, as the frame route does.
class MonitorReadersTest : public MonitorTest, public ::testing::WithParamInterface<int> {};

// Batch 1 sends each report at once; batch 8 holds reports and ends a batch every 8 frames.
INSTANTIATE_TEST_SUITE_P(Batches, MonitorReadersTest, ::testing::Values(1, 8));

TEST_P(MonitorReadersTest, TwoReadersAtOnce) {
  ASSERT_TRUE(m.start());
  constexpr int kFrames = 2000;
  const int batch = GetParam();
  auto report = [this, batch](int slot, int i, const std::string& text) {
    if (batch == 1) {
      feed(m, text);
      return;
    }
    feed_held(m, text);
    // The last frame also ends a batch, so no datagram stays held when the readers finish.
    if (i % batch == 0 || i == kFrames) m.on_batch_end(slot);
  };
  std::thread mouse_reader([&] {
    // Each mouse frame sets x = i and y = -i, so x + y is 0 modulo 2^16 in every datagram that
    // comes from one consistent state.
    for (int i = 1; i <= kFrames; ++i) report(0, i, mouse(i & 7, i, -i));
  });
  std::thread kbd_reader([&] {
    for (int i = 1; i <= kFrames; ++i) {
      // mod and the single key both get i & 0xFF, so bytes 9 and 10 must match in every datagram.
      const std::string k = std::to_string(i & 0xFF);
      report(1, i, frame("kbd", "{\"mod\":" + k + ",\"n\":1,\"k\":[" + k + "]}"));
    }
  });
  // Reads the fragments while the readers write, to check that state reads stay consistent under
  // concurrent updates.
  std::thread pipe_requests([this] {
    for (int i = 0; i < 200; ++i) {
      (void)body_json(m);
      (void)mouse_json(m);
    }
  });
  mouse_reader.join();
  kbd_reader.join();
  pipe_requests.join();
  m.stop();

  const MonitorState s = m.state();
  EXPECT_EQ(s.x, kFrames);
  EXPECT_EQ(s.y, -kFrames);
  EXPECT_EQ(s.kbd_mod, kFrames & 0xFF);
  EXPECT_EQ(s.keys[0], kFrames & 0xFF);

  // Every datagram is one consistent state: y is -x and the single key equals the modifier.
  const auto packets = sink.packets();
  // Each frame changes its own half, so each one is a change.
  EXPECT_EQ(packets.size(), static_cast<size_t>(2 * kFrames));
  for (const Packet& p : packets) {
    ASSERT_EQ(p[0], 1);
    ASSERT_EQ(p[8], 2);
    const auto x = static_cast<uint16_t>(p[2] | p[3] << 8);
    const auto y = static_cast<uint16_t>(p[4] | p[5] << 8);
    ASSERT_EQ(static_cast<uint16_t>(x + y), 0);
    ASSERT_EQ(p[10], p[9]);
  }
  // And each change left once, in order, with the state it made: every datagram differs from
  // the one before in exactly one half, and each half steps through all of its values.
  int mouse_steps = 0, kbd_steps = 0;
  // Starts from the image of an empty state, with only the fixed bytes 0 and 8 set, so the first
  // datagram differs in exactly one half.
  Packet before{};
  before[0] = 1;
  before[8] = 2;
  for (const Packet& p : packets) {
    const bool mouse_moved = !std::equal(p.begin(), p.begin() + 8, before.begin());
    const bool kbd_moved = !std::equal(p.begin() + 8, p.end(), before.begin() + 8);
    // If both halves changed, two changes were merged into one datagram; if neither did, a state
    // was sent twice.
    ASSERT_NE(mouse_moved, kbd_moved) << "a datagram repeated a state or merged two changes";
    mouse_steps += mouse_moved;
    kbd_steps += kbd_moved;
    before = p;
  }
  EXPECT_EQ(mouse_steps, kFrames);
  EXPECT_EQ(kbd_steps, kFrames);
}

}  // namespace
}  // namespace zarn
