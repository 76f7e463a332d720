// Device replies forwarded to the UI as "debug_response", the route of a received frame
// (probe, role by data, then each listener in order), and "device_lost" when a slot lets its
// device go.
#include "device/replies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/probe.h"
#include "device/slots.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/frame_recorder.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

// A connected UI that records every event line, and the log of the slot table.
class RepliesTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared. So log, bus_clock and bus exist before this
  // initializer list uses them, and slots, declared last, is built after every connection, event,
  // clock and listener it is handed.
  RepliesTest()
      : bus(bus_clock, log.log()), slots(&main_conn, &stop, bus.env(), BaudTiming{}, &clock) {
    bus.add_port("ttyR0");
    bus.add_port("ttyR1");
    // The reply forwarder is listed last. That is why the routing test sees both recorders called
    // before any event line is written, and why the detach test sees the first recorder told of a
    // loss while the UI still has nothing.
    slots.router.set_listeners({&first, &second, &replies});
  }

  // Passes the string's bytes with their exact size, so embedded zero bytes are kept, as the
  // zero-byte case below needs.
  void reply(const std::string& payload) {
    handle_device_reply(&ui, log.log(), reinterpret_cast<const uint8_t*>(payload.data()),
                        static_cast<int>(payload.size()));
  }

  fakes::LogCapture log;
  fakes::FakeUi ui;
  fakes::FakeClock bus_clock{fakes::kSerialClockStartMs};
  fakes::FakeClock clock;
  fakes::FakeSerialBus bus;
  platform::Event stop;
  SerialConnection main_conn{bus.env()};
  fakes::FrameRecorder first;
  fakes::FrameRecorder second;
  // Writes to the same fake UI the tests read, so forwarded replies show up in ui.written().
  ReplyForwarder replies{&ui, log.log()};
  DeviceSlots slots;
};

TEST_F(RepliesTest, DebugResponseForwarding) {
  // A 20-byte prefix, 4000 data bytes and 2 closing bytes make a 4022-byte reply that is forwarded
  // whole. The same build with 4100 data bytes gives 4122 bytes and is dropped with no log line.
  std::string long_body = "{\"code\":700,\"data\":\"";
  long_body.append(4000, 'd');
  long_body += "\"}";
  std::string too_long = "{\"code\":700,\"data\":\"";
  too_long.append(4100, 'd');
  too_long += "\"}";
  struct Case {
    std::string reply;
    std::string line;     // empty: nothing is sent
    std::string dropped;  // the log line of a reply dropped as unfit for an event line
  };
  // Read together, the cases forward codes 100 to 104, codes 700 to 718, and 200 only when it
  // carries a non-empty message. The event line is the reply with its opening brace replaced by
  // the type field, with spacing kept as it came.
  const Case cases[] = {
      {"{\"code\":200,\"message\":\"ok\"}", "{\"type\":\"debug_response\",\"code\":200,\"message\":\"ok\"}\n", ""},
      {"{\"code\":200,\"message\":\"mouse\",\"data\":\"{\\\"b\\\":1}\"}",
       "{\"type\":\"debug_response\",\"code\":200,\"message\":\"mouse\",\"data\":\"{\\\"b\\\":1}\"}\n", ""},
      {"{\"code\":200}", "", ""},
      {"{\"code\":200,\"message\":\"\"}", "", ""},
      {"{\"code\":700,\"v\":1}", "{\"type\":\"debug_response\",\"code\":700,\"v\":1}\n", ""},
      {"{\"code\":718}", "{\"type\":\"debug_response\",\"code\":718}\n", ""},
      {"{\"code\":699}", "", ""},
      {"{\"code\":719}", "", ""},
      {"{\"code\":100,\"data\":{\"a\":[1,2]}}",
       "{\"type\":\"debug_response\",\"code\":100,\"data\":{\"a\":[1,2]}}\n", ""},
      {"{\"code\":104}", "{\"type\":\"debug_response\",\"code\":104}\n", ""},
      {"{\"code\":99}", "", ""},
      {"{\"code\":105}", "", ""},
      {"{\"code\":711,\"hex\":\"0902\"}", "{\"type\":\"debug_response\",\"code\":711,\"hex\":\"0902\"}\n", ""},
      {"{\"code\":  702}", "{\"type\":\"debug_response\",\"code\":  702}\n", ""},
      {"{\"code\" :702}", "", ""},  // no "code": text: code 0
      {"{\"message\":\"ok\"}", "", ""},
      {"{\"code\":500,\"message\":\"busy\"}", "", ""},
      {"{\"code\":702}\n", "", ""},
      {" {\"code\":702}", "", ""},
      {"{\"code\":702,\"m\":\"a\nb\"}", "", "DEVICE reply dropped: control character (22 bytes)"},
      {"{\"code\":702,\"m\":\"a\rb\"}", "", "DEVICE reply dropped: control character (22 bytes)"},
      {std::string("{\"code\":702,\"m\":\"a\0b\"}", 22), "",
       "DEVICE reply dropped: control character (22 bytes)"},
      {"{\"code\":702,\"m\":\"a\tb\"}", "", "DEVICE reply dropped: control character (22 bytes)"},
      {"{\"code\":702,\"m\":\"a\x1b[0m\"}", "", "DEVICE reply dropped: control character (24 bytes)"},
      {"{\"code\":702,\"m\":\"\xff\"}", "", "DEVICE reply dropped: not UTF-8 (20 bytes)"},
      {"{\"code\":702,\"m\":\"\xe8\xae\"}", "", "DEVICE reply dropped: not UTF-8 (21 bytes)"},
      {"{\"code\":702,\"m\":\"\xc0\xaf\"}", "", "DEVICE reply dropped: not UTF-8 (21 bytes)"},
      {"{\"code\":702,\"m\":\"\xed\xa0\x80\"}", "", "DEVICE reply dropped: not UTF-8 (22 bytes)"},
      {"{\"code\":702,\"m\":\"设备\x7f\"}", "{\"type\":\"debug_response\",\"code\":702,\"m\":\"设备\x7f\"}\n", ""},
      {long_body, "{\"type\":\"debug_response\"," + long_body.substr(1, long_body.size() - 2) + "}\n", ""},
      {too_long, "", ""},
  };
  // Each case is measured only against what was written and logged after it started, so earlier
  // output does not leak into later expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const size_t before = ui.written().size();
    const size_t logged = log.lines().size();
    reply(c.reply);
    EXPECT_EQ(ui.written().substr(before), c.line);
    const std::vector<std::string> lines = log.lines();
    // A case gains exactly one log line when it is dropped as unfit and none otherwise. A leading
    // space, a trailing newline or no readable code drops a reply silently. Tab, carriage return,
    // newline, zero and escape bytes are named as control characters, while DEL and multi-byte
    // text pass. A lone 0xff byte, a cut-off sequence, an overlong form and an encoded surrogate
    // are named as not UTF-8.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
              c.dropped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dropped});
  }
}

TEST_F(RepliesTest, LengthLimits) {
  // 7 bytes are not looked at; the shortest reply that can carry a code is longer anyway.
  handle_device_reply(&ui, log.log(), reinterpret_cast<const uint8_t*>("{\"code\":700}"), 7);
  // A null buffer with a non-zero length has to be ignored rather than read.
  handle_device_reply(&ui, log.log(), nullptr, 20);
  std::string big = "{\"code\":700";
  // "{\"code\":700" is 11 bytes, so padding with 8000 - 11 - 1 spaces and the closing brace gives
  // exactly 8000 bytes.
  big.append(8000 - big.size() - 1, ' ');
  big += "}";
  reply(big);  // 8000 bytes: dropped before anything is read
  // None of the three calls may write any event.
  EXPECT_EQ(ui.written(), "");
}

TEST_F(RepliesTest, ListenersHearEachFrameInOrderAfterRoleByData) {
  // slot_attach returns the slot index on success, 0 here.
  ASSERT_EQ(slot_attach(slots, 0, "ttyR0", 115200), 0);
  std::vector<std::string> seen;
  // Runs just before the first recorder records the frame. It captures the slot's role and the
  // event bytes so far: role=1 shows the role was already taken from the mouse report, and
  // events=0 shows the UI is still untouched.
  first.before = [&] {
    seen.push_back("first role=" + std::to_string(slots.slot[0].role.load()) +
                   " events=" + std::to_string(ui.written().size()));
  };
  second.before = [&] { seen.push_back("second events=" + std::to_string(ui.written().size())); };
  const std::string report = "{\"code\":200,\"message\":\"mouse\"}";
  const auto* bytes = reinterpret_cast<const uint8_t*>(report.data());
  const int n = static_cast<int>(report.size());
  slots.router.slot_frame(0, bytes, n);
  // Role by data first, then the listeners in their order, the UI's last.
  EXPECT_EQ(seen, (std::vector<std::string>{"first role=1 events=0", "second events=0"}));
  EXPECT_EQ(first.calls(), std::vector<std::string>{"frame 0 " + report});
  EXPECT_EQ(second.calls(), std::vector<std::string>{"frame 0 " + report});
  EXPECT_EQ(ui.written(), "{\"type\":\"debug_response\",\"code\":200,\"message\":\"mouse\"}\n");

  // The main connection: no role, the listeners all the same.
  first.clear();
  // Frames from the main connection reach listeners with slot -1.
  slots.router.main_frame(bytes, n);
  EXPECT_EQ(first.calls(), std::vector<std::string>{"frame -1 " + report});
  // A frame for a slot outside the table goes nowhere.
  first.clear();
  // Index 2 is past the table, and -1 is refused on the slot path even though listeners use it to
  // mean the main connection.
  slots.router.slot_frame(2, bytes, n);
  slots.router.slot_frame(-1, bytes, n);
  EXPECT_EQ(first.calls(), std::vector<std::string>{});
}

TEST_F(RepliesTest, ProbeTakesItsRepliesOnlyWhileItRuns) {
  ASSERT_EQ(slot_attach(slots, 0, "ttyR0", 115200), 0);
  const std::string config = "{\"code\":711,\"hex\":\"09021200010100A032090400000103010200\"}";
  const std::string info = "{\"code\":715,\"data\":\"{\\\"vid\\\":1,\\\"pid\\\":2}\"}";
  auto rx = [&](const std::string& p) {
    slots.router.slot_frame(0, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()));
  };
  // The running probe takes the first configuration and information replies. Neither the UI nor
  // the listeners see them, and once the information reply arrives probe_done is set.
  rx(config);
  rx(info);
  EXPECT_EQ(ui.written(), "");
  EXPECT_EQ(first.calls(), std::vector<std::string>{});
  EXPECT_TRUE(slots.slot[0].probe_done.load());
  // With the probe finished, the same configuration reply takes the normal route, to the listeners
  // and on to the UI, since 711 is a forwarded code.
  rx(config);
  // substr(1) drops the reply's opening brace, so the expected line is the type prefix followed by
  // the rest of the reply unchanged.
  EXPECT_EQ(ui.written(), "{\"type\":\"debug_response\"," + config.substr(1) + "\n");
  EXPECT_EQ(first.calls(), std::vector<std::string>{"frame 0 " + config});
  // The main connection has no probe: forwarded at once.
  const size_t before = ui.written().size();
  slots.router.main_frame(reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size()));
  EXPECT_EQ(ui.written().substr(before), "{\"type\":\"debug_response\"," + info.substr(1) + "\n");
}

TEST_F(RepliesTest, InjectedDataSkipsTheProbe) {
  ASSERT_EQ(slot_attach(slots, 1, "ttyR1", 115200), 1);
  const std::string info = "{\"code\":715,\"data\":\"{\\\"vid\\\":1,\\\"pid\\\":2}\"}";
  const std::string kbd = "{\"code\":200,\"message\":\"kbd\"}";
  // An injected information reply goes straight to the listeners: the probe does not take it and
  // got_info stays false.
  slots.router.inject(1, reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size()));
  EXPECT_FALSE(slots.slot[1].got_info.load());
  // Injected data still sets the role from the report, here the keyboard role.
  slots.router.inject(1, reinterpret_cast<const uint8_t*>(kbd.data()), static_cast<int>(kbd.size()));
  EXPECT_EQ(slots.slot[1].role.load(), ROLE_KBD);
  EXPECT_EQ(second.calls(), (std::vector<std::string>{"frame 1 " + info, "frame 1 " + kbd}));
}

TEST_F(RepliesTest, DetachReportsTheLostDeviceOnce) {
  struct Case {
    int slot;
    int role;  // -1: left to the probe
    const char* word;
    int told_role;
  };
  const Case cases[] = {
      {0, -1, "none", ROLE_NONE},
      {1, ROLE_MOUSE, "mouse", ROLE_MOUSE},
      {0, ROLE_KBD, "kbd", ROLE_KBD},
  };
  // The log keeps lines from earlier cases, so the expected lost lines build up across the loop.
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    first.clear();
    second.clear();
    // Slot 0 is attached in two cases, so the first case's detach must leave it free for the
    // third.
    ASSERT_EQ(slot_attach(slots, c.slot, c.slot == 0 ? "ttyR0" : "ttyR1", 115200), c.slot);
    if (c.role >= 0) {
      ASSERT_TRUE(slot_set_role(slots, c.slot, c.role));
    }
    const size_t before = ui.written().size();
    // The sentinel stays if the first recorder is never told of the loss, so that outcome fails
    // the check below instead of passing as an empty string.
    std::string ui_at_first = "unset";
    // The hook captures the loop-local before by reference.
    first.before = [&] { ui_at_first = ui.written().substr(before); };
    slot_detach(slots, c.slot);
    slot_detach(slots, c.slot);  // nothing left to release: no second report
    // Cleared before the iteration ends, so no later call reads a variable that no longer exists.
    first.before = nullptr;
    EXPECT_EQ(ui.written().substr(before),
              "{\"type\":\"device_lost\",\"dev\":" + std::to_string(c.slot) + ",\"role\":\"" +
                  c.word + "\",\"message\":\"设备已断开\"}\n");
    // The listeners before the UI's hear of it before the UI is told.
    EXPECT_EQ(ui_at_first, "");
    // Listeners hear "lost <slot> <role>". A slot left to the probe reports ROLE_NONE, shown as
    // the word none.
    const std::vector<std::string> told = {"lost " + std::to_string(c.slot) + " " +
                                           std::to_string(c.told_role)};
    EXPECT_EQ(first.calls(), told);
    EXPECT_EQ(second.calls(), told);
    lines.push_back("DEVICE slot=" + std::to_string(c.slot) + " role=" + c.word + " lost");
    EXPECT_EQ(log.lines_starting("DEVICE slot="), lines);
  }
}

TEST_F(RepliesTest, ReattachReportsThePreviousDevice) {
  ASSERT_EQ(slot_attach(slots, 1, "ttyR1", 115200), 1);
  ASSERT_TRUE(slot_set_role(slots, 1, ROLE_KBD));
  // Reattaching slot 1 to another port while it holds a keyboard first reports that keyboard lost.
  // The slot then starts over on the new port with ROLE_NONE.
  ASSERT_EQ(slot_attach(slots, 1, "ttyR0", 115200), 1);
  EXPECT_EQ(ui.written(),
            "{\"type\":\"device_lost\",\"dev\":1,\"role\":\"kbd\",\"message\":\"设备已断开\"}\n");
  EXPECT_EQ(slots.slot[1].port_name(), "ttyR0");
  EXPECT_EQ(slots.slot[1].role.load(), ROLE_NONE);
}

TEST_F(RepliesTest, LostReportForAnIndexOutsideTheTable) {
  // An index outside the table is not refused: the event, the log line and the listener calls all
  // go out, and ROLE_NONE reaches listeners as 0.
  slots.router.device_lost(5, ROLE_NONE);
  EXPECT_EQ(ui.written(),
            "{\"type\":\"device_lost\",\"dev\":5,\"role\":\"none\",\"message\":\"设备已断开\"}\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEVICE slot=5 role=none lost"});
  EXPECT_EQ(first.calls(), std::vector<std::string>{"lost 5 0"});
}

}  // namespace
}  // namespace zarn
