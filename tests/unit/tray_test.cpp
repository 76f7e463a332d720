// The tray menu (state in, items out) and the tray commands (id in, effects out): exact menu
// texts, ids and marks; the events, log lines, shell state and message boxes of each command,
// with the real main serial connection on the fake serial bus and the real Net service on a
// fake UDP network.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/tray.h"
#include "device/baud.h"
#include "device/commands.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "fakes/parts_rig.h"
#include "net/net_service.h"
#include "shell/shell_state.h"

namespace zarn {
namespace {

using platform::MenuItem;

// One line per item: "ID TEXT", with " [x]" when checked and " (grey)" when greyed; "---" for
// a separator; "> TEXT" for a submenu, its items indented by two blanks.
void render(const std::vector<MenuItem>& items, const std::string& indent,
            std::vector<std::string>* out) {
  // Walks the items in order; a submenu's own line comes before its children, which the recursion
  // renders with two more blanks of indent, so each nested level indents further.
  for (const MenuItem& m : items) {
    switch (m.kind) {
      case MenuItem::Kind::kSeparator:
        out->push_back(indent + "---");
        break;
      case MenuItem::Kind::kSubmenu:
        out->push_back(indent + "> " + m.text);
        render(m.items, indent + "  ", out);
        break;
      case MenuItem::Kind::kCommand:
        // A command prints its numeric id even when it is 0, as the greyed no-ports item does; the
        // checked mark comes before the greyed mark when both are set.
        out->push_back(indent + std::to_string(m.id) + " " + m.text + (m.checked ? " [x]" : "") +
                       (m.greyed ? " (grey)" : ""));
        break;
    }
  }
}

// Starts the recursion at the top level with no indent and gathers every line, submenu children
// included, into one flat list.
std::vector<std::string> render(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  render(items, "", &out);
  return out;
}

// Takes the head by value, so a braced list can be passed straight in and extended in place.
std::vector<std::string> with_tail(std::vector<std::string> head, const std::string& net,
                                   const std::string& debug) {
  // Every menu ends with the Net item, the debug window item and Exit, between separators.
  head.insert(head.end(), {"---", net, "---", debug, "---", "2006 退出"});
  return head;
}

// Connected: the first item is the disconnect command naming port and rate, then the rate submenu
// with ids from 4000 by table position. 921600 is the fourth rate, so 4003 carries the check. A
// running Net service shows the local address and port and is checked.
TEST(TrayMenu, ConnectedShowsDisconnectAndTheRatesWithTheCurrentOneChecked) {
  TrayMenuInput in;
  in.main = {true, "COM5", 921600};
  in.net = {true, 5251};
  in.local_ip = "192.168.1.20";
  in.debug_visible = true;
  in.ports = {"COM1"};  // not listed while connected
  EXPECT_EQ(render(build_tray_menu(in)),
            with_tail({"2001 断开串口 (COM5 @ 921600)", "> 切换波特率", "  4000 115200",
                       "  4001 230400", "  4002 460800", "  4003 921600 [x]", "  4004 1000000",
                       "  4005 1500000", "  4006 2000000", "  4007 3000000", "  4008 4000000"},
                      "2002 Net 服务 (192.168.1.20:5251) [x]", "2007 调试窗口 [x]"));
}

// Disconnected: each port gets 3000 plus its index, so COM10, the third, is 3002. With no ports
// the submenu gives way to one greyed item with id 0. A stopped Net service shows no address, and
// a hidden debug window has no check.
TEST(TrayMenu, DisconnectedListsThePortsOrSaysThereAreNone) {
  TrayMenuInput in;
  in.main = {false, "COM5", 921600};
  in.ports = {"COM3", "COM5", "COM10"};
  EXPECT_EQ(render(build_tray_menu(in)),
            with_tail({"> 连接串口", "  3000 COM3", "  3001 COM5", "  3002 COM10"}, "2002 Net 服务",
                      "2007 调试窗口"));
  in.ports.clear();
  EXPECT_EQ(render(build_tray_menu(in)),
            with_tail({"0 无可用串口 (grey)"}, "2002 Net 服务", "2007 调试窗口"));
}

// With 102 ports, the first 100 get ids 3000 through 3099; COM101 and COM102 are still listed but
// carry id 0, so picking them runs no command.
TEST(TrayMenu, PortsPastTheHundredthAreListedWithoutACommand) {
  TrayMenuInput in;
  for (int i = 1; i <= 102; ++i) in.ports.push_back("COM" + std::to_string(i));
  const std::vector<MenuItem> menu = build_tray_menu(in);
  ASSERT_EQ(menu[0].kind, MenuItem::Kind::kSubmenu);
  const std::vector<MenuItem>& ports = menu[0].items;
  ASSERT_EQ(ports.size(), 102u);
  EXPECT_EQ(ports[99].id, 3099u);
  EXPECT_EQ(ports[99].text, "COM100");
  EXPECT_EQ(ports[100].id, 0u);
  EXPECT_EQ(ports[100].text, "COM101");
  EXPECT_EQ(ports[101].id, 0u);
}

// Two port names on the fake bus: a device answers detection at kDeviceRate on the first, and
// nothing answers on the second.
constexpr const char* kDevicePort = "ttyDev";
constexpr const char* kSilentPort = "ttyQuiet";
constexpr uint32_t kDeviceRate = 460800;

// A PartsRig with the device and silent ports that records error boxes, guard-finish reasons,
// exits and debug toggles, with a TrayCommands on top. Tests set ports before running a connect
// item, because port enumeration returns that member.
class TrayRig : public fakes::PartsRig {
 public:
  TrayRig() : PartsRig(/*window_shown=*/true) {
    device_ = &bus.add_port(kDevicePort);
    device_->rate = kDeviceRate;
    bus.add_port(kSilentPort, false);
    // Each ended guard session is recorded by its reason; a disconnect is expected to add
    // device_lost.
    parts.guard_finish = [this](const char* reason) { guard_reasons.push_back(reason); };
    parts.enum_ports = [this] { return ports; };
    // Connects run the real baud detection over the fake bus with default timing, so a silent or
    // held port makes detection fail just as it would in use.
    parts.detect_baud = [this](const std::string& p) {
      return detect_baud(p, bus.env(), BaudTiming{});
    };
    // A fixed local address, which the Net item and the net_started event both report.
    parts.local_ip = [] { return std::string("10.0.0.7"); };
    env.parts = &parts;
    // Error boxes are only recorded; the lock check runs inside the box, so a command that shows
    // one while it holds the shell lock fails the test.
    env.error_box = [this](const std::string& text) {
      // The box is modal: the shell must be free for the pipe meanwhile.
      EXPECT_TRUE(shell.lock().try_lock()) << "box shown under the shell lock";
      shell.lock().unlock();
      boxes.push_back(text);
    };
    env.exit = [this] { ++exits; };
    env.toggle_debug_window = [this] { ++toggles; };
    // Built last, once every env callback above is in place.
    tray = std::make_unique<TrayCommands>(env);
  }

  bool connected() { return main_connected(); }
  // Connects through the tray's own first port item with only the device listed, then drains the
  // UI events so a test sees only what its own command sends.
  void connect_device() {
    ports = {kDevicePort};
    tray->run(IDM_CONNECT_PORT_FIRST);
    ASSERT_TRUE(connected());
    ui.take();
  }
  fakes::DeviceScript& device() { return *device_; }
  void hold(const std::string& port) { bus.hold(port, true); }

  std::vector<std::string> ports;
  std::vector<std::string> boxes;
  std::vector<std::string> guard_reasons;
  int exits = 0;
  int toggles = 0;
  TrayEnv env;
  std::unique_ptr<TrayCommands> tray;

 private:
  fakes::DeviceScript* device_ = nullptr;
};

const std::string kNoDevice = "无法检测到设备\n请确认设备已连接且上电";

// Index 1 of the list is ttyDev, which answers at 460800, so the connection opens at that rate and
// the event, tooltip, log file and debug window all carry it.
TEST(TrayConnect, FoundDeviceConnectsAtItsRateWithoutTouchingTheSlots) {
  TrayRig r;
  r.ports = {kSilentPort, kDevicePort};
  r.tray->run(IDM_CONNECT_PORT_FIRST + 1);
  EXPECT_EQ(r.ui.lines(), std::vector<std::string>{
                              R"({"type":"serial_connected","port":"ttyDev","baud":460800})"});
  EXPECT_TRUE(r.connected());
  EXPECT_TRUE(r.main.is_open());
  EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - ttyDev @ 460800");
  EXPECT_EQ(r.log.lines_starting("SERIAL CONNECTED"),
            std::vector<std::string>{"SERIAL CONNECTED ttyDev @ 460800"});
  EXPECT_EQ(r.log.window_lines(), std::vector<std::string>{"Serial CONNECTED ttyDev @ 460800"});
  EXPECT_TRUE(r.boxes.empty());
}

// A silent port and a port held elsewhere both fail at detection, so both show the no-device box
// and log the failed detection for that port. No event reaches the UI and the tooltip still says
// disconnected.
TEST(TrayConnect, FailuresShowABoxAndTellTheUiNothing) {
  struct Case {
    const char* name;
    const char* port;
    bool held;
    std::string box;
    std::vector<std::string> window;
  };
  const Case cases[] = {
      {"no device answers", kSilentPort, false, kNoDevice, {"DetectBaudrate FAILED on ttyQuiet"}},
      {"port held elsewhere", kDevicePort, true, kNoDevice, {"DetectBaudrate FAILED on ttyDev"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayRig r;
    r.ports = {c.port};
    if (c.held) r.hold(c.port);
    r.tray->run(IDM_CONNECT_PORT_FIRST);
    EXPECT_EQ(r.boxes, std::vector<std::string>{c.box});
    EXPECT_TRUE(r.ui.lines().empty());
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(r.log.window_lines(), c.window);
    EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - 未连接");
  }
}

// A detection that succeeds followed by an open that fails is kept apart from a failed detection:
// the box says the port cannot be opened.
TEST(TrayConnect, OpenFailureAfterDetectionShowsCannotOpen) {
  TrayRig r;
  r.ports = {kDevicePort};
  // Detection finds the device, then the port is taken before the connection opens it.
  r.parts.detect_baud = [&r](const std::string&) {
    r.hold(kDevicePort);
    return kDeviceRate;
  };
  // The commands are made anew after the detection callback is replaced.
  r.tray = std::make_unique<TrayCommands>(r.env);
  r.tray->run(IDM_CONNECT_PORT_FIRST);
  EXPECT_EQ(r.boxes, std::vector<std::string>{"无法打开串口"});
  EXPECT_TRUE(r.ui.lines().empty());
  EXPECT_FALSE(r.connected());
}

// The menu is built while both ports are listed, so 3001 means ttyDev; after the list shrinks, the
// command still connects the port the menu showed.
TEST(TrayConnect, ThePortTheMenuShowedIsConnectedEvenIfTheListChanged) {
  TrayRig r;
  r.ports = {kSilentPort, kDevicePort};
  const std::vector<std::string> shown = render(r.tray->menu());
  ASSERT_EQ(shown[2], "  3001 ttyDev");
  r.ports = {kDevicePort};  // ttyQuiet left: index 1 is now past the end
  r.tray->run(IDM_CONNECT_PORT_FIRST + 1);
  EXPECT_TRUE(r.connected());
  EXPECT_EQ(r.shell.main.port, kDevicePort);
}

// With 101 ports and ttyDev last, id 3100 lies past the 100 port ids, and 0, 2003 and 9999 match
// no item in the menus above. Index 1 of the later one-port list is past its end. None of these
// connects, sends an event, shows a box, or reaches exit or the debug toggle.
TEST(TrayConnect, IndexPastTheListOrTheIdRangeDoesNothing) {
  TrayRig r;
  for (int i = 0; i < 101; ++i) r.ports.push_back(i == 100 ? kDevicePort : kSilentPort);
  for (unsigned id : {IDM_CONNECT_PORT_FIRST + 100, 0u, 2003u, 9999u}) r.tray->run(id);
  r.ports = {kDevicePort};
  r.tray->run(IDM_CONNECT_PORT_FIRST + 1);
  EXPECT_FALSE(r.connected());
  EXPECT_TRUE(r.ui.lines().empty());
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_EQ(r.exits + r.toggles, 0);
}

// Three outcomes of a rate item on a connected device. A new rate switches and is announced. The
// current rate does nothing. A device that does not follow produces an event and a box and closes
// the connection, while the remembered rate stays 460800.
TEST(TrayRate, SwitchSameRateAndFailure) {
  struct Case {
    const char* name;
    uint32_t rate;
    bool device_follows;
    std::vector<std::string> events;
    std::vector<std::string> boxes;
    bool connected;
    uint32_t baud;
  };
  const Case cases[] = {
      {"switch", 921600, true, {R"({"type":"baudrate_switched","baud":921600})"}, {}, true, 921600},
      {"same rate", kDeviceRate, true, {}, {}, true, kDeviceRate},
      {"device does not follow", 921600, false,
       {R"({"type":"baudrate_failed","message":"切换失败，设备可能已断开"})"},
       {"波特率切换失败\n设备可能已断开"}, false, kDeviceRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayRig r;
    r.connect_device();
    r.device().follow_switch = c.device_follows;
    // Finds the rate's position in the table; the item id is IDM_BAUD_FIRST plus that position, so
    // 921600 at position 3 runs 4003, as the menu showed.
    unsigned index = 0;
    while (BAUD_TABLE[index] != c.rate) ++index;
    r.tray->run(IDM_BAUD_FIRST + index);
    EXPECT_EQ(r.ui.lines(), c.events);
    EXPECT_EQ(r.boxes, c.boxes);
    EXPECT_EQ(r.connected(), c.connected);
    // A failed switch closes the connection instead of holding the port.
    EXPECT_EQ(r.main.is_open(), c.connected);
    EXPECT_EQ(r.shell.main.baud, c.baud);
    EXPECT_EQ(r.shell.tooltip(), c.connected ? "ZARN 8K Driver - ttyDev @ " + std::to_string(c.baud)
                                             : std::string("ZARN 8K Driver - 未连接"));
  }
}

// With no connection, the item for 921600 (position 3) sends no event and shows no box.
TEST(TrayRate, NothingWhileDisconnected) {
  TrayRig r;
  r.tray->run(IDM_BAUD_FIRST + 3);
  EXPECT_TRUE(r.ui.lines().empty());
  EXPECT_TRUE(r.boxes.empty());
}

// Disconnect closes the port, ends the guard session with reason device_lost, writes the log line
// and resets the tooltip, while the shell keeps the last rate.
TEST(TrayDisconnect, ClosesEndsTheGuardSessionAndTellsTheUi) {
  TrayRig r;
  r.connect_device();
  r.tray->run(IDM_SERIAL_DISCONNECT);
  EXPECT_EQ(r.ui.lines(), std::vector<std::string>{R"({"type":"serial_disconnected"})"});
  EXPECT_FALSE(r.connected());
  EXPECT_FALSE(r.main.is_open());
  EXPECT_EQ(r.shell.main.baud, kDeviceRate);  // kept after a disconnect
  EXPECT_EQ(r.guard_reasons, std::vector<std::string>{"device_lost"});
  EXPECT_EQ(r.log.lines_starting("SERIAL DISCONNECTED"),
            std::vector<std::string>{"SERIAL DISCONNECTED"});
  EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - 未连接");
}

// While an update job holds the main connection, the tray's connection items are refused
// with the busy warning and change nothing; once it is given back they work again.
TEST(TrayUpdateHold, ConnectionItemsAreRefusedWhileAnUpdateHoldsTheConnection) {
  for (const UpdateJob job : {UpdateJob::kDevice, UpdateJob::kBoard}) {
    TrayRig r;
    r.connect_device();
    // The hold is taken directly on the rig's owner for the connected port, as an update job would
    // take it.
    ASSERT_TRUE(r.owner.reserve(job, kDevicePort));
    r.ports = {kSilentPort, kDevicePort};
    // Builds the menu with two ports so that the first port id refers to a listed port; what is
    // tested is then the refusal, not a bad index.
    r.tray->menu();
    for (const unsigned id : {IDM_SERIAL_DISCONNECT, IDM_BAUD_FIRST + 3, IDM_CONNECT_PORT_FIRST}) {
      r.tray->run(id);
    }
    // One busy box for each of the three commands.
    EXPECT_EQ(r.boxes, std::vector<std::string>(3, "升级正在进行中"));
    EXPECT_TRUE(r.ui.lines().empty());
    EXPECT_TRUE(r.guard_reasons.empty());
    EXPECT_TRUE(r.connected());
    EXPECT_TRUE(r.main.is_open());
    EXPECT_EQ(r.main.port_name(), kDevicePort);
    EXPECT_EQ(r.main.baud(), kDeviceRate);

    // Once the job gives the hold back, the same disconnect goes through and is announced.
    r.owner.release(job);
    r.tray->run(IDM_SERIAL_DISCONNECT);
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(r.ui.lines(), std::vector<std::string>{R"({"type":"serial_disconnected"})"});
  }
}

// The Net item toggles. The first run starts on the default 5251 and opens one UDP socket there.
// The second run stops the service. A third run, with binding made to fail, shows a box, sends no
// event and leaves the service stopped.
TEST(TrayNet, StartStopAndFailure) {
  TrayRig r;
  r.tray->run(IDM_NET_SERVICE);
  EXPECT_EQ(r.ui.take(), std::vector<std::string>{
                             R"({"type":"net_started","port":5251,"ip":"10.0.0.7","mac":"00000001"})"});
  EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - 未连接 | Net:5251");
  ASSERT_EQ(r.udp.opens().size(), 1u);
  EXPECT_EQ(r.udp.opens()[0].port, 5251);
  EXPECT_EQ(render(r.tray->menu())[2], "2002 Net 服务 (10.0.0.7:5251) [x]");

  r.tray->run(IDM_NET_SERVICE);
  // The service's own last statistics come first.
  const std::vector<std::string> stop = r.ui.take();
  ASSERT_EQ(stop.size(), 2u);
  // Only the type prefix is checked, because the counters in the stat line belong to the service.
  EXPECT_EQ(stop[0].rfind(R"({"type":"net_stat",)", 0), 0u) << stop[0];
  EXPECT_EQ(stop[1], R"({"type":"net_stopped"})");
  EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - 未连接");
  EXPECT_EQ(r.log.lines_starting("NET SERVICE"),
            (std::vector<std::string>{"NET SERVICE START on port 5251", "NET SERVICE STOP"}));
  EXPECT_EQ(r.log.window_lines(),
            (std::vector<std::string>{"Net service START on port 5251", "Net service STOP"}));

  r.udp.set_fail_bind(true);
  r.tray->run(IDM_NET_SERVICE);
  EXPECT_TRUE(r.ui.lines().empty());
  EXPECT_EQ(r.boxes, std::vector<std::string>{"Net 服务启动失败"});
  EXPECT_FALSE(r.shell.net.running);
  EXPECT_EQ(r.shell.tooltip(), "ZARN 8K Driver - 未连接");
}

// The start takes its port from the shell state rather than a constant: 6000 set there gives a
// net_started on 6000.
TEST(TrayNet, StartUsesThePortOfTheLastSuccessfulStart) {
  TrayRig r;
  {
    std::lock_guard<std::mutex> g(r.shell.lock());
    r.shell.net.port = 6000;  // as a pipe net_start on 6000 leaves it
  }
  r.tray->run(IDM_NET_SERVICE);
  EXPECT_EQ(r.ui.take(), std::vector<std::string>{
                             R"({"type":"net_started","port":6000,"ip":"10.0.0.7","mac":"00000001"})"});
}

// Each item only calls its env callback, once, and sends no UI event.
TEST(TrayCommandsMisc, DebugWindowAndExitAreHandedOn) {
  TrayRig r;
  r.tray->run(IDM_DEBUG_WINDOW);
  r.tray->run(IDM_EXIT);
  EXPECT_EQ(r.toggles, 1);
  EXPECT_EQ(r.exits, 1);
  EXPECT_TRUE(r.ui.lines().empty());
}

}  // namespace
}  // namespace zarn
