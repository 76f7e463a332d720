// The two-MCU jobs against the fake board: the progress and the closing event of each way an
// update can go, the hand-over of the main serial connection, the version and enter-IAP jobs
// and the refusals while an update runs.
#include "update/towmcu_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "device/serial_connection.h"
#include "fakes/fake_board.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_ui.h"
#include "pipe/dispatcher.h"
#include "pipe/requests.h"
#include "platform/event.h"
#include "shell/shell_state.h"
#include "shell/shell_owner.h"
#include "test_util.h"
#include "update/update_link.h"

namespace zarn {
namespace {

using fakes::FakeBoard;
using Role = FakeBoard::Role;

// Bytes are i*7+3 mod 256 (3, 10, 17, …), so a block that is dropped or written in the wrong place
// changes board.image().
std::vector<uint8_t> make_image(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Builds the exact event text. status and message go in unescaped, so they must hold no quote or
// backslash.
std::string progress(int current, int total, const std::string& status) {
  return "{\"type\":\"iap2_progress\",\"current\":" + std::to_string(current) +
         ",\"total\":" + std::to_string(total) + ",\"status\":\"" + status + "\"}";
}
std::string log_line(const std::string& message, const std::string& cls) {
  return "{\"type\":\"iap2_log\",\"message\":\"" + message + "\",\"cls\":\"" + cls + "\"}";
}

// This is the only done line a successful run may emit.
const std::string kDone = R"({"type":"iap2_done","success":true,"error":""})";

// The whole successful run of a three-block image (130 bytes: 60, 60, 10).
const std::vector<std::string> kFullProgress = {
    progress(0, 3, "擦除"), progress(1, 3, "编程 1/3"), progress(3, 3, "编程 3/3"),
    progress(0, 3, "校验"), progress(1, 3, "校验 1/3"), progress(3, 3, "校验 3/3"),
    progress(3, 3, "完成")};

class TowmcuJobTest : public ::testing::Test {
 public:
  // board is built from clock, which is declared before it. The job's sleeps advance the fake
  // clock, so timeouts and pauses pass at once and show as exact milliseconds in the logs;
  // main_serial's sleep does nothing.
  TowmcuJobTest() : board(clock) {
    clock.set_ticks(900000);
    SerialEnv senv;
    senv.open_port = board.opener();
    senv.clock = &clock;
    senv.sleep = [](uint32_t) {};
    main_serial = std::make_unique<SerialConnection>(senv);
    env.open_port = board.opener();
    env.clock = &clock;
    env.sleep = [this](uint32_t ms) { clock.advance(ms); };
    env.events = &ui;
    // ShellOwner ties the shell state to the main connection. The job reaches it through env.owner
    // to take over the main port and give it back.
    owner = std::make_unique<ShellOwner>(
        shell, *main_serial, [&] {
          ShellOwnerEnv e;
          e.events = &ui;
          e.shutdown = &shutdown_event;
          return e;
        }());
    env.owner = owner.get();
    env.shutdown = &shutdown_event;
    // The job looks for the IAP port by listing the board's ports.
    env.enumerate_ports = [this] { return board.enumerate_ports(); };
    // The job waits on the link in 1 ms slices of fake time.
    env.timing.link_wait_slice_ms = 1;
  }
  ~TowmcuJobTest() override {
    // Any job is stopped before the main connection is closed.
    if (updater) updater->shutdown();
    serial_close(*main_serial);
  }

  // The updater is created on first use, so a case's setup can change env and board before it
  // exists.
  TowmcuUpdater& up() {
    if (!updater) updater = std::make_unique<TowmcuUpdater>(env);
    return *updater;
  }

  // Blocks until the job is idle, so every event it emitted is in ui when the checks run.
  void run(const std::string& port, const std::vector<uint8_t>& image) {
    up().towmcu_start_memory(port, image.data(), image.size());
    up().wait_idle();
    EXPECT_FALSE(up().running());
  }

  // Main serial connection open and started on `port`, as a connect request leaves it.
  void connect_main(const std::string& port, uint32_t baud) {
    // Opens and starts the port, then records it in the shell under the shell's lock, as a connect
    // request would.
    ASSERT_TRUE(serial_open(*main_serial, port, baud));
    ASSERT_TRUE(serial_start(*main_serial, &shutdown_event));
    std::lock_guard<std::mutex> g(shell.lock());
    shell.set_main_port(port);
    shell.main.baud = baud;
    shell.main.connected = true;
  }

  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> out;
    // The prefix runs through the closing quote of the type, so one type does not match another
    // that merely starts with it.
    const std::string tag = "{\"type\":\"" + type + "\"";
    for (const std::string& l : ui.lines()) {
      if (l.rfind(tag, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool has_line(const std::string& line) const {
    const std::vector<std::string> all = ui.lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  fakes::FakeClock clock;
  FakeBoard board;
  fakes::FakeUi ui;
  ShellState shell;
  platform::Event shutdown_event;
  std::unique_ptr<SerialConnection> main_serial;
  std::unique_ptr<ShellOwner> owner;
  UpdateEnv env;
  std::unique_ptr<TowmcuUpdater> updater;
};

// ---- Table of update runs ----------------------------------------------------------------

struct JobCase {
  // setup prepares the board and env before the run. progress and done hold the exact
  // iap2_progress lines and the single iap2_done line expected.
  const char* name;
  std::function<void(TowmcuJobTest&)> setup;
  std::vector<std::string> progress;
  std::string done;
  bool image_kept;                 // the board ends up holding the whole input
  std::vector<std::string> logs;   // lines that must be among the events
};

class TowmcuJobRunTest : public TowmcuJobTest, public ::testing::WithParamInterface<JobCase> {};

// Every run uses COM3 and a 130-byte image of three blocks. No main connection is open, so nothing
// should reopen a port afterwards.
TEST_P(TowmcuJobRunTest, ProgressAndOutcome) {
  const JobCase& c = GetParam();
  c.setup(*this);
  const std::vector<uint8_t> image = make_image(130);
  run("COM3", image);
  EXPECT_EQ(of_type("iap2_progress"), c.progress);
  const std::vector<std::string> done = of_type("iap2_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], c.done);
  if (c.image_kept) {
    EXPECT_EQ(board.image(), image);
    EXPECT_TRUE(board.ended());
  }
  for (const std::string& l : c.logs) EXPECT_TRUE(has_line(l)) << l;
  // Every port the job opened is closed again.
  EXPECT_FALSE(board.is_open("COM3"));
  EXPECT_FALSE(board.is_open("COM9"));
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Runs, TowmcuJobRunTest,
    ::testing::Values(
        JobCase{"AlreadyInIap",
                [](TowmcuJobTest& f) { f.board.add_port("COM3", Role::kIap); },
                kFullProgress,
                kDone,
                true,
                {log_line("固件大小: 130 字节 (0.1 KB)", ""),
                 log_line("当前: [IAP] ZARN-TWIN-IAP v1.1", "info"),
                 log_line("固件升级完成! 设备将跳转到 APP ...", "")}},
        JobCase{"AppThenIapOnAnotherPort",
                [](TowmcuJobTest& f) {
                  // The board starts in the app on COM3; after cmd 50 the job must find the IAP
                  // port, COM9.
                  f.board.add_port("COM3", Role::kApp);
                  f.board.add_port("COM9", Role::kIap, true);
                },
                kFullProgress,
                kDone,
                true,
                {log_line("当前: [APP] ZARN-TWIN APP v2.3", "info"),
                 log_line("设备在 APP 模式 — 发送进入下载模式 (cmd 50) ...", ""),
                 log_line("IAP 端口: COM9 (ZARN-IAP)", "info")}},
        JobCase{"IapPortNeverAppears",
                [](TowmcuJobTest& f) {
                  f.board.add_port("COM3", Role::kApp);
                  f.board.add_port("COM9", Role::kIap, true);
                  // The IAP port is kept from appearing, and iap_search_ms bounds the search to
                  // 2000 ms of fake time.
                  f.board.iap_appears = false;
                  f.env.timing.iap_search_ms = 2000;
                },
                {},
                R"j({"type":"iap2_done","success":false,"error":"未找到 IAP 端口 — 设备未进入下载模式"})j",
                false,
                {log_line("未找到 IAP 端口 — 设备未进入下载模式", "err")}},
        JobCase{"BoardDoesNotAnswer",
                [](TowmcuJobTest& f) { f.board.add_port("COM3", Role::kSilent); },
                {},
                R"j({"type":"iap2_done","success":false,"error":"无法与设备通信 — 请检查端口/连线"})j",
                false,
                {}},
        JobCase{"EraseAnsweredOnSecondAttempt",
                [](TowmcuJobTest& f) {
                  // The first erase meets 3007 ms of silence and is answered on the second try.
                  f.board.add_port("COM3", Role::kIap);
                  f.board.silence_ms = 3007;
                  f.board.faults = {fakes::board_drop(IAP_ERASE, 1, 1)};
                },
                kFullProgress,
                kDone,
                true,
                // The whole exchange (3007 + the 100 ms pause), the failed attempt as worst.
                {log_line("擦除成功 (3107ms, 尝试 2 次, 最坏单次 3007ms, RX累计 16B)", "")}},
        JobCase{"ProgramRetriedReportsTheReceiveState",
                [](TowmcuJobTest& f) {
                  // Block 2 waits 3100 ms once; with the 100 ms pause that gives its 3200 ms and
                  // the 3.20 s total. 130 bytes over 3.2 s is about 0.04 KB/s, shown as 0.0. The
                  // leftover AB CD bytes appear in the timeout report.
                  f.board.add_port("COM3", Role::kIap);
                  f.board.silence_ms = 3100;
                  f.board.faults = {fakes::board_drop(IAP_PROGRAM, 2, 1, {0xAB, 0xCD})};
                  // The three verify blocks pause 10 ms each, 30 ms in all, which is the 0.03 s
                  // verify total.
                  f.env.timing.verify_block_pause_ms = 10;
                },
                kFullProgress,
                kDone,
                true,
                {log_line("编程块 2/3 触发重试: 第 2/3 次成功, 最坏 3100ms, 块耗时 3200ms", "warn"),
                 log_line("  ↳ 超时现场: RX累计 34B (本块 +B2), 距上次RX 3100ms, buffer残留 2字节: AB CD",
                          "warn"),
                 log_line("编程完成: 总耗时 3.20s (0.0 KB/s), 单块最坏 0ms / 平均 0ms, 重试块 1/3, "
                          "重试次数 1 (最后: 块 2 第 2 次 3100ms)",
                          ""),
                 // A phase without retries names no block; the pauses after each verify block count.
                 log_line("校验通过: 总耗时 0.03s, 单块最坏 0ms / 平均 0ms, 重试块 0/3, 重试次数 0 "
                          "(最后: 块 -1 第 0 次 0ms)",
                          "")}},
        JobCase{"ProgramNeverAnswered",
                [](TowmcuJobTest& f) {
                  // Block 2 is never answered: all three attempts time out at 5000 ms, progress
                  // stops after block 1, and the done error carries the last receive state.
                  f.board.add_port("COM3", Role::kIap);
                  f.board.silence_ms = 5000;
                  f.board.faults = {fakes::board_drop(IAP_PROGRAM, 2, -1, {0xAB, 0xCD})};
                },
                {progress(0, 3, "擦除"), progress(1, 3, "编程 1/3")},
                R"j({"type":"iap2_done","success":false,"error":"编程块 2/3 全部超时: 3 次尝试, 最坏 5000ms, RX累计 38B, 距上次RX 5000ms, buffer残留 2字节: AB CD"})j",
                false,
                {}},
        JobCase{"EraseRefused",
                [](TowmcuJobTest& f) {
                  // The erase is refused with code 0x3C, which the error shows in hex.
                  f.board.add_port("COM3", Role::kIap);
                  f.board.faults = {fakes::board_refuse(IAP_ERASE, 1, 0x3C)};
                },
                {progress(0, 3, "擦除")},
                R"j({"type":"iap2_done","success":false,"error":"擦除失败 (错误码: 0x3C)"})j",
                false,
                {}},
        JobCase{"CancelBetweenBlocks",
                [](TowmcuJobTest& f) {
                  f.board.add_port("COM3", Role::kIap);
                  // Cancel is requested from the board's frame callback as block 2's program frame
                  // arrives. The run then ends with the cancel error and no further progress.
                  f.board.on_update_frame = [&f](uint8_t op, int n) {
                    if (op == IAP_PROGRAM && n == 2) f.up().request_cancel();
                  };
                },
                {progress(0, 3, "擦除"), progress(1, 3, "编程 1/3")},
                R"j({"type":"iap2_done","success":false,"error":"用户取消"})j",
                false,
                {log_line("用户取消", "err")}},
        JobCase{"VerifyMismatch",
                [](TowmcuJobTest& f) {
                  f.board.add_port("COM3", Role::kIap);
                  // Block 2's programmed data is corrupted, so verify passes block 1 and fails at
                  // block 2 with the FIRMWARE_MISMATCH code.
                  f.board.corrupt_program_at = 2;
                },
                {progress(0, 3, "擦除"), progress(1, 3, "编程 1/3"), progress(3, 3, "编程 3/3"),
                 progress(0, 3, "校验"), progress(1, 3, "校验 1/3")},
                R"j({"type":"iap2_done","success":false,"error":"校验块 2/3 失败 — 固件不匹配","code":"FIRMWARE_MISMATCH"})j",
                false,
                {log_line("校验块 2/3 失败 — 固件不匹配", "err")}}),
    [](const ::testing::TestParamInfo<JobCase>& i) { return std::string(i.param.name); });

// ---- Main serial connection ----------------------------------------------------------------

TEST_F(TowmcuJobTest, MainConnectionOnTheJobsPortIsGivenBackAt115200) {
  board.add_port("COM3", Role::kApp);
  board.add_port("COM9", Role::kIap, true);
  // The main connection holds the job's port at 921600; the job must take it over and give it back
  // at 115200. 61 bytes make two blocks, 60 and 1.
  connect_main("COM3", 921600);
  const std::vector<uint8_t> image = make_image(61);
  run("COM3", image);

  EXPECT_EQ(board.image(), image);
  EXPECT_TRUE(main_serial->is_open());
  EXPECT_EQ(main_serial->baud(), 115200u);
  EXPECT_TRUE(board.is_open("COM3"));
  {
    std::lock_guard<std::mutex> g(shell.lock());
    EXPECT_TRUE(shell.main.connected);
    EXPECT_EQ(shell.main.baud, 115200u);
  }
  // The last open of any port is the reopen of COM3 at 115200.
  const std::vector<fakes::BoardOpen> opens = board.opens();
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().name, "COM3");
  EXPECT_EQ(opens.back().baud, 115200u);
  EXPECT_TRUE(opens.back().ok);

  const std::vector<std::string> lines = ui.lines();
  const auto done = std::find(lines.begin(), lines.end(), kDone);
  ASSERT_NE(done, lines.end());
  // After iap2_done only the wait and reconnect lines follow. The hand-over itself sends no
  // serial_connected or serial_disconnected event.
  EXPECT_EQ(std::vector<std::string>(done + 1, lines.end()),
            (std::vector<std::string>{log_line("等待设备重启 ...", ""),
                                      log_line("已重新连接串口", "info")}));
  EXPECT_TRUE(of_type("serial_connected").empty());
  EXPECT_TRUE(of_type("serial_disconnected").empty());
}

TEST_F(TowmcuJobTest, MainConnectionIsGivenBackAfterAFailureToo) {
  board.add_port("COM3", Role::kIap);
  // The erase is refused at once, and the main connection is still given back after that failure.
  board.faults = {fakes::board_refuse(IAP_ERASE, 1, 0x01)};
  connect_main("COM3", 115200);
  run("COM3", make_image(10));
  EXPECT_TRUE(main_serial->is_open());
  EXPECT_TRUE(has_line(log_line("已重新连接串口", "info")));
}

TEST_F(TowmcuJobTest, FailedReconnectionLeavesTheConnectionClosed) {
  board.add_port("COM3", Role::kIap);
  connect_main("COM3", 115200);
  // Someone else takes the port while the board restarts.
  board.on_update_frame = [this](uint8_t op, int) {
    if (op == IAP_END) board.hold("COM3", true);
  };
  run("COM3", make_image(10));
  EXPECT_FALSE(main_serial->is_open());
  std::lock_guard<std::mutex> g(shell.lock());
  EXPECT_FALSE(shell.main.connected);
  EXPECT_TRUE(has_line(log_line("串口自动重连失败，请手动连接", "warn")));
}

// The job holds the main connection: the UI's connection requests are refused with the busy
// warning, and when the reopen fails the state says so (nothing connected, "未连接").
TEST_F(TowmcuJobTest, RequestsAreRefusedWhileHeldAndAFailedGiveBackLeavesNothingConnected) {
  board.add_port("COM3", Role::kIap);
  board.add_port("COM4", Role::kSilent);
  connect_main("COM3", 115200);
  RequestContext ctx;
  ctx.events = &ui;
  ctx.shell = &shell;
  ctx.owner = owner.get();
  const std::vector<std::string> requests = {
      R"({"type":"serial_connect","port":"COM4","baud":115200})",
      R"({"type":"serial_disconnect"})", R"({"type":"switch_baudrate","baud":921600})"};
  // The requests are dispatched from the board's callback during erase, while the job holds the
  // main connection, so each of the three gets the busy warning.
  board.on_update_frame = [&](uint8_t op, int) {
    if (op == IAP_ERASE) {
      for (const std::string& r : requests) dispatch_request(r.c_str(), &ctx);
    }
    if (op == IAP_END) board.hold("COM3", true);  // someone else takes it meanwhile
  };
  run("COM3", make_image(10));
  const std::string busy = log_line("升级正在进行中", "warn");
  const std::vector<std::string> lines = ui.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), busy), 3);
  EXPECT_TRUE(of_type("serial_connected").empty());
  EXPECT_TRUE(of_type("serial_disconnected").empty());
  EXPECT_TRUE(of_type("baudrate_failed").empty());
  EXPECT_TRUE(has_line(log_line("串口自动重连失败，请手动连接", "warn")));
  EXPECT_FALSE(main_serial->is_open());
  {
    std::lock_guard<std::mutex> g(shell.lock());
    EXPECT_FALSE(shell.main.connected);
  }
  // The failed give-back leaves the shell reading as not connected, both in the tooltip and in
  // get_state.
  EXPECT_EQ(shell.tooltip(), "ZARN 8K Driver - 未连接");
  ui.take();
  dispatch_request(R"({"type":"get_state"})", &ctx);
  const std::vector<std::string> state = ui.take();
  ASSERT_EQ(state.size(), 1u);
  // Only the start of the state event is checked: not connected and an empty port.
  EXPECT_EQ(state[0].rfind(R"({"type":"state","serialConnected":false,"serialPort":"",)", 0), 0u)
      << state[0];
}

TEST_F(TowmcuJobTest, LongPortNameIsTakenOverAndGivenBack) {
  // The name has 27 characters; the job reopens it under its whole name, not a 15-character cut.
  const std::string by_id = "usb-ZARN_8K_Board_0001-if00";
  board.add_port(by_id, Role::kIap);
  connect_main(by_id, 115200);
  run(by_id, make_image(10));
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{kDone});
  EXPECT_TRUE(has_line(log_line("已重新连接串口", "info")));
  EXPECT_TRUE(main_serial->is_open());
  EXPECT_EQ(main_serial->port_name(), by_id);
}

TEST_F(TowmcuJobTest, MainConnectionOnAnotherPortIsLeftAlone) {
  board.add_port("COM1", Role::kSilent);
  board.add_port("COM3", Role::kIap);
  connect_main("COM1", 460800);
  // Opens are counted from here, so only opens made by the job are checked below.
  const size_t opens_before = board.opens().size();
  run("COM3", make_image(61));
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{kDone});
  EXPECT_TRUE(main_serial->is_open());
  EXPECT_EQ(main_serial->baud(), 460800u);
  for (size_t i = opens_before; i < board.opens().size(); ++i) EXPECT_NE(board.opens()[i].name, "COM1");
  EXPECT_FALSE(has_line(log_line("等待设备重启 ...", "")));
}

// ---- Version and enter-IAP jobs ------------------------------------------------------------

TEST_F(TowmcuJobTest, VersionQuery) {
  board.add_port("COM3", Role::kIap);
  board.add_port("COM4", Role::kApp);
  up().start_version_job("COM3");
  up().wait_idle();
  EXPECT_EQ(ui.take(),
            (std::vector<std::string>{
                R"({"type":"towmcu_version","port":"COM3","version":"ZARN-TWIN-IAP v1.1","mode":"IAP"})",
                log_line("[IAP] ZARN-TWIN-IAP v1.1", "info")}));

  // Held by the main serial connection: the open fails, which reads as no answer.
  connect_main("COM4", 115200);
  // COM4 is held by the main connection, so the version job's open fails. It reports an empty
  // version and leaves the main connection open.
  up().start_version_job("COM4");
  up().wait_idle();
  EXPECT_EQ(ui.take(), (std::vector<std::string>{
                           R"({"type":"towmcu_version","port":"COM4","version":"","mode":"APP"})",
                           log_line("查询版本失败 — 设备无响应", "err")}));
  EXPECT_TRUE(main_serial->is_open());
}

TEST_F(TowmcuJobTest, EnterIap) {
  board.add_port("COM3", Role::kApp);
  board.add_port("COM9", Role::kIap, true);
  // Events come in order: the cmd 50 and search logs, the found port, then the iap_entered event
  // naming it.
  up().start_enter_iap_job("COM3");
  up().wait_idle();
  EXPECT_EQ(ui.take(), (std::vector<std::string>{log_line("发送进入下载模式 (cmd 50) ...", ""),
                                                 log_line("寻找 IAP 端口 (TOWMCUIAP) ...", ""),
                                                 log_line("已进入 IAP: COM9 (ZARN-IAP)", "info"),
                                                 R"({"type":"iap_entered","port":"COM9"})"}));

  // With COM3 held the open fails, and iap_entered carries an empty port.
  board.hold("COM3", true);
  up().start_enter_iap_job("COM3");
  up().wait_idle();
  EXPECT_EQ(ui.take(), (std::vector<std::string>{log_line("发送进入下载模式 (cmd 50) ...", ""),
                                                 log_line("进入下载模式失败 — 无法打开端口", "err"),
                                                 R"({"type":"iap_entered","port":""})"}));
}

// ---- Starting --------------------------------------------------------------------------------

TEST_F(TowmcuJobTest, StartsAreRefusedWhileAnUpdateRuns) {
  board.add_port("COM3", Role::kIap);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> erasing;
  // The first erase frame signals erasing and then blocks until release, which pins the job
  // mid-run while the other starts are tried.
  board.on_update_frame = [&](uint8_t op, int n) {
    if (op == IAP_ERASE && n == 1) {
      erasing.set_value();
      released.wait();
    }
  };
  const std::vector<uint8_t> image = make_image(61);
  up().towmcu_start_memory("COM3", image.data(), image.size());
  EXPECT_TRUE(up().running());
  // Waits until the job is inside the run, so the refusals below cannot race its start.
  erasing.get_future().wait();

  const std::vector<uint8_t> other = make_image(5);
  // All three starts are refused with warnings, and the board ends up holding the first image.
  up().towmcu_start_memory("COM3", other.data(), other.size());
  up().start_version_job("COM3");
  up().start_enter_iap_job("COM3");
  release.set_value();
  up().wait_idle();

  EXPECT_EQ(board.image(), image);
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{kDone});
  EXPECT_TRUE(has_line(log_line("升级正在进行中，无法查询版本", "warn")));
  EXPECT_TRUE(has_line(log_line("升级正在进行中", "warn")));
  EXPECT_TRUE(of_type("towmcu_version").empty());
  EXPECT_TRUE(of_type("iap_entered").empty());
}

TEST_F(TowmcuJobTest, StartFromFile) {
  board.add_port("COM3", Role::kIap);
  test::TempDir dir;
  const std::string good = (dir.path() / "fw.bin").string();
  const std::string empty = (dir.path() / "empty.bin").string();
  const std::vector<uint8_t> image = make_image(200);
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  // The temporary ofstream creates the file and closes it at once, leaving it empty.
  std::ofstream(empty, std::ios::binary).flush();
  const std::string missing_path = (dir.path() / "missing.bin").string();
  // As the event carries it: JSON-escaped (Windows paths hold backslashes).
  std::string missing;
  // Doubling the backslashes matches the JSON escaping in the event; a path without backslashes is
  // unchanged.
  for (char ch : missing_path) {
    if (ch == '\\') missing += '\\';
    missing += ch;
  }

  // Files are read on the job's thread.
  up().towmcu_start_file("COM3", missing_path);
  up().wait_idle();
  EXPECT_EQ(ui.take(), (std::vector<std::string>{
                           log_line("无法打开固件文件: " + missing, "err"),
                           R"j({"type":"iap2_done","success":false,"error":"无法打开固件文件: )j" +
                               missing + "\"}"}));
  up().towmcu_start_file("COM3", empty);
  up().wait_idle();
  EXPECT_EQ(ui.take(),
            (std::vector<std::string>{log_line("固件数据为空", "err"),
                                      R"j({"type":"iap2_done","success":false,"error":"固件数据为空"})j"}));
  // Failures leave the updater idle, ready for the next start.
  EXPECT_FALSE(up().running());

  // 200 bytes make four blocks (60, 60, 60, 20), and all of them must land on the board whole.
  up().towmcu_start_file("COM3", good);
  up().wait_idle();
  EXPECT_EQ(board.image(), image);
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{kDone});
}

}  // namespace
}  // namespace zarn
