/*
 * Tests the two layers of zarnctl's live commands. First, parse_net_args, parse_monitor_args and
 * parse_guard_args turn command words into NetArgs, MonitorArgs or GuardArgs, or into an error
 * text. net_requests and guard_request then turn those into the JSON request lines. Second, the
 * format_* functions turn driver event lines, parsed through test::parse, into the text zarnctl
 * prints. Each test is a table of cases checked in a loop, and each failure message carries the
 * arguments or the line that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarnctl/live_format.h"
#include "zarnctl_test_util.h"

namespace zarn::ctl {
namespace {

using test::Args;
using test::parse;

// --- arguments -----------------------------------------------------------------------------

TEST(ZarnctlLiveArgs, NetRequestsOrUsageErrors) {
  struct Case {
    Args args;
    std::vector<std::string> requests;  // empty: a usage error
    std::string error;
  };
  // "stats" sends two requests, get_state then get_net_stat: format_net_stats needs both, taking
  // the service line from the state. The port must lie from 1 to 65535, and both bounds are tested
  // here. A bare positional port is refused rather than taken as --port.
  const Case cases[] = {
      {{"start"}, {R"({"type":"net_start"})"}, ""},
      {{"start", "--port", "6000"}, {R"({"type":"net_start","port":6000})"}, ""},
      {{"start", "--port", "65535"}, {R"({"type":"net_start","port":65535})"}, ""},
      {{"stop"}, {R"({"type":"net_stop"})"}, ""},
      {{"stats"}, {R"({"type":"get_state"})", R"({"type":"get_net_stat"})"}, ""},
      {{}, {}, "net needs an action: start, stop or stats"},
      {{"restart"}, {}, "net: unknown action 'restart' (start, stop or stats)"},
      {{"start", "--port"}, {}, "net start: --port needs a UDP port number from 1 to 65535"},
      {{"start", "--port", "0"}, {}, "net start: --port needs a UDP port number from 1 to 65535"},
      {{"start", "--port", "65536"}, {},
       "net start: --port needs a UDP port number from 1 to 65535"},
      {{"start", "--port", "-5"}, {}, "net start: --port needs a UDP port number from 1 to 65535"},
      {{"start", "--port", "80x"}, {}, "net start: --port needs a UDP port number from 1 to 65535"},
      {{"start", "5251"}, {}, "net start: unknown argument '5251'"},
      {{"stop", "now"}, {}, "net stop takes no arguments"},
      {{"stats", "--port", "1"}, {}, "net stats takes no arguments"},
  };
  for (const Case& c : cases) {
    NetArgs a;
    std::string error;
    const bool ok = parse_net_args(c.args, &a, &error);
    // Success must match whether any request is expected. ASSERT ends the test at the first
    // mismatch, so the branches below never read a result from a failed case.
    ASSERT_EQ(ok, !c.requests.empty()) << testing::PrintToString(c.args);
    if (ok) {
      EXPECT_EQ(net_requests(a), c.requests) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
    }
  }
}

TEST(ZarnctlLiveArgs, MonitorLimitsOrUsageErrors) {
  struct Case {
    Args args;
    bool ok;
    uint64_t count, limit_ms;
  };
  // 0 is the value of count and limit_ms when an option is absent, and an explicit 0 is refused.
  // --seconds takes fractions in milliseconds: 0.25 becomes 250 and 2 becomes 2000. "nan", a unit
  // suffix and 86401 are all refused.
  const Case cases[] = {
      {{}, true, 0, 0},
      {{"--count", "3"}, true, 3, 0},
      {{"--seconds", "2"}, true, 0, 2000},
      {{"--seconds", "0.25", "--count", "10"}, true, 10, 250},
      {{"--count", "0"}, false, 0, 0},
      {{"--count"}, false, 0, 0},
      {{"--count", "-1"}, false, 0, 0},
      {{"--seconds", "0"}, false, 0, 0},
      {{"--seconds", "-1"}, false, 0, 0},
      {{"--seconds", "1s"}, false, 0, 0},
      {{"--seconds", "nan"}, false, 0, 0},
      {{"--seconds", "86401"}, false, 0, 0},
      {{"--follow"}, false, 0, 0},
  };
  for (const Case& c : cases) {
    MonitorArgs a;
    std::string error;
    ASSERT_EQ(parse_monitor_args(c.args, &a, &error), c.ok) << testing::PrintToString(c.args);
    if (c.ok) {
      EXPECT_EQ(a.count, c.count);
      EXPECT_EQ(a.limit_ms, c.limit_ms);
    } else {
      // Only the error's prefix is checked: rfind at position 0 can only match at the start, so it
      // acts as a starts-with test.
      EXPECT_EQ(error.rfind("monitor: ", 0), 0u) << error;
    }
  }
}

TEST(ZarnctlLiveArgs, GuardRequestsOrUsageErrors) {
  struct Case {
    Args args;
    std::string request;  // empty: a usage error
    std::string error;
  };
  // --axis takes only lowercase x or y, and --duration takes 1000 to 15000 milliseconds inclusive.
  // The request always writes axis before duration: the third case gives --duration first, yet the
  // expected line lists axis first.
  const Case cases[] = {
      {{"run"}, R"({"type":"human_guard_begin"})", ""},
      {{"run", "--axis", "y"}, R"({"type":"human_guard_begin","axis":"y"})", ""},
      {{"run", "--duration", "1000", "--axis", "x"},
       R"({"type":"human_guard_begin","axis":"x","duration":1000})", ""},
      {{"run", "--duration", "15000"}, R"({"type":"human_guard_begin","duration":15000})", ""},
      {{"status"}, R"({"type":"human_guard_status"})", ""},
      {{}, "", "guard needs an action: run or status"},
      {{"stop"}, "", "guard: unknown action 'stop' (run or status)"},
      {{"run", "--axis", "z"}, "", "guard run: --axis takes x or y"},
      {{"run", "--axis", "Y"}, "", "guard run: --axis takes x or y"},
      {{"run", "--axis"}, "", "guard run: --axis takes x or y"},
      {{"run", "--duration", "999"}, "", "guard run: --duration needs 1000 to 15000 milliseconds"},
      {{"run", "--duration", "15001"}, "",
       "guard run: --duration needs 1000 to 15000 milliseconds"},
      {{"run", "--duration", "5s"}, "", "guard run: --duration needs 1000 to 15000 milliseconds"},
      {{"run", "x"}, "", "guard run: unknown argument 'x'"},
      {{"status", "--json"}, "", "guard status takes no arguments"},
  };
  for (const Case& c : cases) {
    GuardArgs a;
    std::string error;
    const bool ok = parse_guard_args(c.args, &a, &error);
    ASSERT_EQ(ok, !c.request.empty()) << testing::PrintToString(c.args);
    if (ok) {
      EXPECT_EQ(guard_request(a), c.request);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ZarnctlLiveArgs, ControlCharactersOfABadArgumentAreNotEchoed) {
  NetArgs a;
  std::string error;
  // The unknown action carries an escape sequence. The error may name the argument, but it must
  // not contain the ESC byte, so printing the message cannot drive the terminal.
  ASSERT_FALSE(parse_net_args({"st\x1b[2Jop"}, &a, &error));
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
}

// --- names ---------------------------------------------------------------------------------

TEST(ZarnctlLiveNames, ButtonsModifiersAndKeys) {
  // Bits 0 to 4 are named L, R, M, X1 and X2, and any higher bit is named bN. For 0x22, bits 1 and
  // 5 give "R b5". No bits set prints "-".
  EXPECT_EQ(button_names(0), "-");
  EXPECT_EQ(button_names(1), "L");
  EXPECT_EQ(button_names(0x1F), "L R M X1 X2");
  EXPECT_EQ(button_names(0x22), "R b5");
  EXPECT_EQ(modifier_names(0), "-");
  // Modifier bits follow the same scheme: 0x22 sets bits 1 and 5, giving LShift RShift, and 0x81
  // sets bits 0 and 7, giving LCtrl RGui.
  EXPECT_EQ(modifier_names(0x22), "LShift RShift");
  EXPECT_EQ(modifier_names(0x81), "LCtrl RGui");
  // A known usage prints as its name with the number in parentheses. Usages 4 to 29 are letters A
  // to Z, and 30 to 39 are the digits 1 to 9 followed by 0. A usage with no name, such as 0 or
  // 200, prints as the bare number.
  EXPECT_EQ(key_name(4), "A(4)");
  EXPECT_EQ(key_name(29), "Z(29)");
  EXPECT_EQ(key_name(30), "1(30)");
  EXPECT_EQ(key_name(39), "0(39)");
  EXPECT_EQ(key_name(44), "Space(44)");
  EXPECT_EQ(key_name(69), "F12(69)");
  EXPECT_EQ(key_name(82), "Up(82)");
  EXPECT_EQ(key_name(0), "0");
  EXPECT_EQ(key_name(200), "200");
}

// --- recorded events -----------------------------------------------------------------------
// Lines as the driver sent them, with zarn-devsim's mouse on the main serial connection.

TEST(ZarnctlLiveFormat, NetStartedAndStats) {
  // The id in the output is the event's mac member, shown unchanged.
  EXPECT_EQ(format_net_started(parse(
                R"({"type":"net_started","port":41061,"ip":"127.0.0.1","mac":"00000001"})")),
            "Net service running on 127.0.0.1:41061 (id 00000001)");

  const JsonValue running = parse(
      R"({"type":"state","serialConnected":true,"serialPort":"ttyZ0","serialBaud":115200,)"
      R"("netRunning":true,"netPort":41061,"netIp":"127.0.0.1","mouse":{"valid":0,"buttons":0,)"
      R"("x":0,"y":0},"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})");
  const JsonValue stat = parse(
      R"({"type":"net_stat","total":4,"c":{"mouse":2,"kbd":1,"ctrl":1,"other":0},)"
      R"("client":{"ip":"127.0.0.1","port":49005,"sessions":1,"seenMs":301,"active":1},)"
      R"("ring":[{"i":4,"ms":1008,"k":1,"ok":1,"n":"keyboard","d":"ctrl=0x02 n=2"},)"
      R"({"i":3,"ms":1008,"k":0,"ok":1,"n":"button","d":"LEFT b=0x01"},)"
      R"({"i":2,"ms":1008,"k":0,"ok":0,"n":"move","d":"x=5 y=-3"},)"
      R"({"i":1,"ms":8,"k":2,"ok":1,"n":"connect","d":"ACK"}]})");
  // Rows follow the ring in the order sent, which is newest first. k selects the kind (0 mouse, 1
  // kbd, 2 ctrl), and ok 0 prints as fail. Columns widen to their longest entry: "keyboard" sets
  // the name column to eight characters plus two spaces. "1 session" is singular because sessions
  // is 1.
  EXPECT_EQ(format_net_stats(&running, stat),
            "service   running on 127.0.0.1:41061\n"
            "client    127.0.0.1:49005, 1 session, last seen 301 ms ago (active)\n"
            "commands  4 handled: mouse 2, kbd 1, ctrl 1, other 0\n"
            "last commands, newest first:\n"
            "  seq    ms  kind   ok    name      detail\n"
            "    4  1008  kbd    ok    keyboard  ctrl=0x02 n=2\n"
            "    3  1008  mouse  ok    button    LEFT b=0x01\n"
            "    2  1008  mouse  fail  move      x=5 y=-3\n"
            "    1     8  ctrl   ok    connect   ACK\n");

  // After a stop: zero counts, no client, an empty ring.
  const JsonValue stopped = parse(
      R"({"type":"state","serialConnected":false,"serialPort":"","serialBaud":0,)"
      R"("netRunning":false,"netPort":5251,"netIp":"","mouse":{"valid":0,"buttons":0,"x":0,)"
      R"("y":0},"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})");
  const JsonValue zero = parse(
      R"({"type":"net_stat","total":0,"c":{"mouse":0,"kbd":0,"ctrl":0,"other":0},)"
      R"("client":{"ip":"","port":0,"sessions":0,"seenMs":0,"active":0},"ring":[]})");
  // A stopped service still shows its port. A client with an empty ip prints as "none", and an
  // empty ring replaces the whole table with one line.
  EXPECT_EQ(format_net_stats(&stopped, zero),
            "service   stopped (port 5251)\n"
            "client    none\n"
            "commands  0 handled: mouse 0, kbd 0, ctrl 0, other 0\n"
            "no commands recorded\n");
}

TEST(ZarnctlLiveFormat, NetStatsTextsFromTheNetworkCannotMoveTheCursor) {
  const JsonValue stat = parse(
      R"({"type":"net_stat","total":1,"c":{"mouse":0,"kbd":0,"ctrl":0,"other":1},)"
      R"("client":{"ip":"10.0.0.2","port":7,"sessions":3,"seenMs":12000,"active":0},)"
      R"("ring":[{"i":9,"ms":5,"k":3,"ok":0,"n":"unknown","d":"a\u001b[2Jb\nc"}]})");
  const std::string out = format_net_stats(nullptr, stat);
  EXPECT_EQ(out,
            "client    10.0.0.2:7, 3 sessions, last seen 12000 ms ago (inactive)\n"
            "commands  1 handled: mouse 0, kbd 0, ctrl 0, other 1\n"
            "last commands, newest first:\n"
            "  seq  ms  kind   ok    name     detail\n"
            "    9   5  other  fail  unknown  a [2Jb c\n");
}

TEST(ZarnctlLiveFormat, MonitorLines) {
  struct Case {
    std::string line, text;
  };
  // A side whose valid flag is 0 prints "no report" whatever its other members hold. Six zero keys
  // print "keys -". In the last case, buttons 5 (bits 0 and 2) gives "L M", mod 34 (0x22) gives
  // LShift RShift, usage 224 has no name, and overflow 1 appends "  overflow".
  const Case cases[] = {
      {R"({"type":"monitor_data","buttons":0,"x":0,"y":0,"wheel":0,"kbd":{"valid":0,"mod":0,)"
       R"("count":0,"overflow":0,"keys":[]},"mouseValid":0})",
       "mouse: no report   kbd: no report"},
      {R"({"type":"monitor_data","buttons":0,"x":2,"y":1,"wheel":0,"kbd":{"valid":0,"mod":0,)"
       R"("count":0,"overflow":0,"keys":[]},"mouseValid":1})",
       "mouse: buttons -  x 2  y 1  wheel 0   kbd: no report"},
      // A released keyboard reports six zeros: no key.
      {R"({"type":"monitor_data","buttons":0,"x":-2,"y":-1,"wheel":0,"kbd":{"valid":1,"mod":0,)"
       R"("count":6,"overflow":0,"keys":[0,0,0,0,0,0]},"mouseValid":1})",
       "mouse: buttons -  x -2  y -1  wheel 0   kbd: mod -  keys -"},
      {R"({"type":"monitor_data","buttons":5,"x":-300,"y":7,"wheel":-1,"kbd":{"valid":1,)"
       R"("mod":34,"count":2,"overflow":1,"keys":[4,224]},"mouseValid":1})",
       "mouse: buttons L M  x -300  y 7  wheel -1   kbd: mod LShift RShift  keys A(4) 224"
       "  overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_monitor(parse(c.line)), c.text) << c.line;
}

// The session of a recorded run, from its first running event to its end.
const char kRunningStart[] =
    R"({"type":"human_guard","phase":"running","session":46121669,"axis":"y","duration":1000,)"
    R"("elapsed":0,"frames":0,"timebase":"none","reason":"running","dirX":0,"dirY":0,)"
    R"("x":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,"reliable":false,)"
    R"("recent":[]},"y":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,)"
    R"("reliable":false,"recent":[]}})";
const char kRunning[] =
    R"({"type":"human_guard","phase":"running","session":46121669,"axis":"y","duration":1000,)"
    R"("elapsed":301,"frames":149,"timebase":"device","reason":"running","dirX":1,"dirY":-1,)"
    R"("x":{"count":8,"min":8,"p5":8,"median":38,"last":39,"suggest":8,"reliable":true,)"
    R"("recent":[8,36,40,38,42,38,42,39]},"y":{"count":1,"min":24,"p5":24,"median":24,)"
    R"("last":24,"suggest":0,"reliable":false,"recent":[24]}})";
const char kTimeout[] =
    R"({"type":"human_guard","phase":"done","session":46121669,"axis":"y","duration":1000,)"
    R"("elapsed":1003,"frames":502,"timebase":"device","reason":"timeout","dirX":-1,"dirY":-1,)"
    R"("x":{"count":25,"min":8,"p5":36,"median":40,"last":40,"suggest":8,"reliable":true,)"
    R"("recent":[8,36,40]},"y":{"count":17,"min":24,"p5":24,"median":60,"last":60,)"
    R"("suggest":24,"reliable":true,"recent":[24,64]}})";
const char kDeviceLost[] =
    R"({"type":"human_guard","phase":"error","session":46126184,"axis":"x","duration":5000,)"
    R"("elapsed":301,"frames":148,"timebase":"device","reason":"device_lost","dirX":-1,)"
    R"("dirY":1,"x":{"count":8,"min":10,"p5":10,"median":40,"last":39,"suggest":10,)"
    R"("reliable":true,"recent":[10,44]},"y":{"count":4,"min":10,"p5":10,"median":60,)"
    R"("last":64,"suggest":0,"reliable":false,"recent":[10,60]}})";

TEST(ZarnctlLiveFormat, GuardPhases) {
  struct Case {
    std::string line;
    GuardPhase phase;
  };
  const Case cases[] = {
      {R"({"type":"human_guard","phase":"idle"})", GuardPhase::kIdle},
      {kRunning, GuardPhase::kRunning},
      {kTimeout, GuardPhase::kDone},
      {kDeviceLost, GuardPhase::kError},
      {R"({"type":"human_guard"})", GuardPhase::kUnknown},
  };
  // The phase comes from the "phase" string; an event with no phase member maps to kUnknown.
  for (const Case& c : cases) EXPECT_EQ(guard_phase(parse(c.line)), c.phase) << c.line;
}

TEST(ZarnctlLiveFormat, GuardProgressLines) {
  // Elapsed time and duration are milliseconds shown as seconds to one decimal: 301 gives 0.3 and
  // 1000 gives 1.0. Each axis shows its count of reversals. "last N ms" is added only when the
  // count is above zero, and a count of 1 reads "reversal".
  EXPECT_EQ(format_guard_progress(parse(kRunningStart)),
            "running 0.0 s of 1.0 s  frames 0  x: 0 reversals  y: 0 reversals");
  EXPECT_EQ(format_guard_progress(parse(kRunning)),
            "running 0.3 s of 1.0 s  frames 149  x: 8 reversals, last 39 ms  "
            "y: 1 reversal, last 24 ms");
}

TEST(ZarnctlLiveFormat, GuardResultTables) {
  // The header gives session, axis and duration, then the phase with its reason in parentheses,
  // then "after" the elapsed time. Numbers in the table are right-aligned under their headers.
  // reliable true prints yes: in kDeviceLost, y has reliable false and prints no.
  EXPECT_EQ(format_guard_result(parse(kTimeout)),
            "session 46121669, axis y, 1.0 s: done (timeout) after 1.0 s, 502 frames, "
            "timebase device\n"
            "intervals between direction reversals, in ms:\n"
            "axis  count  min  p5  median  last  suggest  reliable\n"
            "x        25    8  36      40    40        8  yes\n"
            "y        17   24  24      60    60       24  yes\n");
  EXPECT_EQ(format_guard_result(parse(kDeviceLost)),
            "session 46126184, axis x, 5.0 s: error (device_lost) after 0.3 s, 148 frames, "
            "timebase device\n"
            "intervals between direction reversals, in ms:\n"
            "axis  count  min  p5  median  last  suggest  reliable\n"
            "x         8   10  10      40    39       10  yes\n"
            "y         4   10  10      60    64        0  no\n");
  // A running session reads "running for" the elapsed time, with no reason. An idle event has no
  // session, so it prints a single line instead of the table.
  EXPECT_EQ(format_guard_result(parse(kRunningStart)),
            "session 46121669, axis y, 1.0 s: running for 0.0 s, 0 frames, timebase none\n"
            "intervals between direction reversals, in ms:\n"
            "axis  count  min  p5  median  last  suggest  reliable\n"
            "x         0    0   0       0     0        0  no\n"
            "y         0    0   0       0     0        0  no\n");
  EXPECT_EQ(format_guard_result(parse(R"({"type":"human_guard","phase":"idle"})")),
            "no human-guard session since the driver started\n");
}

TEST(ZarnctlLiveFormat, GuardAxisThatCouldNotBeBuilt) {
  // The driver leaves an axis's braces empty when its statistics did not fit.
  const std::string line =
      R"({"type":"human_guard","phase":"error","session":7,"axis":"x","duration":5000,)"
      R"("elapsed":201,"frames":0,"timebase":"none","reason":"shutdown","dirX":0,"dirY":0,)"
      R"("x":{},"y":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,)"
      R"("reliable":false,"recent":[]}})";
  // x has empty braces, so its row is left out of the table and reported after it as "x: no
  // statistics", while y still gets its row. The progress line shows "-" for that axis.
  EXPECT_EQ(format_guard_result(parse(line)),
            "session 7, axis x, 5.0 s: error (shutdown) after 0.2 s, 0 frames, timebase none\n"
            "intervals between direction reversals, in ms:\n"
            "axis  count  min  p5  median  last  suggest  reliable\n"
            "y         0    0   0       0     0        0  no\n"
            "x: no statistics\n");
  EXPECT_EQ(format_guard_progress(parse(line)),
            "running 0.2 s of 5.0 s  frames 0  x: -  y: 0 reversals");
}

}  // namespace
}  // namespace zarn::ctl
