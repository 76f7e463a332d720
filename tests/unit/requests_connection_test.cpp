// Connection and slot requests when a connection's threads cannot be started: each answers
// like a port that cannot be opened, leaves nothing claiming to be connected and closes the
// port. Through the dispatcher, over the fake serial bus.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/serial_connection.h"
#include "device/slots.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "pipe/requests.h"
#include "shell/shell.h"
#include "shell/shell_owner.h"

namespace zarn {
namespace {

constexpr const char* kMainPort = "ttyMain";
constexpr const char* kSlotPort = "ttyS0";

// Builds the dispatcher's request context and a shell owner over one fake bus, with the main port
// and one slot port present.
class Rig {
 public:
  // Members are built in declaration order, so log, clock and bus exist before main and slots use
  // them, and stop is ready before slots takes its address.
  Rig() : bus(clock, log.log()), main(bus.env()), slots(&main, &stop, bus.env()) {
    bus.add_port(kMainPort);
    bus.add_port(kSlotPort);
    ctx.log = log.log();
    ctx.events = &ui;
    ctx.shell = &shell;
    ctx.shutdown = &stop;
    ctx.slots = &slots;
    // The owner's settings come from a lambda called on the spot. The owner has to be built after
    // shell, main and slots, and ctx.owner can only be set once it exists.
    owner = std::make_unique<ShellOwner>(
        shell, main,
        [&] {
          ShellOwnerEnv e;
          e.slots = &slots;
          e.log = log.log();
          e.events = &ui;
          e.shutdown = &stop;
          return e;
        }());
    ctx.owner = owner.get();
  }
  // Slots are closed before the main connection, and both closes run before any member is
  // destroyed, while bus, log and shell still exist.
  ~Rig() {
    slots.close_all();
    serial_close(main);
  }

  void run(const std::string& line) { dispatch_request(line.c_str(), &ctx); }
  std::string device_list() { return "{\"type\":\"device_list\"," + slot_list_json(slots) + "}"; }
  bool main_connected() {
    // connected is read under the shell's own lock.
    std::lock_guard<std::mutex> g(shell.lock());
    return shell.main.connected;
  }

  fakes::LogCapture log;
  fakes::FakeUi ui;
  fakes::FakeSerialClock clock;
  fakes::FakeSerialBus bus;
  platform::Event stop;
  SerialConnection main;
  DeviceSlots slots;
  Shell shell;
  std::unique_ptr<ShellOwner> owner;
  RequestContext ctx;
};

const std::string kCannotOpen = "{\"type\":\"serial_error\",\"message\":\"无法打开串口\"}";

TEST(MainConnectionRequests, StartThatFailsIsAFailure) {
  struct Case {
    const char* name;
    bool connect_first;
    std::string request;
    int starts_before_failure;  // -1: every start succeeds
    std::vector<std::string> events;  // "LIST": the device list as it is afterwards
    bool connected;
    std::vector<std::string> lines;  // SERIAL CONNECTED / SERIAL start lines
  };
  const std::string connect = "{\"type\":\"serial_connect\",\"port\":\"ttyMain\",\"baud\":115200}";
  const std::string switch_rate = "{\"type\":\"switch_baudrate\",\"baud\":921600}";
  const std::string connected_line = "SERIAL CONNECTED ttyMain @ 115200";
  // With n starts allowed, the case names place the writer start first and the reader second: 0
  // fails the writer, and 1 lets the writer start and fails the reader. Either way a failed
  // connect answers exactly like an unopenable port, with no device list.
  const Case cases[] = {
      {"connect", false, connect, -1,
       {"{\"type\":\"serial_connected\",\"port\":\"ttyMain\",\"baud\":115200}", "LIST"}, true,
       {connected_line}},
      {"connect, writer not started", false, connect, 0, {kCannotOpen}, false,
       {"SERIAL start FAILED ttyMain"}},
      {"connect, reader not started", false, connect, 1, {kCannotOpen}, false,
       {"SERIAL start FAILED ttyMain"}},
      {"switch", true, switch_rate, -1, {"{\"type\":\"baudrate_switched\",\"baud\":921600}"}, true,
       {connected_line}},
      {"switch, not restarted", true, switch_rate, 0,
       {"{\"type\":\"baudrate_failed\",\"message\":\"切换失败，设备可能已断开\"}"}, false,
       {connected_line, "SERIAL start FAILED ttyMain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.connect_first) {
      r.run(connect);
      ASSERT_TRUE(r.main_connected());
      // take() clears the connect's own events, so only the tested request's lines are compared.
      r.ui.take();
    }
    // Armed only after any first connect, so that connect's own starts are not counted.
    r.bus.fail_thread_start_after(c.starts_before_failure);
    r.run(c.request);
    std::vector<std::string> events = c.events;
    for (std::string& e : events) {
      // The placeholder is filled after the request, because the list has to reflect the state the
      // request left behind.
      if (e == "LIST") e = r.device_list();
    }
    EXPECT_EQ(r.ui.lines(), events);
    EXPECT_EQ(r.main_connected(), c.connected);
    EXPECT_EQ(r.main.is_open(), c.connected);
    // After a successful switch the tooltip shows the new rate, 921600. A failed switch leaves
    // nothing connected and the tooltip back at the not-connected text.
    EXPECT_EQ(r.shell.tooltip(), c.connected ? std::string("ZARN 8K Driver - ttyMain @ ") +
                                                   (c.connect_first ? "921600" : "115200")
                                             : std::string("ZARN 8K Driver - 未连接"));
    // A failed switch keeps the earlier connected line and adds one start-failure line after it.
    std::vector<std::string> lines = r.log.lines_starting("SERIAL CONNECTED");
    for (const std::string& l : r.log.lines_starting("SERIAL start")) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    if (!c.connected) {
      // Closed, not left holding the port: another owner can open it.
      SerialConnection other(r.bus.env());
      EXPECT_TRUE(serial_open(other, kMainPort, 115200));
    }
  }
}

TEST(SlotRequests, StartThatFailsIsAFailure) {
  struct Case {
    const char* name;
    bool attach_first;
    std::string request;
    std::vector<std::string> events;  // "LIST": the device list as it is afterwards
  };
  const Case cases[] = {
      {"attach", false, "{\"type\":\"device_attach\",\"port\":\"ttyS0\",\"dev\":0,\"baud\":115200}",
       {kCannotOpen}},
      {"rate change", true, "{\"type\":\"device_set_baud\",\"dev\":0,\"baud\":921600}",
       {"{\"type\":\"baudrate_failed\",\"dev\":0}", "LIST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.attach_first) {
      r.run("{\"type\":\"device_attach\",\"port\":\"ttyS0\",\"dev\":0,\"baud\":115200}");
      ASSERT_TRUE(r.slots.slot[0].connected.load());
      r.ui.take();
    }
    // From here on, every thread start fails.
    r.bus.fail_thread_start_after(0);
    r.run(c.request);
    std::vector<std::string> events = c.events;
    for (std::string& e : events) {
      if (e == "LIST") e = r.device_list();
    }
    // A failed attach answers like an unopenable port, without a list. A failed rate change names
    // the slot and is followed by the list.
    EXPECT_EQ(r.ui.lines(), events);
    EXPECT_FALSE(r.slots.slot[0].connected.load());
    // The slot stays in the list, shown disconnected with role none and auto off.
    EXPECT_NE(r.device_list().find("{\"dev\":0,\"role\":\"none\",\"auto\":false,\"connected\":false,"),
              std::string::npos);
    // A successful attach writes no "SERIAL start" line, so even the rate-change case logs only
    // the failure.
    EXPECT_EQ(r.log.lines_starting("SERIAL start"), std::vector<std::string>{"SERIAL start FAILED ttyS0"});
    SerialConnection other(r.bus.env());
    EXPECT_TRUE(serial_open(other, kSlotPort, 115200));
  }
}

}  // namespace
}  // namespace zarn
