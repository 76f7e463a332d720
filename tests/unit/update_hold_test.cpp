// The update jobs' hold of the main serial connection: two jobs on one port (a device job and
// a board job) give it back once, at the rate the user had; a hold ends with its job on every
// way out, also when the job's thread cannot start or an exception ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/serial_connection.h"
#include "fakes/fake_board.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "pipe/dispatcher.h"
#include "pipe/requests.h"
#include "platform/event.h"
#include "shell/shell_owner.h"
#include "shell/shell_state.h"
#include "update/iap_job.h"
#include "update/towmcu_job.h"
#include "update/update_link.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;
using fakes::FakeBoard;

constexpr const char* kPort = "COM7";
constexpr uint32_t kUserRate = 921600;  // what the user connected at; the board's rate is 115200

Bytes image_of(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

std::string iap_log(const std::string& message, const std::string& cls) {
  return R"({"type":"iap_log","message":")" + message + R"(","cls":")" + cls + "\"}";
}
std::string iap2_log(const std::string& message, const std::string& cls) {
  return R"({"type":"iap2_log","message":")" + message + R"(","cls":")" + cls + "\"}";
}
const std::string kConnectedAtUserRate =
    R"({"type":"serial_connected","port":"COM7","baud":921600})";

// The main connection on the device's port at the user's rate. The device job and the main
// connection share a fake bus; the board job talks to a fake board of its own (with its own
// clock, so that neither job's waits move the other's time) under the same port name.
class UpdateHoldTest : public ::testing::Test {
 public:
  UpdateHoldTest() : bus(clock, logs.log()), board(board_clock) {
    bus.set_idle_real_wait_ms(1);
    dev = &bus.add_port(kPort);
    dev->update_mode = true;
    dev->rate = kUserRate;
    dev->reply_delay_ms = 20;
    main = std::make_unique<SerialConnection>(bus.env());
    ShellOwnerEnv oe;
    oe.log = logs.log();
    oe.events = &ui;
    oe.shutdown = &stop;
    owner = std::make_unique<ShellOwner>(shell, *main, oe);

    device_env.open_port = bus.opener();
    device_env.clock = &clock;
    device_env.sleep = [this](uint32_t ms) { clock.advance(ms); };
    device_env.log = logs.log();
    device_env.events = &ui;
    device_env.owner = owner.get();
    device_env.shutdown = &stop;
    device_env.timing.erase_timeout_ms = 300;
    device_env.timing.program_timeout_ms = 300;
    device_env.timing.verify_timeout_ms = 100;

    board_clock.set_ticks(900000);
    board.add_port(kPort, FakeBoard::Role::kIap);
    board_env.open_port = board.opener();
    board_env.clock = &board_clock;
    board_env.sleep = [this](uint32_t ms) { board_clock.advance(ms); };
    board_env.log = logs.log();
    board_env.events = &ui;
    board_env.owner = owner.get();
    board_env.shutdown = &stop;
    board_env.enumerate_ports = [this] { return board.enumerate_ports(); };
    board_env.timing.link_wait_slice_ms = 1;
  }
  ~UpdateHoldTest() override {
    bus.hold_writes(false);
    iap.reset();
    towmcu.reset();
    serial_close(*main);
  }

  void connect_main() {
    ASSERT_TRUE(serial_open(*main, kPort, kUserRate));
    ASSERT_TRUE(serial_start(*main, &stop));
    std::lock_guard<std::mutex> g(shell.lock());
    shell.set_main_port(kPort);
    shell.main.baud = kUserRate;
    shell.main.connected = true;
  }
  IapUpdater& device_job() {
    if (!iap) iap = std::make_unique<IapUpdater>(device_env);
    return *iap;
  }
  TowmcuUpdater& board_job() {
    if (!towmcu) towmcu = std::make_unique<TowmcuUpdater>(board_env);
    return *towmcu;
  }
  void start_device_job() {
    device_job().iap_start_memory(device_image.data(), device_image.size(), 0);
  }
  void start_board_job() {
    board_job().towmcu_start_memory(kPort, board_image.data(), board_image.size());
  }

  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> out;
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
  // The board job's lines after its "iap2_done".
  std::vector<std::string> board_lines_after_done() const {
    const std::vector<std::string> all = ui.lines();
    auto done = std::find_if(all.begin(), all.end(), [](const std::string& l) {
      return l.rfind(R"({"type":"iap2_done")", 0) == 0;
    });
    std::vector<std::string> out;
    if (done == all.end()) return out;
    for (auto it = done + 1; it != all.end(); ++it) {
      if (it->rfind(R"({"type":"iap2_log")", 0) == 0) out.push_back(*it);
    }
    return out;
  }
  bool main_connected() {
    std::lock_guard<std::mutex> g(shell.lock());
    return shell.main.connected;
  }
  uint32_t main_baud() {
    std::lock_guard<std::mutex> g(shell.lock());
    return shell.main.baud;
  }

  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeClock board_clock;
  fakes::LogCapture logs;
  fakes::FakeSerialBus bus;
  FakeBoard board;
  fakes::DeviceScript* dev = nullptr;
  fakes::FakeUi ui;
  ShellState shell;
  platform::Event stop;
  std::unique_ptr<SerialConnection> main;
  std::unique_ptr<ShellOwner> owner;
  UpdateEnv device_env;
  UpdateEnv board_env;
  std::unique_ptr<IapUpdater> iap;
  std::unique_ptr<TowmcuUpdater> towmcu;
  const Bytes device_image = image_of(61);
  const Bytes board_image = image_of(130);
};

// ---- Two jobs on one port ------------------------------------------------------------------

// The board job takes the connection over first in every case; the device job joins it.
enum class Order {
  kDeviceEndsFirst,  // the device job runs whole while the board job waits in its erase
  kBoardEndsFirst,   // the board job finishes while the device job waits in its first write
};

struct TwoJobsCase {
  const char* name;
  Order order;
  bool device_fails;  // its verify finds the flash wrong: it gives nothing back itself
  // Every "serial_connected" of the whole run.
  std::vector<std::string> connected_events;
  // The board job's lines after its "iap2_done", and whether the device job says it reconnected.
  std::vector<std::string> board_after_done;
  bool device_says_reconnected;
};

void PrintTo(const TwoJobsCase& c, std::ostream* os) { *os << c.name; }

class TwoJobsOnOnePort : public UpdateHoldTest, public ::testing::WithParamInterface<TwoJobsCase> {};

const TwoJobsCase kTwoJobsCases[] = {
    // The device job's give-back waits for the board's; the board's reopens at the user's
    // rate, not its own 115200, and announces it for the device job.
    {"DeviceEndsFirst", Order::kDeviceEndsFirst, false, {kConnectedAtUserRate},
     {iap2_log("等待设备重启 ...", ""), iap2_log("已重新连接串口", "info")}, false},
    // The board job's give-back waits; the device job's reopens, once.
    {"BoardEndsFirst", Order::kBoardEndsFirst, false, {kConnectedAtUserRate},
     {iap2_log("等待设备重启 ...", "")}, true},
    // The device job fails and gives nothing back itself; the end of its hold carries out the
    // board job's give-back, at the user's rate and silently, as the board job's own is.
    {"BoardEndsFirstDeviceFails", Order::kBoardEndsFirst, true, {},
     {iap2_log("等待设备重启 ...", "")}, false},
};

TEST_P(TwoJobsOnOnePort, TheLastToEndGivesTheConnectionBackAsTheUserHadIt) {
  const TwoJobsCase& c = GetParam();
  if (c.device_fails) dev->flash_fault_at = 10;
  connect_main();

  std::promise<void> board_erasing;
  std::promise<void> go_on;
  std::shared_future<void> may_go_on = go_on.get_future().share();
  board.on_update_frame = [&](uint8_t op, int n) {
    if (op == IAP_ERASE && n == 1) {
      board_erasing.set_value();
      may_go_on.wait();
    }
  };
  start_board_job();
  board_erasing.get_future().wait();
  EXPECT_FALSE(main->is_open());  // taken over by the board job

  if (c.order == Order::kDeviceEndsFirst) {
    start_device_job();
    device_job().wait_idle();
    // Nothing is reopened under the board job's feet, and nothing announced yet.
    EXPECT_FALSE(main->is_open());
    EXPECT_FALSE(main_connected());
    EXPECT_TRUE(of_type("serial_connected").empty());
    EXPECT_TRUE(owner->held());
    go_on.set_value();
    board_job().wait_idle();
  } else {
    bus.hold_writes(true);  // the device job waits in its first write on the update link
    start_device_job();
    ASSERT_TRUE(bus.wait_write_blocked());
    go_on.set_value();
    board_job().wait_idle();
    EXPECT_FALSE(main->is_open());
    EXPECT_FALSE(main_connected());
    EXPECT_TRUE(of_type("serial_connected").empty());
    EXPECT_EQ(owner->holder(), UpdateJob::kDevice);
    bus.hold_writes(false);
    device_job().wait_idle();
  }

  EXPECT_EQ(board.image(), board_image);
  if (!c.device_fails) {
    EXPECT_EQ(bus.flash(kPort), device_image);
  }
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{R"({"type":"iap2_done","success":true,"error":""})"});
  EXPECT_EQ(of_type("serial_connected"), c.connected_events);
  EXPECT_EQ(board_lines_after_done(), c.board_after_done);
  EXPECT_EQ(has_line(iap_log("已重连 @ 921600", "info")), c.device_says_reconnected);
  EXPECT_TRUE(of_type("serial_disconnected").empty());
  // Open once more, at the user's port and rate, and the state says so.
  EXPECT_TRUE(main->is_open());
  EXPECT_EQ(main->port_name(), kPort);
  EXPECT_EQ(main->baud(), kUserRate);
  EXPECT_TRUE(main_connected());
  EXPECT_EQ(main_baud(), kUserRate);
  EXPECT_EQ(shell.tooltip(), "ZARN 8K Driver - COM7 @ 921600");
  EXPECT_FALSE(owner->held());
  EXPECT_EQ(owner->holder(), UpdateJob::kNone);
}

INSTANTIATE_TEST_SUITE_P(Holds, TwoJobsOnOnePort, ::testing::ValuesIn(kTwoJobsCases),
                         [](const ::testing::TestParamInfo<TwoJobsCase>& i) {
                           return std::string(i.param.name);
                         });

// A start is refused while another job holds the connection it would take: the device's
// start while the board's job holds the main connection, the board's on the port the device's
// job holds. A board start on another port runs beside the device job.
TEST_F(UpdateHoldTest, StartsOnAConnectionAnotherJobHoldsAreRefused) {
  connect_main();
  RequestContext ctx;
  ctx.events = &ui;
  ctx.shell = &shell;
  ctx.owner = owner.get();
  ctx.iap = &device_job();
  ctx.towmcu = &board_job();
  auto request = [&](const char* line) {
    dispatch_request(line, &ctx);
    return ui.take();
  };
  const std::vector<std::string> device_busy = {iap_log("升级正在进行中", "warn")};
  const std::vector<std::string> board_busy = {iap2_log("升级正在进行中", "warn")};

  std::promise<void> board_erasing;
  std::promise<void> go_on;
  std::shared_future<void> may_go_on = go_on.get_future().share();
  board.on_update_frame = [&](uint8_t op, int n) {
    if (op == IAP_ERASE && n == 1) {
      board_erasing.set_value();
      may_go_on.wait();
    }
  };
  start_board_job();
  board_erasing.get_future().wait();
  ui.take();
  EXPECT_EQ(request(R"({"type":"iap_start","path":"/tmp/fw.bin","baud":0})"), device_busy);
  EXPECT_EQ(request(R"({"type":"iap_start_mem","data":"QQ==","baud":0})"), device_busy);
  EXPECT_FALSE(device_job().running());
  go_on.set_value();
  board_job().wait_idle();
  board.on_update_frame = nullptr;
  // The board job gave it back at its 115200; the user connects at the device's rate again.
  ASSERT_TRUE(owner->connect(kPort, kUserRate, {}).ok());

  bus.hold_writes(true);  // the device job waits in its first write on the update link
  start_device_job();
  ASSERT_TRUE(bus.wait_write_blocked());
  ui.take();
  EXPECT_EQ(request(R"({"type":"towmcu_start","port":"COM7","path":"/tmp/fw.bin"})"), board_busy);
  EXPECT_EQ(request(R"({"type":"towmcu_start_mem","port":"COM7","data":"QQ=="})"), board_busy);
  EXPECT_FALSE(board_job().running());
  board.add_port("COM9", FakeBoard::Role::kIap);
  // Its job's lines may come before the handler returns: none of them is the warning.
  dispatch_request(R"({"type":"towmcu_start_mem","port":"COM9","data":"QQ=="})", &ctx);
  board_job().wait_idle();
  EXPECT_FALSE(has_line(board_busy[0]));
  EXPECT_EQ(of_type("iap2_done"), std::vector<std::string>{R"({"type":"iap2_done","success":true,"error":""})"});
  EXPECT_EQ(board.image(), Bytes{0x41});
  bus.hold_writes(false);
  device_job().wait_idle();
  EXPECT_EQ(bus.flash(kPort), device_image);
  EXPECT_EQ(of_type("serial_connected"), std::vector<std::string>{kConnectedAtUserRate});
  EXPECT_TRUE(main_connected());
}

// A hold that ends while shutdown has begun opens nothing, also when it carries out another
// job's give-back; afterwards the connection is the user's again.
TEST_F(UpdateHoldTest, AnAbandonedLastHoldReopensNothing) {
  connect_main();
  std::atomic<bool> abandon{false};
  {
    UpdateHold device(owner.get(), UpdateJob::kDevice, {}, &abandon);
    UpdateHold board_hold(owner.get(), UpdateJob::kBoard, kPort, &abandon);
    ASSERT_TRUE(device.holds());
    ASSERT_TRUE(board_hold.holds());
    EXPECT_TRUE(owner->held_on(kPort));
    EXPECT_FALSE(owner->held_on("COM1"));
    EXPECT_FALSE(owner->held_on(""));
    EXPECT_TRUE(board_hold.take_over().closed);
    const TakeOver second = device.take_over();
    EXPECT_FALSE(second.closed);
    EXPECT_EQ(second.port, kPort);
    EXPECT_EQ(second.baud, kUserRate);
    EXPECT_EQ(device.give_back(kPort, kUserRate, true).result, ShellResult::kDeferred);
    EXPECT_FALSE(main->is_open());
    abandon.store(true);
  }
  EXPECT_FALSE(owner->held());
  EXPECT_FALSE(main->is_open());
  EXPECT_FALSE(main_connected());
  EXPECT_TRUE(ui.lines().empty());
  EXPECT_TRUE(owner->connect(kPort, kUserRate, {}).ok());
}

// ---- The runner's way out when a job cannot run ----------------------------------------------

struct FallbackCase {
  const char* name;
  bool board;           // the board's job, else the device's
  bool no_thread;       // its thread cannot be created; else its first port open throws
  std::vector<std::string> lines;  // every event
  bool taken_over;      // the job had closed the main connection before it ended
  const char* log_line; // in the log file
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class RunnerFallback : public UpdateHoldTest, public ::testing::WithParamInterface<FallbackCase> {};

const FallbackCase kFallbackCases[] = {
    {"DeviceThreadCannotStart", false, true,
     {iap_log("升级异常终止", "err"), R"({"type":"iap_done","success":false,"error":"升级异常终止"})"},
     false, "IAP job thread could not be started"},
    {"BoardThreadCannotStart", true, true,
     {iap2_log("升级异常终止", "err"), R"({"type":"iap2_done","success":false,"error":"升级异常终止"})"},
     false, "TOWMCU job thread could not be started"},
    {"DeviceJobThrows", false, false,
     {iap_log("固件大小: 61 字节 (0.1 KB)", ""), iap_log("打开 COM7 @ 921600 ...", ""),
      iap_log("升级异常终止", "err"), R"({"type":"iap_done","success":false,"error":"升级异常终止"})"},
     true, "THREAD iap job ended by an exception: port driver fault"},
    {"BoardJobThrows", true, false,
     {iap2_log("固件大小: 130 字节 (0.1 KB)", ""), iap2_log("确认设备模式 ...", ""),
      iap2_log("升级异常终止", "err"), R"({"type":"iap2_done","success":false,"error":"升级异常终止"})"},
     true, "THREAD towmcu job ended by an exception: port driver fault"},
};

TEST_P(RunnerFallback, TheUiGetsTheEndAndTheHoldEnds) {
  const FallbackCase& c = GetParam();
  UpdateEnv& env = c.board ? board_env : device_env;
  if (c.no_thread) {
    env.start_thread = [](std::thread&, std::function<void()>) { return false; };
  } else {
    env.open_port = [](const std::string&, uint32_t, const platform::SerialTimeouts&,
                       platform::SerialOpenError*) -> std::unique_ptr<platform::SerialPort> {
      throw std::runtime_error("port driver fault");
    };
  }
  connect_main();
  if (c.board) {
    start_board_job();
    board_job().wait_idle();
    EXPECT_FALSE(board_job().running());
  } else {
    start_device_job();
    device_job().wait_idle();
    EXPECT_FALSE(device_job().running());
  }
  EXPECT_EQ(ui.take(), c.lines);
  EXPECT_FALSE(owner->held());
  EXPECT_EQ(main->is_open(), !c.taken_over);
  EXPECT_EQ(main_connected(), !c.taken_over);
  EXPECT_EQ(logs.lines_starting(c.log_line), std::vector<std::string>{c.log_line});
  // The connection takes the user's requests again.
  EXPECT_TRUE(owner->connect(kPort, kUserRate, {}).ok());
  EXPECT_EQ(ui.take(), std::vector<std::string>{kConnectedAtUserRate});
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerFallback, ::testing::ValuesIn(kFallbackCases),
                         [](const ::testing::TestParamInfo<FallbackCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace zarn
