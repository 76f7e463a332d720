/*
 * Tests zarnctl's firmware-update view. Request builders produce start and cancel lines for two
 * jobs: Job::kDevice goes with iap_* events, and Job::kBoard with iap2_* and towmcu_*. parse_event
 * reads one flat event line into EventFields, and LineSplitter cuts a byte stream into lines.
 * FlashView is fed each line with its arrival time in ms and returns a Step saying what to print,
 * whether to redraw the bar, what goes above it and whether the job ended. Rates and time left
 * depend on earlier feeds, so order and timestamps matter.
 */
#include "zarnctl/flash_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::ctl {
namespace {

using End = FlashView::End;

// Only quotes and backslashes are escaped; non-ASCII paths pass through as UTF-8.
// serial_connect_request takes only a port and sends baud 0.
TEST(ZarnctlFlashRequests, ExactLinesWithEscapedTexts) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {iap_start_request("/home/u/fw.bin", 0),
       R"~({"type":"iap_start","path":"/home/u/fw.bin","baud":0})~"},
      {iap_start_request("/tmp/固件 \"v2\"\\a.bin", 921600),
       R"~({"type":"iap_start","path":"/tmp/固件 \"v2\"\\a.bin","baud":921600})~"},
      {towmcu_start_request("ttyACM1", "C:\\fw\\b.bin"),
       R"~({"type":"towmcu_start","port":"ttyACM1","path":"C:\\fw\\b.bin"})~"},
      {serial_connect_request("COM\"5"), R"~({"type":"serial_connect","port":"COM\"5","baud":0})~"},
      {cancel_request(Job::kDevice), R"~({"type":"iap_cancel"})~"},
      {cancel_request(Job::kBoard), R"~({"type":"towmcu_cancel"})~"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ZarnctlFlashParse, ReadsMembersAndUnescapesTexts) {
  EventFields ev;
  ASSERT_TRUE(parse_event(
      R"~({"type":"iap_log","message":"无法打开固件文件: /a \"b\"\\c\n\u4e2d\ud83d\ude00","cls":"err"})~",
      &ev));
  EXPECT_EQ(ev.type, "iap_log");
  EXPECT_EQ(ev.message, "无法打开固件文件: /a \"b\"\\c\n中\xF0\x9F\x98\x80");
  EXPECT_EQ(ev.cls, "err");

  ASSERT_TRUE(parse_event(R"~({"type":"iap2_progress","current":11,"total":25,"status":"编程 11/25"})~", &ev));
  EXPECT_EQ(ev.current, 11);
  EXPECT_EQ(ev.total, 25);
  EXPECT_EQ(ev.status, "编程 11/25");

  ASSERT_TRUE(parse_event(R"~({"type":"iap_done","success":false,"error":"x","code":"FIRMWARE_MISMATCH"})~", &ev));
  EXPECT_FALSE(ev.success);
  EXPECT_TRUE(ev.has_code);
  ASSERT_TRUE(parse_event(R"~({"type":"iap_done","success":true,"error":""})~", &ev));
  EXPECT_TRUE(ev.success);
  EXPECT_FALSE(ev.has_code);

  // Other events carry nested values; they are read past, not misread.
  ASSERT_TRUE(parse_event(
      R"~({"type":"device_list","devices":[{"dev":0,"message":"}]"}],"cls":"x"})~", &ev));
  EXPECT_EQ(ev.type, "device_list");
  EXPECT_EQ(ev.message, "");
  EXPECT_EQ(ev.cls, "x");
}

// Refused inputs: empty text, non-JSON, an unclosed object, trailing text, an unknown escape, a
// missing type, and a member without a value.
TEST(ZarnctlFlashParse, RejectsWhatIsNotOneObject) {
  for (const char* bad : {"", "not json", R"~({"type":"iap_log")", R"~({"type":"iap_log"} x)",
                          R"~({"type":"iap_log","message":"a\q"})~", R"~({"message":"no type"})~",
                          R"~({"type":"iap_log","current":})~"}) {
    EventFields ev;
    EXPECT_FALSE(parse_event(bad, &ev)) << bad;
  }
}

// A chunk may end mid-line: the partial {"b" is held until the next feed completes it. A carriage
// return before the line feed is dropped, and the empty line between two line feeds is still
// delivered.
TEST(ZarnctlFlashParse, SplitterKeepsPartialLinesAndDropsCarriageReturns) {
  LineSplitter split;
  std::vector<std::string> lines;
  auto add = [&](std::string_view l) { lines.emplace_back(l); };
  auto feed = [&](std::string_view chunk) { split.feed(chunk.data(), chunk.size(), add); };
  feed("{\"a\":1}\r\n{\"b\"");
  EXPECT_EQ(lines, std::vector<std::string>{"{\"a\":1}"});
  feed(":2}\n\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", ""}));
}

// A recorded device update of a 61-byte image (two blocks), fed with the time it arrived.
struct Recorded {
  uint64_t ms;
  const char* line;
  const char* plain;  // "" when the event shows nothing
};

// Each event gets a plain line, and relevant is true exactly when that line is non-empty. The
// device job ignores iap2_progress and the device list. Each control character in a log becomes a
// space. Rates count from a phase's first event. 编程 starts at 500, so at 700 one 60-byte block in
// 200 ms gives 300 B/s. 校验 starts at 900, so at 1000 one block in 100 ms gives 600 B/s, with one
// block and 0:01 left.
TEST(ZarnctlFlashView, PlainLinesOfADeviceUpdate) {
  const Recorded events[] = {
      {0, R"~({"type":"iap_log","message":"固件大小: 61 字节 (0.1 KB)","cls":""})~",
       "log: 固件大小: 61 字节 (0.1 KB)"},
      {5, R"~({"type":"device_list","devices":[]})~", ""},
      {10, R"~({"type":"iap_log","message":"已连接 @ 115200","cls":"info"})~", "info: 已连接 @ 115200"},
      {20, R"~({"type":"iap_progress","current":0,"total":2,"status":"擦除"})~", "progress: 擦除 (0/2)"},
      {500, R"~({"type":"iap_progress","current":1,"total":2,"status":"编程 1/2"})~",
       "progress: 编程 1/2 (1/2)"},
      {600, R"~({"type":"iap_log","message":"编程块 2/2 触发重试: 第 2/3 次成功","cls":"warn"})~",
       "warn: 编程块 2/2 触发重试: 第 2/3 次成功"},
      {700, R"~({"type":"iap_progress","current":2,"total":2,"status":"编程 2/2"})~",
       "progress: 编程 2/2 (2/2), 300 B/s, 0:00 left"},
      {800, R"~({"type":"iap2_progress","current":5,"total":9,"status":"校验"})~", ""},
      {900, R"~({"type":"iap_progress","current":0,"total":2,"status":"校验"})~", "progress: 校验 (0/2)"},
      {1000, R"~({"type":"iap_progress","current":1,"total":2,"status":"校验 1/2"})~",
       "progress: 校验 1/2 (1/2), 600 B/s, 0:01 left"},
      {1010, R"~({"type":"iap_log","message":"行一\n行二\u001b[2J","cls":""})~", "log: 行一 行二 [2J"},
      {1100, R"~({"type":"iap_progress","current":2,"total":2,"status":"完成"})~", "progress: 完成 (2/2)"},
      {1110, R"~({"type":"iap_done","success":true,"error":""})~", "done: ok"},
  };
  FlashView view(Job::kDevice);
  for (const Recorded& r : events) {
    const FlashView::Step step = view.feed(r.line, r.ms);
    EXPECT_EQ(step.plain, r.plain) << r.line;
    EXPECT_EQ(step.relevant, *r.plain != '\0') << r.line;
    EXPECT_EQ(step.end, std::string(r.plain) == "done: ok" ? End::kSuccess : End::kNone) << r.line;
  }
}

TEST(ZarnctlFlashView, TerminalBarWithRateAndTimeLeft) {
  struct Case {
    uint64_t ms;
    int current, total;
    const char* status;
    const char* bar;
  };
  const Case cases[] = {
      {0, 0, 25, "擦除", "擦除 [------------------------] 0/25  -- B/s  --:-- left"},
      // The first block of a phase gives no rate yet: it is the phase's starting point.
      {1000, 1, 25, "编程 1/25", "编程 1/25 [------------------------] 1/25  -- B/s  --:-- left"},
      // 10 blocks of 60 bytes in 1 s; 14 blocks left at 100 ms each.
      {2000, 11, 25, "编程 11/25", "编程 11/25 [##########--------------] 11/25  600 B/s  0:02 left"},
      {3000, 21, 25, "编程 21/25", "编程 21/25 [####################----] 21/25  600 B/s  0:01 left"},
      {3400, 25, 25, "编程 25/25", "编程 25/25 [########################] 25/25  600 B/s  0:00 left"},
      // A new phase starts its own count.
      {4000, 0, 25, "校验", "校验 [------------------------] 0/25  -- B/s  --:-- left"},
      {4100, 1, 25, "校验 1/25", "校验 1/25 [------------------------] 1/25  600 B/s  0:03 left"},
      {4500, 25, 25, "校验 25/25", "校验 25/25 [########################] 25/25  2.9 KB/s  0:00 left"},
      {4600, 25, 25, "完成", "完成 [########################] 25/25  -- B/s  0:00 left"},
  };
  // The bar has 24 cells, filled only by whole cells: 11/25 gives 10.56, shown as 10 '#', and 1/25
  // gives none. 校验 restarts at 4000, so at 4500 25 blocks in 500 ms make 3000 B/s, shown as 2.9
  // KB/s. At 4100, 24 blocks at 100 ms each leave 2.4 s, rounded up to 0:03. 完成 opens its own
  // phase, so it shows no rate yet.
  FlashView view(Job::kBoard);
  for (const Case& c : cases) {
    const std::string line = R"~({"type":"iap2_progress","current":)~" + std::to_string(c.current) +
                             R"~(,"total":)~" + std::to_string(c.total) + R"~(,"status":")~" +
                             c.status + "\"}";
    const FlashView::Step step = view.feed(line, c.ms);
    EXPECT_TRUE(step.redraw);
    EXPECT_EQ(view.bar(), c.bar) << c.status;
  }
}

// Before the job's first progress, a warn or err log of its own kind means the start was refused.
// The end is then kRefused and the message becomes the error, with nothing above the bar. After
// progress, warn and err lines go above the bar as "class: message", while plain ones do not.
TEST(ZarnctlFlashView, WarningsAndErrorsGoAboveTheBarOnlyOnceWorkHasStarted) {
  struct Case {
    Job job;
    bool after_progress;
    const char* line;
    End end;
    const char* error;
    const char* above;
  };
  const Case cases[] = {
      {Job::kDevice, false, R"~({"type":"iap_log","message":"升级正在进行中","cls":"warn"})~",
       End::kRefused, "升级正在进行中", ""},
      {Job::kDevice, false, R"~({"type":"iap_log","message":"未选择固件文件","cls":"err"})~",
       End::kRefused, "未选择固件文件", ""},
      {Job::kBoard, false, R"~({"type":"iap2_log","message":"未指定端口或固件","cls":"err"})~",
       End::kRefused, "未指定端口或固件", ""},
      // Ordinary steps before the first progress are no refusal.
      {Job::kDevice, false, R"~({"type":"iap_log","message":"探测波特率...","cls":""})~", End::kNone, "", ""},
      {Job::kBoard, false, R"~({"type":"iap2_log","message":"当前: [APP] V1","cls":"info"})~", End::kNone, "", ""},
      // The other job's refusal is not ours.
      {Job::kDevice, false, R"~({"type":"iap2_log","message":"升级正在进行中","cls":"warn"})~", End::kNone, "", ""},
      {Job::kDevice, true, R"~({"type":"iap_log","message":"擦除超时: 尝试 3/3 次","cls":"err"})~",
       End::kNone, "", "err: 擦除超时: 尝试 3/3 次"},
      {Job::kBoard, true, R"~({"type":"iap2_log","message":"  ↳ 残留 2 字节: 01 02","cls":"warn"})~",
       End::kNone, "", "warn:   ↳ 残留 2 字节: 01 02"},
      {Job::kBoard, true, R"~({"type":"iap2_log","message":"开始校验 ...","cls":""})~", End::kNone, "", ""},
  };
  for (const Case& c : cases) {
    FlashView view(c.job);
    if (c.after_progress) {
      view.feed(c.job == Job::kDevice ? R"~({"type":"iap_progress","current":0,"total":3,"status":"擦除"})~"
                                      : R"~({"type":"iap2_progress","current":0,"total":3,"status":"擦除"})~",
                0);
    }
    const FlashView::Step step = view.feed(c.line, 10);
    EXPECT_EQ(step.end, c.end) << c.line;
    EXPECT_EQ(step.error, c.error) << c.line;
    EXPECT_EQ(step.above, c.above) << c.line;
  }
}

// A code, when present, is appended to the error as "(code ...)". Each job reacts only to its own
// done event, so iap_done leaves a board job running.
TEST(ZarnctlFlashView, DoneCarriesTheErrorAndItsCode) {
  struct Case {
    Job job;
    const char* line;
    End end;
    const char* error;
  };
  const Case cases[] = {
      {Job::kDevice,
       R"~({"type":"iap_done","success":false,"error":"校验块 3/25 失败 — 固件不匹配","code":"FIRMWARE_MISMATCH"})~",
       End::kFailure, "校验块 3/25 失败 — 固件不匹配 (code FIRMWARE_MISMATCH)"},
      {Job::kDevice, R"~({"type":"iap_done","success":false,"error":"用户取消"})~", End::kFailure, "用户取消"},
      {Job::kBoard, R"~({"type":"iap2_done","success":false,"error":"无法打开 IAP 端口"})~", End::kFailure,
       "无法打开 IAP 端口"},
      {Job::kBoard, R"~({"type":"iap2_done","success":true,"error":""})~", End::kSuccess, ""},
      {Job::kBoard, R"~({"type":"iap_done","success":true,"error":""})~", End::kNone, ""},
  };
  for (const Case& c : cases) {
    FlashView view(c.job);
    const FlashView::Step step = view.feed(c.line, 0);
    EXPECT_EQ(step.end, c.end) << c.line;
    EXPECT_EQ(step.error, c.error) << c.line;
  }
}

// format_rate switches unit at 1024 and shows one decimal. format_duration takes ms, rounds up to
// whole seconds, and shows hours once there is one, so 3723000 ms is 1:02:03. display_width counts
// each CJK character as two cells, so "编程 1/2" is 4 + 1 + 3 = 8, while "↳" counts as one.
// printable turns each control character, DEL and C1 ones included, into one space.
TEST(ZarnctlFlashView, RatesDurationsAndWidths) {
  EXPECT_EQ(format_rate(0), "0 B/s");
  EXPECT_EQ(format_rate(1023), "1023 B/s");
  EXPECT_EQ(format_rate(1536), "1.5 KB/s");
  EXPECT_EQ(format_rate(3.5 * 1024 * 1024), "3.5 MB/s");
  EXPECT_EQ(format_duration(0), "0:00");
  EXPECT_EQ(format_duration(1), "0:01");  // rounded up: something is still left
  EXPECT_EQ(format_duration(720000), "12:00");
  EXPECT_EQ(format_duration(3723000), "1:02:03");
  EXPECT_EQ(display_width("ab 1/2"), 6u);
  EXPECT_EQ(display_width("编程 1/2"), 8u);
  EXPECT_EQ(display_width("↳ ok"), 4u);
  EXPECT_EQ(display_width("a\xE7"), 2u);  // a cut character still takes a cell
  EXPECT_EQ(printable("a\tb\x7f" "c\xC2\x9B" "d é"), "a b c d é");
}

}  // namespace
}  // namespace zarn::ctl
