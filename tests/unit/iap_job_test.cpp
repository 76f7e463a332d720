// The device firmware update job against a fake device that speaks the boot loader's
// protocol: the events the UI sees, the image the device ends with, the main connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "pipe/dispatcher.h"
#include "pipe/requests.h"
#include "platform/event.h"
#include "shell/shell_state.h"
#include "shell/shell_owner.h"
#include "update/firmware_file.h"
#include "update/iap_job.h"
#include "update/towmcu_job.h"
#include "update/update_link.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;
// The fake bus, the main connection and every expected log line use this port name, so each
// scenario's device is the script added for it.
constexpr const char* kPort = "COM7";

struct LogLine {
  std::string message;
  std::string cls;
  // The defaulted equality lets std::find and EXPECT_EQ compare whole lines, message and class
  // both.
  bool operator==(const LogLine&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup in this namespace, so failing
// comparisons print "[cls] message" instead of raw bytes.
void PrintTo(const LogLine& l, std::ostream* os) { *os << "[" << l.cls << "] " << l.message; }

// Each byte depends on its position, so a block written to the wrong place or twice shows up when
// the flash is compared. The uint8_t cast wraps: byte 40 is 40*7+3 = 283, stored as 27.
Bytes image_of(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Drives IapUpdater against one fake port in update mode. It reads back what the UI was sent by
// parsing the JSON lines the fake UI collected.
class IapJobTest : public ::testing::Test {
 public:
  // The bus is built from clock and logs in the initialiser list. That works only because those
  // members are declared above bus, and C++ initialises members in declaration order.
  IapJobTest() : bus(clock, logs.log()) {
    bus.set_idle_real_wait_ms(1);
    dev = &bus.add_port(kPort);
    dev->update_mode = true;
    dev->reply_delay_ms = 20;  // every reply costs one 50 ms poll
    env.open_port = bus.opener();
    env.clock = &clock;
    // Pauses only advance the fake clock. The reboot wait and the timeouts therefore cost no real
    // time, yet still show in the logged durations.
    env.sleep = [this](uint32_t ms) { clock.advance(ms); };
    env.log = logs.log();
    env.events = &ui;
    env.shutdown = &stop;
    // These limits appear in the expected logs. A block that never answers is charged 300 ms ("单块
    // 300 ms 超时", "最坏 300ms"), and a lost verify reply is charged 100 ms.
    env.timing.erase_timeout_ms = 300;
    env.timing.program_timeout_ms = 300;
    env.timing.verify_timeout_ms = 100;
  }
  // The updater, which the env ties to the owner and the shell, is destroyed before the main
  // connection is closed. The remaining members then go in reverse declaration order.
  ~IapJobTest() override {
    updater.reset();
    if (main) serial_close(*main);
  }

  // The main serial connection as the user left it: connected at `baud`, or only remembered.
  void main_connection(const std::string& port, uint32_t baud, bool connected) {
    // The owner gets its own env, built by the immediately invoked lambda. It shares the log, UI
    // and stop event with the job's env, so both sides report to the same fake UI.
    main = std::make_unique<SerialConnection>(bus.env());
    owner = std::make_unique<ShellOwner>(
        shell, *main, [&] {
          ShellOwnerEnv e;
          e.log = logs.log();
          e.events = &ui;
          e.shutdown = &stop;
          return e;
        }());
    env.owner = owner.get();
    shell.set_main_port(port);
    shell.main.baud = baud;
    // When not connected, only the port name and rate are stored in the shell state. The job must
    // then open the port itself, or probe a rate when baud is 0.
    if (connected) {
      ASSERT_TRUE(serial_open(*main, port, baud));
      ASSERT_TRUE(serial_start(*main, &stop));
      shell.main.connected = true;
    }
  }

  // wait_idle blocks until the job thread has finished, so every event and the fake device's final
  // flash can be read right after.
  void run(const Bytes& image, uint32_t rate) {
    updater = std::make_unique<IapUpdater>(env);
    updater->iap_start_memory(image.data(), image.size(), rate);
    updater->wait_idle();
    EXPECT_FALSE(updater->running());
  }

  // (type, body) of every event.
  std::vector<std::pair<std::string, std::string>> events() const {
    // Matches one whole event line, {"type":"x",...}. Group 1 is the type and group 2 the rest
    // without the closing brace. The optional comma admits events that carry nothing but a type.
    static const std::regex line("^\\{\"type\":\"([a-z_]+)\",?(.*)\\}$");
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& l : ui.lines()) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out.emplace_back(m[1], m[2]);
    }
    return out;
  }
  // "current/total status" of each progress event, and each "iap_done" body.
  std::vector<std::string> progress_and_done() const {
    // The fields must come in this order and be the only ones. A progress event with an extra
    // field would drop out of the list and fail the comparison.
    static const std::regex p("^\"current\":(\\d+),\"total\":(\\d+),\"status\":\"(.*)\"$");
    std::vector<std::string> out;
    for (const auto& [type, body] : events()) {
      std::smatch m;
      if (type == "iap_progress" && std::regex_match(body, m, p)) {
        out.push_back(m[1].str() + "/" + m[2].str() + " " + m[3].str());
      } else if (type == "iap_done") {
        out.push_back(body);
      }
    }
    return out;
  }
  std::vector<LogLine> log_lines() const {
    // Only lines whose class field comes last match. The class may be empty, which is how plain
    // lines appear in the expected tables.
    static const std::regex l("^\"message\":\"(.*)\",\"cls\":\"(.*)\"$");
    std::vector<LogLine> out;
    for (const auto& [type, body] : events()) {
      std::smatch m;
      if (type == "iap_log" && std::regex_match(body, m, l)) out.push_back({m[1], m[2]});
    }
    return out;
  }

  // Declared before bus and logs before bus too, because the constructor hands both to the bus.
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::LogCapture logs;
  fakes::FakeSerialBus bus;
  fakes::DeviceScript* dev = nullptr;
  fakes::FakeUi ui;
  ShellState shell;
  platform::Event stop;
  std::unique_ptr<SerialConnection> main;
  std::unique_ptr<ShellOwner> owner;
  UpdateEnv env;
  std::unique_ptr<IapUpdater> updater;
};

// With 61 bytes the job makes two blocks. Each block is programmed and then verified, and the main
// connection is given back at the end.
TEST_F(IapJobTest, A61ByteImageFromStartToReconnection) {
  main_connection(kPort, 115200, true);
  const Bytes image = image_of(61);
  run(image, 0);

  // Progress counts blocks, not bytes. Erase reports 0 of 2, each of the two program and verify
  // steps raises current by one, and the verify pass starts again from 0.
  EXPECT_EQ(progress_and_done(),
            (std::vector<std::string>{"0/2 擦除", "1/2 编程 1/2", "2/2 编程 2/2", "0/2 校验", "1/2 校验 1/2",
                                      "2/2 校验 2/2", "2/2 完成", "\"success\":true,\"error\":\"\""}));
  // Each reply costs one 50 ms poll, so two blocks take 0.10 s. That gives 61 bytes / 0.10 s ≈ 0.6
  // KB/s. "块 -1 第 0 次 0ms" is what the summary prints when no block was retried.
  EXPECT_EQ(log_lines(),
            (std::vector<LogLine>{
                {"固件大小: 61 字节 (0.1 KB)", ""},
                {"打开 COM7 @ 115200 ...", ""},
                {"已连接 @ 115200", ""},
                {"保持当前波特率 115200 (不切换)", ""},
                {"发送擦除命令...", ""},
                {"擦除成功 (50ms, 尝试 1 次, 最坏单次 50ms)", ""},
                {"开始编程 (2 块, 单块 300 ms 超时) ...", ""},
                {"编程完成: 总耗时 0.10s (0.6 KB/s), 单块最坏 50ms / 平均 50ms, 重试块 0/2, 重试次数 0 (最后: 块 -1 第 0 次 0ms)", ""},
                {"开始校验...", ""},
                {"校验通过: 总耗时 0.10s, 单块最坏 50ms / 平均 50ms, 重试块 0/2, 重试次数 0 (最后: 块 -1 第 0 次 0ms)", ""},
                {"发送结束命令...", ""},
                {"固件升级完成! 设备将重启进入 APP", ""},
                {"等待设备重启...", ""},
                {"重新连接设备...", ""},
                {"已重连 @ 115200", "info"},
            }));
  EXPECT_EQ(bus.flash(kPort), image);
  // One erase, one program frame per block, one verify frame per block and the end command. No
  // retries are present, so any extra frame would fail here.
  EXPECT_EQ(bus.update_opcodes(kPort), (Bytes{IAP_ERASE, IAP_PROGRAM, IAP_PROGRAM, IAP_VERIFY, IAP_VERIFY, IAP_END}));
  // Given back: the main connection runs again and the UI was told.
  const auto ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::pair<std::string, std::string>(
                                                "serial_connected", "\"port\":\"COM7\",\"baud\":115200")),
            ev.end());
  EXPECT_TRUE(shell.main.connected);
  EXPECT_TRUE(main->is_open());
  // The tooltip names the port and rate again only because the owner handed the connection back.
  EXPECT_EQ(shell.tooltip(), "ZARN 8K Driver - COM7 @ 115200");
  // The log file carries the same lines.
  EXPECT_FALSE(logs.lines_starting("IAP 固件大小: 61 字节 (0.1 KB)").empty());
  EXPECT_FALSE(logs.lines_starting("IAP [info] 已重连 @ 115200").empty());
}

// One row of the table below. The setup runs after the main connection is made and before the job
// starts.
struct JobCase {
  const char* name;
  size_t size;
  uint32_t rate;                                  // requested
  uint32_t main_baud;                             // main connection's rate (0: never set)
  // May be null. NoPortName passes an empty lambda instead, with the same effect, because the test
  // body calls setup only when it is set.
  std::function<void(IapJobTest&, fakes::DeviceScript&)> setup;
  std::vector<std::string> progress_and_done;     // exact
  std::vector<LogLine> logs;                      // in this order, among the others
  // Substrings that must not occur in any job log line. They are used to prove a step, such as
  // opening or probing, never happened.
  std::vector<std::string> never;                 // no log line contains these
  bool flashed;                                   // the device ends with the image
  bool reconnected;
};

// The table's setup functions only receive an IapJobTest&. Every fixture these rows run in is an
// IapJobScenarios, so the downcast in CancelDuringVerify is valid.
class IapJobScenarios : public IapJobTest, public ::testing::WithParamInterface<JobCase> {
 public:
  // Gives test bodies in the table access to the running updater.
  IapUpdater* current() { return updater.get(); }
};

const std::string kOk = "\"success\":true,\"error\":\"\"";
std::string failed(const std::string& text) { return "\"success\":false,\"error\":\"" + text + "\""; }
// The outcome of any successful 61- or 120-byte run. Both sizes make two blocks, as the 25*60-7 =
// 1493-byte row making 25 blocks also bears out.
const std::vector<std::string> kTwoBlocks = {"0/2 擦除",     "1/2 编程 1/2", "2/2 编程 2/2", "0/2 校验",
                                             "1/2 校验 1/2", "2/2 校验 2/2", "2/2 完成",     kOk};

// In update_lost and update_status, keys count the update frames sent, from 1, retries included.
// Erase is 1, block 1 is 2, block 2 is 3 and so on. The lost bytes are what the device leaves
// behind, which the logs dump as hex.
const JobCase kJobCases[] = {
    {"TwentyFiveBlocks", 25 * 60 - 7, 0, 115200, nullptr,
     {"0/25 擦除", "1/25 编程 1/25", "11/25 编程 11/25", "21/25 编程 21/25", "25/25 编程 25/25", "0/25 校验",
      "1/25 校验 1/25", "11/25 校验 11/25", "21/25 校验 21/25", "25/25 校验 25/25", "25/25 完成", kOk},
     {{"开始编程 (25 块, 单块 300 ms 超时) ...", ""}}, {}, true, true},
    {"TwoFullBlocks", 120, 0, 115200, nullptr, kTwoBlocks, {}, {}, true, true},
    {"NoPortName", 61, 0, 0, [](IapJobTest&, fakes::DeviceScript&) {}, {failed("未指定串口端口")},
     {{"固件大小: 61 字节 (0.1 KB)", ""}, {"未指定串口端口", "err"}}, {"打开", "探测"}, false, false},
    {"RateSwitched", 61, 921600, 115200, nullptr, kTwoBlocks,
     {{"切换波特率 115200 -> 921600 ...", ""}, {"波特率切换成功", ""}, {"已重连 @ 921600", "info"}},
     {"保持当前波特率"}, true, true},
    {"SameRateSaysNothing", 61, 115200, 115200, nullptr, kTwoBlocks, {{"已连接 @ 115200", ""}},
     {"保持当前波特率", "切换波特率"}, true, true},
    {"UnknownRateIsProbed", 61, 0, 0,
     [](IapJobTest& t, fakes::DeviceScript& d) {
       // The device answers only at this rate. With a remembered port but no rate, the job must
       // probe and then reconnect at the rate it found.
       d.rate = 460800;
       // Overwrites the empty port name that main_connection stored when main_baud is 0. That is
       // why setup runs after main_connection.
       t.shell.set_main_port(kPort);
     },
     kTwoBlocks, {{"探测波特率...", ""}, {"已连接 @ 460800", ""}, {"已重连 @ 460800", "info"}}, {"打开"},
     true, true},
    {"DeviceAnswersAtNoRate", 61, 0, 0,
     [](IapJobTest& t, fakes::DeviceScript& d) {
       // No rate gets a reply, so the probe fails and nothing is flashed.
       d.answer_probe = false;
       t.shell.set_main_port(kPort);
     },
     {failed("无法连接设备")}, {{"探测波特率...", ""}, {"无法连接设备", "err"}}, {}, false, false},
    {"SwitchFails", 61, 921600, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.follow_switch = false; }, {failed("波特率切换失败")},
     {{"切换波特率 115200 -> 921600 ...", ""}, {"波特率切换失败", "err"}}, {}, false, false},
    {"EraseTimesOut", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) {
       // Erase frames 1 to 3 are all lost. With three attempts of 300 ms each the erase gives up,
       // and the third attempt's leftover bytes appear in the error.
       d.update_lost = {{1, {0x01}}, {2, {}}, {3, {0xAA, 0xBB, 0xCC}}};
     },
     {"0/2 擦除", failed("擦除: 响应超时")},
     {{"擦除超时: 尝试 3/3 次 (单次上限 300ms, 最坏 300ms), 残留 3 字节: AA BB CC", "err"},
      {"擦除: 响应超时", "err"}},
     {}, false, false},
    {"EraseRefused", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.update_status = {{1, 0x09}}; },
     {"0/2 擦除", failed("擦除失败 (错误码: 0x09)")}, {{"擦除失败 (错误码: 0x09)", "err"}}, {}, false, false},
    {"BlockAnsweredOnSecondAttempt", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.update_lost = {{2, {0xAA, 0xBB, 0xCC}}}; }, kTwoBlocks,
     {{"编程块 1/2 触发重试: 第 2/3 次成功, 最坏 300ms, 块耗时 450ms", "warn"},
      {"  ↳ 残留 3 字节: AA BB CC", "warn"},
      {"编程完成: 总耗时 0.50s (0.1 KB/s), 单块最坏 50ms / 平均 50ms, 重试块 1/2, 重试次数 1 (最后: 块 1 第 2 次 300ms)", ""},
      {"校验通过: 总耗时 0.10s, 单块最坏 50ms / 平均 50ms, 重试块 0/2, 重试次数 0 (最后: 块 -1 第 0 次 0ms)", ""}},
     {}, true, true},
    {"VerifyBlockRetried", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.update_lost = {{5, {}}}; }, kTwoBlocks,
     {{"校验块 2/2 触发重试: 第 2/3 次成功, 最坏 100ms, 块耗时 250ms", "warn"}, {"  ↳ 残留 0 字节:", "warn"}},
     {}, true, true},
    {"ProgramBlockNeverAnswered", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.update_lost = {{2, {}}, {3, {}}, {4, {0x11}}}; },
     {"0/2 擦除", failed("编程块 1/2 全部超时: 3 次尝试, 最坏 300ms, 残留 1 字节: 11")},
     {{"编程块 1/2 全部超时: 3 次尝试, 最坏 300ms, 残留 1 字节: 11", "err"}}, {"触发重试"}, false, false},
    {"ProgramBlockRefused", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.update_status = {{3, 0x04}}; },
     {"0/2 擦除", "1/2 编程 1/2", failed("编程块 2/2 失败 (0x04)")}, {{"编程块 2/2 失败 (0x04)", "err"}}, {},
     false, false},
    {"VerifyMismatch", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.flash_fault_at = 60; },
     {"0/2 擦除", "1/2 编程 1/2", "2/2 编程 2/2", "0/2 校验", "1/2 校验 1/2",
      "\"success\":false,\"error\":\"校验块 2/2 失败 — 固件不匹配\",\"code\":\"FIRMWARE_MISMATCH\""},
     {{"校验块 2/2 失败 — 固件不匹配", "err"}}, {"发送结束命令"}, false, false},
    {"CancelDuringVerify", 61, 0, 115200,
     [](IapJobTest& t, fakes::DeviceScript& d) {
       // Valid because this row only runs in IapJobScenarios. See the class above.
       auto* self = static_cast<IapJobScenarios*>(&t);
       // Called for each update frame the device receives. The first verify frame requests a
       // cancel, yet verify block 1 still completes and reports progress before the job notices
       // the cancel at block 2. The image is already programmed, so flashed is true.
       d.on_update_frame = [self](uint8_t op, int) {
         if (op == IAP_VERIFY) self->current()->request_cancel();
       };
     },
     {"0/2 擦除", "1/2 编程 1/2", "2/2 编程 2/2", "0/2 校验", "1/2 校验 1/2", failed("用户取消")},
     {{"用户取消", "err"}}, {"校验块 2/2"}, true, false},
    {"ReconnectionFails", 61, 0, 115200,
     [](IapJobTest&, fakes::DeviceScript& d) { d.answer_probe = false; }, kTwoBlocks,
     {{"重新连接设备...", ""}, {"自动重连失败，请手动连接", "warn"}}, {"已重连"}, true, false},
    // The port reopens but its threads cannot start: not reported as reconnected.
    {"ReconnectedConnectionCannotStart", 61, 0, 115200,
     [](IapJobTest& t, fakes::DeviceScript&) { t.bus.fail_thread_start_after(0); }, kTwoBlocks,
     {{"重新连接设备...", ""}, {"自动重连失败，请手动连接", "warn"}}, {"已重连"}, true, false},
};

// Each row runs through the same sequence: connect, set up, run, then compare events, logs, flash
// and connection state.
TEST_P(IapJobScenarios, EventsAndOutcome) {
  const JobCase& c = GetParam();
  // A zero main_baud leaves the main port unnamed and closed, which is the starting point for the
  // no-port and probe rows.
  main_connection(c.main_baud != 0 ? kPort : "", c.main_baud, c.main_baud != 0);
  if (c.setup) c.setup(*this, *dev);
  const Bytes image = image_of(c.size);
  run(image, c.rate);

  EXPECT_EQ(progress_and_done(), c.progress_and_done);
  const std::vector<LogLine> lines = log_lines();
  // Each search resumes from the previous match, so the wanted lines must appear in table order.
  // Other lines may sit between them.
  auto at = lines.begin();
  for (const LogLine& want : c.logs) {
    at = std::find(at, lines.end(), want);
    ASSERT_NE(at, lines.end()) << "missing or out of order: [" << want.cls << "] " << want.message;
  }
  for (const std::string& text : c.never) {
    for (const LogLine& l : lines) {
      EXPECT_EQ(l.message.find(text), std::string::npos) << l.message;
    }
  }
  if (c.flashed) {
    EXPECT_EQ(bus.flash(kPort), image);
  }
  EXPECT_EQ(shell.main.connected, c.reconnected);
  EXPECT_EQ(main->is_open(), c.reconnected);
  // The update link's port is closed on every way out.
  if (!c.reconnected && c.main_baud != 0) {
    // Reopening the port proves the update link released it. This is skipped when reconnected,
    // because the main connection holds the port again, and when no port was named.
    EXPECT_NE(bus.opener()(kPort, 115200, platform::kConnectionTimeouts, nullptr), nullptr);
  }
}

// Uses each row's name as the test name, so a failure names its scenario.
INSTANTIATE_TEST_SUITE_P(Jobs, IapJobScenarios, ::testing::ValuesIn(kJobCases),
                         [](const ::testing::TestParamInfo<JobCase>& i) { return std::string(i.param.name); });

// A 300-byte image would make five blocks. Seeing only the 61-byte image and two blocks shows that
// the second memory start and the file start both did nothing.
TEST_F(IapJobTest, SecondStartWhileRunningStartsNothing) {
  main_connection(kPort, 115200, true);
  bus.hold_writes(true);  // the job waits in its first write on the update link
  updater = std::make_unique<IapUpdater>(env);
  const Bytes image = image_of(61);
  updater->iap_start_memory(image.data(), image.size(), 0);
  // Waits until the job is stuck mid-write, so the later starts surely arrive while it is running.
  ASSERT_TRUE(bus.wait_write_blocked());
  EXPECT_TRUE(updater->running());
  const Bytes other = image_of(300);
  updater->iap_start_memory(other.data(), other.size(), 0);
  updater->iap_start_file("/nonexistent/fw.bin", 0);
  bus.hold_writes(false);
  updater->wait_idle();
  EXPECT_EQ(bus.flash(kPort), image);
  EXPECT_EQ(progress_and_done(), kTwoBlocks);
}

// While the job holds the main connection, the UI's connection requests are refused with the
// busy warning; afterwards the state names what is really open.
TEST_F(IapJobTest, ConnectionRequestsDuringTheUpdateAreRefused) {
  bus.add_port("COM4");
  main_connection(kPort, 115200, true);
  updater = std::make_unique<IapUpdater>(env);
  RequestContext ctx;
  ctx.events = &ui;
  ctx.shell = &shell;
  ctx.owner = owner.get();
  ctx.iap = updater.get();
  auto request = [&](const std::string& line) {
    dispatch_request(line.c_str(), &ctx);
    return ui.take();
  };

  bus.hold_writes(true);  // the job waits in its first write on the update link
  const Bytes image = image_of(61);
  updater->iap_start_memory(image.data(), image.size(), 0);
  ASSERT_TRUE(bus.wait_write_blocked());
  // Drops the events of the start itself, so each request's reply is compared on its own.
  ui.take();
  const std::vector<std::string> busy = {
      R"({"type":"iap_log","message":"升级正在进行中","cls":"warn"})"};
  for (const char* line : {R"({"type":"serial_connect","port":"COM4","baud":115200})",
                           R"({"type":"serial_connect","port":"COM4"})",
                           R"({"type":"serial_disconnect"})",
                           R"({"type":"switch_baudrate","baud":921600})"}) {
    // Every connection request, with or without a rate, gets exactly the single busy warning and
    // nothing else.
    EXPECT_EQ(request(line), busy) << line;
  }
  bus.hold_writes(false);
  updater->wait_idle();
  EXPECT_EQ(bus.flash(kPort), image);
  for (const fakes::OpenAttempt& o : bus.opens()) EXPECT_NE(o.name, "COM4");

  ui.take();
  const std::vector<std::string> state = request(R"({"type":"get_state"})");
  ASSERT_EQ(state.size(), 1u);
  // rfind at position 0 checks that the state reply begins with this prefix. The fields after the
  // rate are not compared.
  EXPECT_EQ(state[0].rfind(R"({"type":"state","serialConnected":true,"serialPort":"COM7","serialBaud":115200,)", 0), 0u)
      << state[0];
  EXPECT_TRUE(main->is_open());
  EXPECT_EQ(main->port_name(), kPort);
  EXPECT_EQ(shell.tooltip(), "ZARN 8K Driver - COM7 @ 115200");
  // Given back, the connection takes requests again.
  EXPECT_EQ(request(R"({"type":"serial_disconnect"})"),
            std::vector<std::string>{R"({"type":"serial_disconnected"})"});
}

// A long port name (a by-id link) is kept whole: the job opens and reopens that very port.
TEST_F(IapJobTest, LongPortNameIsTakenOverAndGivenBack) {
  // The name is taken whole as the port name. The job must open, and later reopen, exactly this
  // string.
  const std::string by_id = "usb-ZARN_8K_Mouse_0001-if00";
  fakes::DeviceScript& d = bus.add_port(by_id);
  d.update_mode = true;
  d.reply_delay_ms = 20;
  main_connection(by_id, 115200, true);
  const Bytes image = image_of(61);
  run(image, 0);
  EXPECT_EQ(progress_and_done(), kTwoBlocks);
  EXPECT_EQ(bus.flash(by_id), image);
  const auto ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(),
                      std::pair<std::string, std::string>(
                          "serial_connected", "\"port\":\"" + by_id + "\",\"baud\":115200")),
            ev.end());
  EXPECT_TRUE(main->is_open());
  EXPECT_EQ(main->port_name(), by_id);
  // Reads the shell's fields under its own lock, as the other threads that write them would.
  std::lock_guard<std::mutex> g(shell.lock());
  EXPECT_TRUE(shell.main.connected);
  EXPECT_EQ(shell.main.port, by_id);
}

// A cancel that comes right after a start, before the job thread has run, still counts.
TEST_F(IapJobTest, CancelRightAfterStartIsKept) {
  main_connection(kPort, 115200, true);
  updater = std::make_unique<IapUpdater>(env);
  const Bytes image = image_of(61);
  updater->iap_start_memory(image.data(), image.size(), 0);
  // The cancel is issued before the job thread may have run. It is still honoured: the job stops
  // right after the erase progress event and leaves the main connection closed.
  updater->request_cancel();
  updater->wait_idle();
  EXPECT_EQ(progress_and_done(), (std::vector<std::string>{"0/2 擦除", failed("用户取消")}));
  EXPECT_FALSE(shell.main.connected);
}

TEST_F(IapJobTest, StartErrorsAreReportedWithoutAJob) {
  std::random_device rd;
  // A random suffix keeps parallel or repeated runs from sharing files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarn_fw_" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty.bin").close();
  const Bytes image = image_of(61);
  std::ofstream(dir / "fw.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  main_connection(kPort, 115200, true);
  updater = std::make_unique<IapUpdater>(env);

  const std::string missing = (dir / "missing\".bin").string();
  // Files are read on the job's thread: each start ends before the next is made.
  updater->iap_start_file(missing, 0);
  updater->wait_idle();
  updater->iap_start_file((dir / "empty.bin").string(), 0);
  updater->wait_idle();
  // A null, zero-length image is refused at once on the calling thread, so no wait_idle is needed
  // before checking running().
  updater->iap_start_memory(nullptr, 0, 0);
  EXPECT_FALSE(updater->running());
  EXPECT_TRUE(shell.main.connected);  // nothing was taken over
  const std::string missing_text = "无法打开固件文件: " + missing;
  std::string escaped;
  for (char ch : missing_text) {
    if (ch == '"' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  EXPECT_EQ(progress_and_done(),
            (std::vector<std::string>{failed(escaped), failed("固件数据为空"), failed("固件数据为空")}));
  // One error log line per refused start. None of them takes over the main connection.
  EXPECT_EQ(log_lines().size(), 3u);
  EXPECT_EQ(log_lines()[0], (LogLine{escaped, "err"}));

  ui.take();
  // A valid file still starts normally after the three refusals.
  updater->iap_start_file((dir / "fw.bin").string(), 0);
  updater->wait_idle();
  EXPECT_EQ(bus.flash(kPort), image);
  EXPECT_EQ(progress_and_done(), kTwoBlocks);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Pauses of the job wait on the updater's own event when the test gives no sleep: shutdown
// cuts the pause before the reconnection short, and no reconnection follows.
TEST_F(IapJobTest, ShutdownCutsThePauseAndSkipsTheReconnection) {
  main_connection(kPort, 115200, true);
  // Without a sleep hook the updater waits on its own event. The ten-minute pause keeps the job
  // parked in the reboot wait until shutdown interrupts it.
  env.sleep = nullptr;
  env.timing.restart_pause_ms = 600000;
  updater = std::make_unique<IapUpdater>(env);
  const Bytes image = image_of(61);
  updater->iap_start_memory(image.data(), image.size(), 0);
  // Polls until the reboot-wait log line has been sent, so shutdown lands inside that pause.
  ASSERT_TRUE(bus.wait_for([&] {
    for (const std::string& l : ui.lines()) {
      if (l.find("等待设备重启") != std::string::npos) return true;
    }
    return false;
  }));
  updater->shutdown();
  EXPECT_FALSE(updater->running());
  const std::vector<LogLine> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The reconnection announcement is the last line and nothing follows it. shutdown returned with
  // no reconnection attempted.
  EXPECT_EQ(lines.back(), (LogLine{"重新连接设备...", ""}));
  EXPECT_FALSE(shell.main.connected);
  EXPECT_FALSE(main->is_open());
  // No job starts after shutdown.
  updater->iap_start_memory(image.data(), image.size(), 0);
  EXPECT_FALSE(updater->running());
}

TEST(FirmwareBase64Size, ThreePerFourCharactersLessThePadding) {
  const struct {
    const char* text;
    size_t want;
  } cases[] = {
      {"", 0},          {"QQ==", 1},         {"QUI=", 2},   {"QUJD", 3},
      {" QU\r\nJD\t", 3}, {"QUJDQQ= =\n", 4}, {"QUJDRA==", 4},
  };
  for (const auto& c : cases) {
    // Whitespace is skipped and each "=" removes one byte. For example, "QUJDQQ= =\n" has 8
    // counted characters, so 2 groups give 6 bytes minus 2 padding = 4.
    EXPECT_EQ(firmware_base64_size(c.text), c.want) << c.text;
    // Where the text decodes, the count is what the decoder gives.
    std::vector<uint8_t> decoded;
    // Only the count is checked against the decoder, and only where decoding succeeds.
    if (firmware_base64_decode(c.text, &decoded)) {
      EXPECT_EQ(decoded.size(), c.want) << c.text;
    }
  }
}

// A start from memory whose text is too large is refused by its length before anything is
// decoded: the texts below would not even decode (they begin with "!"), yet the one over the
// limit is refused by its size, as a start with that many bytes would be. At the limit the
// decoder has its say.
TEST_F(IapJobTest, OversizedBase64IsRefusedBeforeItIsDecoded) {
  main_connection(kPort, 115200, true);
  updater = std::make_unique<IapUpdater>(env);
  // The board updater needs only events and the owner here, because every request below is refused
  // before any port work.
  UpdateEnv board_env;
  board_env.events = &ui;
  board_env.owner = owner.get();
  TowmcuUpdater board(board_env);
  RequestContext ctx;
  ctx.events = &ui;
  ctx.shell = &shell;
  ctx.owner = owner.get();
  ctx.iap = updater.get();
  ctx.towmcu = &board;

  // 16 MiB + 1 bytes are 22369624 characters ending in one "="; 16 MiB end in "==".
  std::string over(22369624, 'A');
  over.front() = '!';
  over.back() = '=';
  std::string limit = over;
  // The same length with "==" counts exactly 16 MiB. That is within the limit, so the leading "!"
  // makes decoding fail instead.
  limit[limit.size() - 2] = '=';
  const std::string too_large = "固件数据过大: 16777217 字节 (上限 16777216 字节)";
  const struct {
    const char* head;  // the request up to its data
    const std::string* data;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"type":"iap_start_mem","baud":0,"data":")", &over,
       {R"({"type":"iap_log","message":")" + too_large + R"(","cls":"err"})",
        R"({"type":"iap_done","success":false,"error":")" + too_large + "\"}"}},
      {R"({"type":"iap_start_mem","baud":0,"data":")", &limit,
       {R"({"type":"iap_log","message":"固件 Base64 解码失败","cls":"err"})"}},
      {R"({"type":"towmcu_start_mem","port":"COM7","data":")", &over,
       {R"({"type":"iap2_log","message":")" + too_large + R"(","cls":"err"})",
        R"({"type":"iap2_done","success":false,"error":")" + too_large + "\"}"}},
      {R"({"type":"towmcu_start_mem","port":"COM7","data":")", &limit,
       {R"({"type":"iap2_log","message":"固件 Base64 解码失败","cls":"err"})"}},
  };
  for (const auto& c : cases) {
    // The data is pasted between the head and the closing quote and brace. The over-limit case is
    // refused by length alone, since its "!" would otherwise fail decoding.
    const std::string line = c.head + *c.data + "\"}";
    dispatch_request(line.c_str(), &ctx);
    EXPECT_EQ(ui.take(), c.want) << c.head << (c.data == &over ? "over" : "limit");
  }
  EXPECT_FALSE(updater->running());
  EXPECT_FALSE(board.running());
  // Neither updater took the main connection, so the owner is not held and the connection stays
  // open.
  EXPECT_FALSE(owner->held());
  EXPECT_TRUE(shell.main.connected);  // nothing was taken over
  EXPECT_TRUE(main->is_open());
}

}  // namespace
}  // namespace zarn
