// Service and diagnostics requests through the dispatcher: request line -> exact event lines
// -> exact command the device heard, with the real Net service (on a fake UDP network), the
// real monitor and guard, and the main connection on the fake serial bus.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/parts_rig.h"
#include "net/monitor.h"
#include "shell/shell_state.h"

namespace zarn {
namespace {

constexpr const char* kPort = "ttyMain";

// Adds the main port to the fake bus and starts the guard. Only connected rigs open the main
// connection.
class Rig : public fakes::PartsRig {
 public:
  explicit Rig(bool connected) {
    bus.add_port(kPort);
    guard.start(false);
    if (connected) connect_main(kPort);
  }

  // Returns and clears the events written during this one request.
  std::vector<std::string> run(const std::string& line) {
    PartsRig::run(line);
    return ui.take();
  }
  // Payloads the device decoded, waiting for n of them.
  std::vector<std::string> heard(size_t n) {
    std::vector<std::string> out;
    // With n of zero there is no wait, so cases that expect silence are checked at once. A short
    // count is recorded without stopping the test, so the comparison still shows what did arrive.
    if (n > 0 && !bus.wait_writes(kPort, n)) ADD_FAILURE() << "device heard fewer than " << n;
    for (const fakes::HeardFrame& f : bus.heard(kPort)) out.push_back(f.payload);
    return out;
  }
};

// One request line, the exact event lines it produces and the payloads the device decoded, in
// order.
struct Case {
  const char* name;
  bool connected;
  std::string request;
  std::vector<std::string> events;  // exact lines
  std::vector<std::string> heard;   // what the device decoded
};

// The refusal names the diagnostics request's short command, not its request type.
std::string debug_refused(const char* cmd) {
  return std::string("{\"type\":\"debug_cmd_result\",\"cmd\":\"") + cmd +
         "\",\"ok\":false,\"error\":\"未连接设备\"}";
}

TEST(RequestsService, DeviceRequestsTable) {
  // "enable":"true" is a string, so it reads as false; the rig is disconnected, so nothing is
  // sent, yet upload_status is still answered. Mode 3 becomes 1, and -1, compared unsigned, is
  // also above 2. From 65537 keeps its low 16 bits, 1, and n 70000 becomes 70000 - 65536 = 4464.
  // Offset 65538 becomes 2 and max -4 falls to 200. Idx 259 keeps its low byte, 3. From -1 becomes
  // 0, and n defaults to 16 when not given.
  const std::vector<Case> cases = {
      {"upload_enable quoted true reads false", false,
       R"({"type":"upload_enable","enable":"true"})",
       {R"({"type":"upload_status","enable":false})"}, {}},
      {"upload_enable true goes to the mouse device", true,
       R"({"type":"upload_enable","enable":true})",
       {R"({"type":"upload_status","enable":true})"}, {R"({"cmd":34,"status":1})"}},
      {"debug_enter queued", true, R"({"type":"debug_enter"})",
       {R"({"type":"debug_cmd_result","cmd":"enter","ok":true})"}, {R"({"cmd":700})"}},
      {"debug_clear_reports queued", true, R"({"type":"debug_clear_reports"})",
       {R"({"type":"debug_cmd_result","cmd":"clear","ok":true})"}, {R"({"cmd":714})"}},
      {"debug_status queued answers nothing itself", true, R"({"type":"debug_status"})", {},
       {R"({"cmd":702})"}},
      {"debug_set_mode 3 becomes 1", true, R"({"type":"debug_set_mode","mode":3})", {},
       {R"({"cmd":716,"mode":1})"}},
      {"debug_set_mode -1 compares unsigned", true, R"({"type":"debug_set_mode","mode":-1})", {},
       {R"({"cmd":716,"mode":1})"}},
      {"debug_set_mode 2 kept", true, R"({"type":"debug_set_mode","mode":2})", {},
       {R"({"cmd":716,"mode":2})"}},
      {"debug_get_events from -1, no n", true, R"({"type":"debug_get_events","from":-1})", {},
       {R"({"cmd":718,"from":0,"n":16})"}},
      {"debug_get_events 16 bits", true, R"({"type":"debug_get_events","from":65537,"n":70000})",
       {}, {R"({"cmd":718,"from":1,"n":4464})"}},
      {"debug_get_rep_descr defaults", true, R"({"type":"debug_get_rep_descr"})", {},
       {R"({"cmd":712,"offset":0,"max":200})"}},
      {"debug_get_rep_descr 16 bits", true,
       R"({"type":"debug_get_rep_descr","offset":65538,"max":-4})", {},
       {R"({"cmd":712,"offset":2,"max":200})"}},
      {"debug_get_report idx low byte", true, R"({"type":"debug_get_report","idx":259})", {},
       {R"({"cmd":713,"idx":3})"}},
      {"debug_get_device_info", true, R"({"type":"debug_get_device_info"})", {},
       {R"({"cmd":715})"}},
  };
  // Each case gets a fresh rig, so a command queued by one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.connected);
    EXPECT_EQ(rig.run(c.request), c.events);
    EXPECT_EQ(rig.heard(c.heard.size()), c.heard);
  }
}

TEST(RequestsService, ConnectionGateNamesEachDiagnosticsCommand) {
  const std::vector<std::pair<const char*, const char*>> requests = {
      {"debug_enter", "enter"},         {"debug_exit", "exit"},
      {"debug_status", "status"},       {"debug_get_dev_descr", "dev_descr"},
      {"debug_get_cfg_descr", "cfg_descr"}, {"debug_get_rep_descr", "rep_descr"},
      {"debug_get_report", "report"},   {"debug_clear_reports", "clear"},
      {"debug_get_device_info", "device_info"}, {"debug_set_mode", "set_mode"},
      {"debug_get_diag", "diag"},       {"debug_get_events", "events"},
  };
  Rig rig(false);
  for (const auto& [type, cmd] : requests) {
    SCOPED_TRACE(type);
    EXPECT_EQ(rig.run(std::string("{\"type\":\"") + type + "\"}"),
              std::vector<std::string>{debug_refused(cmd)});
  }
  // Marked connected but nothing open to send on: the same refusal.
  {
    std::lock_guard<std::mutex> g(rig.shell.lock());
    // The flag is set by hand under the shell lock while the serial connection stays closed. So
    // the refusal below depends on the port, not only on the flag.
    rig.shell.main.connected = true;
  }
  EXPECT_EQ(rig.run(R"({"type":"debug_exit"})"), std::vector<std::string>{debug_refused("exit")});
}

TEST(RequestsService, StateAfterStartUp) {
  Rig rig(false);
  // Before any start, the state reports the default net port 5251 and an empty address, with both
  // monitor sections zero.
  EXPECT_EQ(rig.run(R"({"type":"get_state"})"),
            std::vector<std::string>{
                R"({"type":"state","serialConnected":false,"serialPort":"","serialBaud":0,)"
                R"("netRunning":false,"netPort":5251,"netIp":"","reconnect":false,)"
                R"("mouse":{"valid":0,"buttons":0,"x":0,"y":0},)"
                R"("kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})"});
}

TEST(RequestsService, StateShowsConnectionNetAndMonitor) {
  Rig rig(true);
  const std::string report = R"({"code":200,"message":"mouse","data":"{\"b\":1,\"x\":5,\"y\":-2}"})";
  // The mouse report goes straight to the monitor, not over serial. Its buttons 1, x 5 and y -2
  // then show up in both state and monitor_data.
  monitor_parse_frame(rig.monitor, reinterpret_cast<const uint8_t*>(report.data()),
                      static_cast<int>(report.size()));
  // Net has to be running before get_state, so the state carries port 5300 and the local address.
  ASSERT_EQ(rig.run(R"({"type":"net_start","port":5300})").size(), 1u);
  EXPECT_EQ(rig.run(R"({"type":"get_state"})"),
            std::vector<std::string>{
                R"({"type":"state","serialConnected":true,"serialPort":"ttyMain","serialBaud":115200,)"
                R"("netRunning":true,"netPort":5300,"netIp":")" + get_local_ipv4() + R"(","reconnect":false,)"
                R"("mouse":{"valid":1,"buttons":1,"x":5,"y":-2},)"
                R"("kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})"});
  EXPECT_EQ(rig.run(R"({"type":"get_monitor"})"),
            std::vector<std::string>{
                R"({"type":"monitor_data","buttons":1,"x":5,"y":-2,"wheel":0,)"
                R"("kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]},"mouseValid":1})"});
  EXPECT_EQ(rig.run(R"({"type":"get_kbd_state"})"),
            std::vector<std::string>{
                R"({"type":"kbd_state","kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})"});
}

TEST(RequestsService, NetStartPorts) {
  struct PortCase {
    const char* request;
    uint16_t bound;
  };
  // A missing, zero or negative port takes the default 5251. Reduced to 16 bits, 70000 becomes
  // 70000 - 65536 = 4464, a usable port.
  const PortCase cases[] = {
      {R"({"type":"net_start"})", 5251},
      {R"({"type":"net_start","port":0})", 5251},
      {R"({"type":"net_start","port":-7})", 5251},
      // 16 bits first, then the default: 65536 must not ask the system for any port.
      {R"({"type":"net_start","port":65536})", 5251},
      {R"({"type":"net_start","port":70000})", 4464},
      {R"({"type":"net_start","port":6000})", 6000},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.request);
    Rig rig(false);
    const std::string port = std::to_string(c.bound);
    EXPECT_EQ(rig.run(c.request),
              std::vector<std::string>{R"({"type":"net_started","port":)" + port + R"(,"ip":")" +
                                       get_local_ipv4() + R"(","mac":"00000001"})"});
    // Exactly one open happens on the fake UDP network, at the port that was reported.
    ASSERT_EQ(rig.udp.opens().size(), 1u);
    EXPECT_EQ(rig.udp.opens()[0].port, c.bound);
    std::lock_guard<std::mutex> g(rig.shell.lock());
    EXPECT_TRUE(rig.shell.net.running);
    EXPECT_EQ(rig.shell.net.port, c.bound);
    // The tooltip adds the net port after the not-connected text.
    EXPECT_EQ(rig.shell.tooltip(), "ZARN 8K Driver - 未连接 | Net:" + port);
  }
}

TEST(RequestsService, NetStartRefusalsLeaveTheStateAlone) {
  const std::string error = R"({"type":"net_error","message":"Net 服务启动失败"})";
  {
    SCOPED_TRACE("already running");
    Rig rig(false);
    ASSERT_EQ(rig.run(R"({"type":"net_start","port":6001})").size(), 1u);
    // A second start while running is refused without a second open, and the first port stays in
    // the state.
    EXPECT_EQ(rig.run(R"({"type":"net_start","port":6002})"), std::vector<std::string>{error});
    EXPECT_EQ(rig.udp.opens().size(), 1u);
    std::lock_guard<std::mutex> g(rig.shell.lock());
    EXPECT_EQ(rig.shell.net.port, 6001);
  }
  {
    SCOPED_TRACE("port held elsewhere");
    Rig rig(false);
    rig.udp.set_fail_bind(true);
    EXPECT_EQ(rig.run(R"({"type":"net_start","port":6003})"), std::vector<std::string>{error});
    std::lock_guard<std::mutex> g(rig.shell.lock());
    EXPECT_FALSE(rig.shell.net.running);
    // A failed bind leaves running false and the port at its default 5251, not at the 6003 that
    // was asked for.
    EXPECT_EQ(rig.shell.net.port, 5251);
  }
}

TEST(RequestsService, NetStopPublishesZeroedStatisticsThenStopped) {
  const std::string zeroed =
      R"({"type":"net_stat","total":0,"c":{"mouse":0,"kbd":0,"ctrl":0,"other":0},)"
      R"("client":{"ip":"","port":0,"sessions":0,"seenMs":0,"active":0},"ring":[]})";
  Rig rig(false);
  // Stopped already: still one statistics event, then the answer.
  EXPECT_EQ(rig.run(R"({"type":"net_stop"})"),
            (std::vector<std::string>{zeroed, R"({"type":"net_stopped"})"}));
  ASSERT_EQ(rig.run(R"({"type":"net_start"})").size(), 1u);
  // With no traffic, the statistics read zero while running as well.
  EXPECT_EQ(rig.run(R"({"type":"get_net_stat"})"), std::vector<std::string>{zeroed});
  EXPECT_EQ(rig.run(R"({"type":"net_stop"})"),
            (std::vector<std::string>{zeroed, R"({"type":"net_stopped"})"}));
  std::lock_guard<std::mutex> g(rig.shell.lock());
  EXPECT_FALSE(rig.shell.net.running);
  // After the stop, the tooltip drops the net part.
  EXPECT_EQ(rig.shell.tooltip(), "ZARN 8K Driver - 未连接");
}

TEST(RequestsService, HumanGuardRequests) {
  Rig rig(false);
  EXPECT_EQ(rig.run(R"({"type":"human_guard_status"})"),
            std::vector<std::string>{R"({"type":"human_guard","phase":"idle"})"});
  // Begin yields two lines; the session report echoes the y axis asked for, along with a duration
  // of 5000 that the request did not give.
  const std::vector<std::string> begun = rig.run(R"({"type":"human_guard_begin","axis":"y"})");
  ASSERT_EQ(begun.size(), 2u);
  // The session reports itself at once, then the request is answered.
  EXPECT_NE(begun[0].find(R"("phase":"running")"), std::string::npos) << begun[0];
  EXPECT_NE(begun[0].find(R"("axis":"y","duration":5000,)"), std::string::npos) << begun[0];
  EXPECT_EQ(begun[1], R"({"type":"send_result","ok":true,"cmd":"human_guard_begin"})");
  // Stop answers only with its send_result.
  EXPECT_EQ(rig.run(R"({"type":"human_guard_stop"})"),
            std::vector<std::string>{R"({"type":"send_result","ok":true,"cmd":"human_guard_stop"})"});
}

}  // namespace
}  // namespace zarn
