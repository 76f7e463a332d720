// Net service datagrams: what each command sends to the devices, its ACK, its statistics
// entry and log lines, the minimum lengths, the monitor target and the allow list.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_udp_socket.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "net/net_datagram.h"
#include "net/net_service.h"
#include "platform/event.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kMouse = "ttyM0";
constexpr const char* kKbd = "ttyK0";
const char* const kPorts[] = {kMouse, kKbd};
const platform::Ipv4Endpoint kClient{0x0A000005u, 40000};  // 10.0.0.5:40000

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes datagram(uint32_t cmd, uint32_t param = 0, size_t length = 16, uint32_t mac = 1,
               uint32_t idx = 0x01020304) {
  Bytes b(length, 0);
  put32(b, 0, mac);
  put32(b, 4, param);
  put32(b, 8, idx);
  put32(b, 12, cmd);
  return b;
}

Bytes mouse(uint32_t cmd, uint32_t param, uint32_t buttons, int32_t x, int32_t y, int32_t wheel,
            size_t length = 72) {
  Bytes b = datagram(cmd, param, length);
  put32(b, 16, buttons);
  put32(b, 20, static_cast<uint32_t>(x));
  put32(b, 24, static_cast<uint32_t>(y));
  put32(b, 28, static_cast<uint32_t>(wheel));
  return b;
}

Bytes keyboard(uint8_t ctrl, std::vector<uint8_t> keys, size_t length = 28) {
  Bytes b = datagram(CMD_KEYBOARD_ALL, 0, length);
  b[16] = ctrl;
  b[17] = 0xEE;  // not read
  for (size_t i = 0; i < keys.size(); ++i) b[18 + i] = keys[i];
  return b;
}

Bytes ack_of(const Bytes& d) {
  Bytes a(d.begin(), d.begin() + 16);
  a[4] = a[5] = a[6] = a[7] = 0;
  return a;
}

// One device text as a port saw it.
struct Sent {
  std::string port;
  std::string text;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) { *os << s.port << ":" << s.text; }

// A started Net service whose devices are fake serial ports: the mouse role on ttyM0, the
// keyboard role on ttyK0, or none at all. Datagrams go through the real receive loop.
class Rig {
 public:
  explicit Rig(bool routed = true, bool start = true) : routed_(routed), bus(clock, capture.log()) {
    for (const char* name : kPorts) conns[name] = bus.add_started_port(name, &stop);
    if (start) {
      EXPECT_TRUE(net_service_start(service, 5251));
    }
  }
  ~Rig() {
    net_service_stop(service);
    for (auto& [name, c] : conns) serial_close(*c);
  }

  // Hands one datagram to the receive loop and waits until it has been handled.
  void send(const Bytes& d, platform::Ipv4Endpoint from = kClient) {
    net.deliver(d, from);
    EXPECT_TRUE(net.wait_idle());
  }

  // Device texts written since the last call, port by port.
  std::vector<Sent> take_wire() {
    std::vector<Sent> out;
    for (const char* name : kPorts) {
      for (const fakes::PortWrite& w : bus.take_wire(name, conns.at(name).get())) {
        out.push_back({name, payload(w.bytes)});
      }
    }
    return out;
  }

  std::string body() {
    std::lock_guard<std::mutex> g(service.stats.lock());
    char buf[kNetStatsBodySize];
    const size_t n = net_stats_body(service.stats, buf);
    return std::string(buf, n);
  }
  int total() {
    std::smatch m;
    const std::string b = body();
    return std::regex_search(b, m, std::regex("\"total\":(\\d+)")) ? std::stoi(m[1]) : -1;
  }
  // The newest statistics entry as "k=K ok=O n=NAME d=DETAIL", or "" when there is none.
  std::string newest() {
    std::smatch m;
    const std::string b = body();
    static const std::regex kFirst(
        R"re("ring":\[\{"i":\d+,"ms":\d+,"k":(\d+),"ok":(\d+),"n":"([^"]*)","d":"([^"]*)"\})re");
    if (!std::regex_search(b, m, kFirst)) return "";
    return "k=" + m[1].str() + " ok=" + m[2].str() + " n=" + m[3].str() + " d=" + m[4].str();
  }
  std::string client() {
    std::smatch m;
    const std::string b = body();
    static const std::regex kClientRe(R"re("client":\{"ip":"([^"]*)","port":(\d+))re");
    return std::regex_search(b, m, kClientRe) ? m[1].str() + ":" + m[2].str() : "?";
  }

  fakes::LogCapture capture{/*window_shown=*/true};
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeUi ui;
  fakes::FakeUdpNetwork net;

 private:
  std::shared_ptr<SerialConnection> route(int role) {
    if (!routed_) return nullptr;
    return conns.at(role == ROLE_KBD ? kKbd : kMouse);
  }
  // The text inside a frame: checked against a frame built from it.
  static std::string payload(const Bytes& frame) {
    for (size_t len = 0; len <= frame.size(); ++len) {
      for (size_t at = 0; at + len <= frame.size(); ++at) {
        const std::string text(frame.begin() + static_cast<std::ptrdiff_t>(at),
                               frame.begin() + static_cast<std::ptrdiff_t>(at + len));
        if (!text.empty() && text.front() == '{' && fakes::wire_frame(text) == frame) return text;
      }
    }
    return "<not a frame>";
  }

  bool routed_;
  fakes::FakeSerialBus bus;
  platform::Event stop;
  std::map<std::string, std::shared_ptr<SerialConnection>> conns;
  DeviceCommands commands{[this](int role) { return route(role); }};

 public:
  NetService service{capture.log(), &ui, commands, clock, net.opener()};
};

// Reading alone: the header words, the command, and the body fields each command takes.
TEST(NetDatagramDecode, HeaderCommandAndBodyFields) {
  struct Case {
    const char* name;
    Bytes bytes;
    NetCommand command;
    uint8_t button_byte;
    uint32_t buttons;
    int32_t x, y, wheel, steps;
    uint32_t mask;
    uint16_t monitor_port;
  };
  const Case cases[] = {
      {"connect", datagram(CMD_CONNECT), NetCommand::kConnect, 0, 0, 0, 0, 0, 0, 0, 0},
      {"move, negative words", mouse(CMD_MOUSE_MOVE, 0, 0xFFFFFFE3u, -5, -2147483647 - 1, 7),
       NetCommand::kMove, 0xE3, 0x03, -5, INT32_MIN, 7, 1, 0, 0},
      {"automove, param 0 is one step", mouse(CMD_MOUSE_AUTOMOVE, 0, 0, 1, 2, 0),
       NetCommand::kAutoMove, 0, 0, 1, 2, 0, 1, 0, 0},
      {"automove, param 15 still one step", mouse(CMD_MOUSE_AUTOMOVE, 15, 0, 1, 2, 0),
       NetCommand::kAutoMove, 0, 0, 1, 2, 0, 1, 15, 15},
      {"bezier, param/16", mouse(CMD_BAZER_MOVE, 160, 0, 3, 4, 0), NetCommand::kBezierMove, 0,
       0, 3, 4, 0, 10, 160, 160},
      {"bezier, at most 1000 steps", mouse(CMD_BAZER_MOVE, 0xFFFFFFFFu, 0, 0, 0, 0),
       NetCommand::kBezierMove, 0, 0, 0, 0, 0, 1000, 0xFF, 0xFFFF},
      {"left button, bits 0..4", mouse(CMD_MOUSE_LEFT, 0, 0xFF, 0, 0, 0),
       NetCommand::kButtonLeft, 0xFF, 0x1F, 0, 0, 0, 1, 0, 0},
      {"right", mouse(CMD_MOUSE_RIGHT, 0, 2, 0, 0, 0), NetCommand::kButtonRight, 2, 2, 0, 0, 0, 1, 0, 0},
      {"middle", mouse(CMD_MOUSE_MIDDLE, 0, 4, 0, 0, 0), NetCommand::kButtonMiddle, 4, 4, 0, 0, 0, 1, 0, 0},
      {"wheel", mouse(CMD_MOUSE_WHEEL, 0, 1, 0, 0, -3), NetCommand::kWheel, 1, 1, 0, 0, -3, 1, 0, 0},
      {"mouse body one byte short", mouse(CMD_MOUSE_MOVE, 0, 1, 5, 5, 0, 71),
       NetCommand::kShortBody, 0, 0, 0, 0, 0, 0, 0, 0},
      {"wheel without body", datagram(CMD_MOUSE_WHEEL), NetCommand::kShortBody, 0, 0, 0, 0, 0, 0, 0, 0},
      {"mask, low byte of param", datagram(CMD_MASK_MOUSE, 0x12345), NetCommand::kMaskMouse, 0, 0,
       0, 0, 0, 0, 0x45, 0x2345},
      {"unmask", datagram(CMD_UNMASK_ALL), NetCommand::kUnmaskAll, 0, 0, 0, 0, 0, 0, 0, 0},
      {"monitor, low 16 bits", datagram(CMD_MONITOR, 0xABCD1234u), NetCommand::kMonitor, 0, 0, 0,
       0, 0, 0, 0x34, 0x1234},
      {"reboot", datagram(CMD_REBOOT), NetCommand::kReboot, 0, 0, 0, 0, 0, 0, 0, 0},
      {"unknown code", datagram(0x12345678u), NetCommand::kUnsupported, 0, 0, 0, 0, 0, 0, 0, 0},
      {"a mouse code's neighbour is unknown", datagram(CMD_MOUSE_MOVE + 2), NetCommand::kUnsupported,
       0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetDatagram d;
    ASSERT_TRUE(net_decode_datagram(c.bytes.data(), static_cast<int>(c.bytes.size()), &d));
    EXPECT_EQ(d.length, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(d.mac, 1u);
    EXPECT_EQ(d.idx, 0x01020304u);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.button_byte, c.button_byte);
    EXPECT_EQ(d.buttons, c.buttons);
    EXPECT_EQ(d.x, c.x);
    EXPECT_EQ(d.y, c.y);
    EXPECT_EQ(d.wheel, c.wheel);
    EXPECT_EQ(d.steps, c.steps);
    EXPECT_EQ(d.mask, c.mask);
    EXPECT_EQ(d.monitor_port, c.monitor_port);
  }
}

TEST(NetDatagramDecode, KeyboardBodyAndShortDatagrams) {
  NetDatagram d;
  Bytes k = keyboard(0x22, {4, 0, 5, 0, 0, 0, 0, 0, 0, 0x39});
  ASSERT_TRUE(net_decode_datagram(k.data(), static_cast<int>(k.size()), &d));
  EXPECT_EQ(d.command, NetCommand::kKeyboard);
  EXPECT_EQ(d.modifiers, 0x22);
  EXPECT_EQ(Bytes(d.keys, d.keys + kNetKeyCount), (Bytes{4, 0, 5, 0, 0, 0, 0, 0, 0, 0x39}));
  EXPECT_EQ(d.key_count, 3);

  k = keyboard(0x22, {4}, 27);  // the last key code missing
  ASSERT_TRUE(net_decode_datagram(k.data(), static_cast<int>(k.size()), &d));
  EXPECT_EQ(d.command, NetCommand::kShortBody);
  EXPECT_EQ(d.key_count, 0);

  // The header word layout: little-endian, param in bytes 4..7.
  const Bytes h = {0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 9, 0, 0, 0, 0x28, 0x28, 0x3C, 0xAF};
  ASSERT_TRUE(net_decode_datagram(h.data(), 16, &d));
  EXPECT_EQ(d.mac, 0x12345678u);
  EXPECT_EQ(d.param, 0x04030201u);
  EXPECT_EQ(d.idx, 9u);
  EXPECT_EQ(d.cmd, CMD_CONNECT);
  EXPECT_EQ(d.command, NetCommand::kConnect);
  // Shorter than the header: nothing to act on.
  EXPECT_FALSE(net_decode_datagram(h.data(), 15, &d));
  EXPECT_FALSE(net_decode_datagram(nullptr, 16, &d));
}

TEST(NetProtocolTest, EachDatagramDrivesTheDevicesAcksAndRecords) {
  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<Bytes> acks;
    std::vector<Sent> wire;
    std::string newest;  // "" : nothing recorded
    int records;
    bool routed = true;
  };
  const Bytes connect = datagram(CMD_CONNECT, 0x11223344);
  const Bytes left = mouse(CMD_MOUSE_LEFT, 0, 0x01, 0, 0, 0);
  const Bytes right = mouse(CMD_MOUSE_RIGHT, 0, 0xE2, 9, 9, 9);
  const Bytes kb_empty = keyboard(0, {});
  const Bytes kb_press = keyboard(0x02, {4, 5});
  const Bytes kb_gaps = keyboard(0, {0, 7, 0, 0, 0, 0, 0, 0, 0, 8});
  const auto automove = [](uint32_t param) { return mouse(CMD_MOUSE_AUTOMOVE, param, 0, 3, -4, 0); };
  const auto m = [](std::string text) { return Sent{kMouse, std::move(text)}; };
  const auto k = [](std::string text) { return Sent{kKbd, std::move(text)}; };
  const auto one = [](const Bytes& d) { return std::vector<Bytes>{d}; };
  const auto acked = [](const Bytes& d) { return std::vector<Bytes>{ack_of(d)}; };
  const std::string a30 = R"({"cmd":30,"x":3,"y":-4,"c":)";

  const Case cases[] = {
      {"connect: the header with param zeroed", one(connect), acked(connect), {},
       "k=2 ok=1 n=connect d=ACK", 1},
      {"wrong mac: dropped", one(datagram(CMD_CONNECT, 0, 16, 2)), {}, {}, "", 0},
      {"16-byte header reaches the handler", one(datagram(CMD_REBOOT)), acked(datagram(CMD_REBOOT)),
       {m(R"({"cmd":57})"), k(R"({"cmd":57})")}, "k=2 ok=1 n=reboot d=mouse+kbd", 1},
      {"71-byte move: no ACK, no record", one(mouse(CMD_MOUSE_MOVE, 0, 0, 5, -7, 0, 71)), {}, {}, "", 0},
      {"72-byte move", one(mouse(CMD_MOUSE_MOVE, 160, 0, 5, -7, 0)),
       acked(mouse(CMD_MOUSE_MOVE, 160, 0, 5, -7, 0)), {m(R"({"cmd":30,"x":5,"y":-7,"c":1})")},
       "k=0 ok=1 n=move d=x=5 y=-7", 1},
      {"automove param 0", one(automove(0)), acked(automove(0)), {m(a30 + "1}")},
       "k=0 ok=1 n=automove d=x=3 y=-4 c=1", 1},
      {"automove param 1", one(automove(1)), acked(automove(1)), {m(a30 + "1}")},
       "k=0 ok=1 n=automove d=x=3 y=-4 c=1", 1},
      {"automove param 15", one(automove(15)), acked(automove(15)), {m(a30 + "1}")},
       "k=0 ok=1 n=automove d=x=3 y=-4 c=1", 1},
      {"automove param 160", one(automove(160)), acked(automove(160)), {m(a30 + "10}")},
       "k=0 ok=1 n=automove d=x=3 y=-4 c=10", 1},
      {"automove param 16000", one(automove(16000)), acked(automove(16000)), {m(a30 + "1000}")},
       "k=0 ok=1 n=automove d=x=3 y=-4 c=1000", 1},
      {"automove param at its largest", one(automove(0xFFFFFFFF)), acked(automove(0xFFFFFFFF)),
       {m(a30 + "1000}")}, "k=0 ok=1 n=automove d=x=3 y=-4 c=1000", 1},
      {"bezier", one(mouse(CMD_BAZER_MOVE, 320, 0, -100, 100, 0)),
       acked(mouse(CMD_BAZER_MOVE, 320, 0, -100, 100, 0)),
       {m(R"({"cmd":31,"x":-100,"y":100,"c":20})")}, "k=0 ok=1 n=beizer d=x=-100 y=100 c=20", 1},
      {"wheel 300 alone", one(mouse(CMD_MOUSE_WHEEL, 0, 0, 0, 0, 300)),
       acked(mouse(CMD_MOUSE_WHEEL, 0, 0, 0, 0, 300)),
       {m(R"({"cmd":61,"b":0})"), m(R"({"cmd":42,"w":127})")}, "k=0 ok=1 n=wheel d=wh=300 b=0x00", 1},
      {"wheel with a move: buttons, move, wheel", one(mouse(CMD_MOUSE_WHEEL, 0, 0x21, 0, 2, -5)),
       acked(mouse(CMD_MOUSE_WHEEL, 0, 0x21, 0, 2, -5)),
       {m(R"({"cmd":61,"b":1})"), m(R"({"cmd":30,"x":0,"y":2,"c":1})"), m(R"({"cmd":42,"w":-5})")},
       "k=0 ok=1 n=all d=wh=-5 b=0x01", 1},
      {"repeated LEFT sends the buttons once", {left, left}, {ack_of(left), ack_of(left)},
       {m(R"({"cmd":61,"b":1})")}, "k=0 ok=1 n=button d=LEFT b=0x01", 2},
      {"RIGHT carries the whole state, 5 bits", one(right), acked(right), {m(R"({"cmd":61,"b":2})")},
       "k=0 ok=1 n=button d=RIGHT b=0x02", 1},
      {"MIDDLE", one(mouse(CMD_MOUSE_MIDDLE, 0, 4, 0, 0, 0)), acked(mouse(CMD_MOUSE_MIDDLE, 0, 4, 0, 0, 0)),
       {m(R"({"cmd":61,"b":4})")}, "k=0 ok=1 n=button d=MIDDLE b=0x04", 1},
      {"keyboard press then release all",
       {kb_empty, kb_press, kb_empty},
       {ack_of(kb_empty), ack_of(kb_press), ack_of(kb_empty)},
       {k(R"({"cmd":45,"kc":225,"down":1})"), k(R"({"cmd":45,"kc":4,"down":1})"),
        k(R"({"cmd":45,"kc":5,"down":1})"), k(R"({"cmd":45,"kc":225,"down":0})"),
        k(R"({"cmd":45,"kc":4,"down":0})"), k(R"({"cmd":45,"kc":5,"down":0})")},
       "k=1 ok=1 n=keyboard d=ctrl=0x00 n=0", 3},
      {"keyboard counts non-zero key bytes", one(kb_gaps), acked(kb_gaps),
       {k(R"({"cmd":45,"kc":7,"down":1})"), k(R"({"cmd":45,"kc":8,"down":1})")},
       "k=1 ok=1 n=keyboard d=ctrl=0x00 n=2", 1},
      {"27-byte keyboard: no ACK, no record", one(keyboard(0x02, {4}, 27)), {}, {}, "", 0},
      {"mask mouse, lowest param byte", one(datagram(CMD_MASK_MOUSE, 0x1A5)),
       acked(datagram(CMD_MASK_MOUSE, 0x1A5)), {m(R"({"cmd":60,"m":165})")},
       "k=2 ok=1 n=mask_mouse d=m=0xA5", 1},
      {"unmask all sends the same command", one(datagram(CMD_UNMASK_ALL, 0)),
       acked(datagram(CMD_UNMASK_ALL, 0)), {m(R"({"cmd":60,"m":0})")},
       "k=2 ok=1 n=unmask_all d=m=0x00", 1},
      {"monitor port 0", one(datagram(CMD_MONITOR, 0)), acked(datagram(CMD_MONITOR, 0)),
       {m(R"({"cmd":34,"status":0})")}, "k=2 ok=1 n=monitor_off d=port=0", 1},
      {"monitor port from the low 16 bits", one(datagram(CMD_MONITOR, 0x70001770)),
       acked(datagram(CMD_MONITOR, 0x70001770)), {m(R"({"cmd":34,"status":1})")},
       "k=2 ok=1 n=monitor_on d=port=6000", 1},
      {"unknown code: ACK only", one(datagram(0x12345678)), acked(datagram(0x12345678)), {},
       "k=3 ok=0 n=unsupported d=cmd=0x12345678", 1},
      {"no mouse connection: still acknowledged", one(mouse(CMD_MOUSE_MOVE, 0, 0, 1, 1, 0)),
       acked(mouse(CMD_MOUSE_MOVE, 0, 0, 1, 1, 0)), {}, "k=0 ok=0 n=move d=x=1 y=1", 1, false},
      {"no connection: reboot fails, monitor still ok",
       {datagram(CMD_REBOOT), datagram(CMD_MONITOR, 9)},
       {ack_of(datagram(CMD_REBOOT)), ack_of(datagram(CMD_MONITOR, 9))}, {},
       "k=2 ok=1 n=monitor_on d=port=9", 2, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.routed);
    for (const Bytes& d : c.in) rig.send(d);
    std::vector<Bytes> acks;
    for (const fakes::FakeDatagram& s : rig.net.take_sent()) {
      EXPECT_EQ(s.peer.address, kClient.address);
      EXPECT_EQ(s.peer.port, kClient.port);
      acks.push_back(s.bytes);
    }
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(rig.take_wire(), c.wire);
    EXPECT_EQ(rig.newest(), c.newest);
    EXPECT_EQ(rig.total(), c.records);
  }
}

TEST(NetProtocolTest, ClientIsNotedForShortDatagramsButNotForAWrongMac) {
  {
    Rig rig;
    rig.send(datagram(CMD_CONNECT, 0, 16, 0x99));
    EXPECT_EQ(rig.client(), ":0");
  }
  {
    Rig rig;
    rig.send(mouse(CMD_MOUSE_MOVE, 0, 0, 5, 5, 0, 71));
    EXPECT_EQ(rig.client(), "10.0.0.5:40000");
    EXPECT_EQ(rig.total(), 0);
  }
}

TEST(NetProtocolTest, WritesTheReceiveAndCommandLines) {
  Rig rig;
  rig.send(mouse(CMD_MOUSE_MOVE, 0, 0, 5, -7, 0), {0xC0A80102u, 999});
  rig.send(datagram(CMD_CONNECT, 0, 16, 7, 42));
  rig.send(mouse(CMD_MOUSE_WHEEL, 0, 0xFF, 1, 0, 300));
  rig.send(datagram(0x12345678, 0, 20));
  rig.send(datagram(CMD_MONITOR, 5000));
  EXPECT_EQ(rig.capture.lines_starting("UDP"),
            (std::vector<std::string>{
                "UDP RECV cmd=0xAEDE7345 idx=16909060 from=192.168.1.2:999 len=72",
                "UDP CMD_MOUSE_MOVE x=5 y=-7",
                "UDP RECV cmd=0xAF3C2828 idx=42 from=10.0.0.5:40000 len=16",
                "UDP RECV cmd=0xFFEEAD38 idx=16909060 from=10.0.0.5:40000 len=72",
                "UDP CMD_MOUSE_WHEEL wheel=300 btn=0x1F x=1 y=0",
                "UDP RECV cmd=0x12345678 idx=16909060 from=10.0.0.5:40000 len=20",
                "UDP unsupported cmd=0x12345678 (ACK only)",
                "UDP RECV cmd=0x27388020 idx=16909060 from=10.0.0.5:40000 len=16",
                "UDP CMD_MONITOR port=5000",
            }));
  std::vector<std::string> window;
  for (const std::string& l : rig.capture.window_lines()) {
    if (l.rfind("UDP", 0) == 0) window.push_back(l);
  }
  ASSERT_EQ(window.size(), 5u);
  EXPECT_EQ(window[0], "UDP recv cmd=0xAEDE7345 mac=0x00000001 idx=16909060 from=192.168.1.2:999 len=72");
  EXPECT_EQ(window[1], "UDP recv cmd=0xAF3C2828 mac=0x00000007 idx=42 from=10.0.0.5:40000 len=16");
}

TEST(NetProtocolTest, OtherCommandLogLines) {
  Rig rig;
  rig.send(datagram(CMD_CONNECT));
  rig.send(mouse(CMD_MOUSE_AUTOMOVE, 32, 0, 1, 2, 0));
  rig.send(mouse(CMD_BAZER_MOVE, 0, 0, -1, -2, 0));
  rig.send(mouse(CMD_MOUSE_RIGHT, 0, 0x42, 0, 0, 0));
  rig.send(keyboard(0x81, {4}));
  rig.send(datagram(CMD_UNMASK_ALL, 0x3FF));
  rig.send(datagram(CMD_REBOOT));
  std::vector<std::string> commands;
  for (const std::string& l : rig.capture.lines_starting("UDP ")) {
    if (l.rfind("UDP RECV", 0) != 0) commands.push_back(l);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "UDP CMD_CONNECT -> ACK",
                          "UDP CMD_MOUSE_AUTOMOVE x=1 y=2 steps=2",
                          "UDP CMD_BAZER_MOVE x=-1 y=-2 steps=1",
                          "UDP CMD_MOUSE_RIGHT button=0x02",
                          "UDP CMD_KEYBOARD_ALL ctrl=0x81",
                          "UDP MASK mouse=0xFF",
                          "UDP CMD_REBOOT -> mouse+kbd",
                      }));
}

TEST(NetProtocolTest, MonitorCommandSetsAndClearsTheTarget) {
  Rig rig;
  const uint8_t packet[kMonitorPacketSize] = {1, 2, 3};
  rig.service.send_monitor_datagram(packet, sizeof packet);
  EXPECT_TRUE(rig.net.take_sent().empty()) << "monitor is off at start";

  rig.send(datagram(CMD_MONITOR, 6000));
  rig.send(datagram(CMD_MONITOR, 7000), {0x0A000009u, 1234});  // another client takes it over
  rig.net.take_sent();  // the ACKs
  EXPECT_TRUE(rig.service.monitor_on());
  rig.service.send_monitor_datagram(packet, sizeof packet);
  std::vector<fakes::FakeDatagram> sent = rig.net.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer.address, 0x0A000009u);
  EXPECT_EQ(sent[0].peer.port, 7000);
  EXPECT_EQ(sent[0].bytes, Bytes(packet, packet + sizeof packet));

  rig.send(datagram(CMD_MONITOR, 0));
  rig.net.take_sent();
  EXPECT_FALSE(rig.service.monitor_on());
  rig.service.send_monitor_datagram(packet, sizeof packet);
  EXPECT_TRUE(rig.net.take_sent().empty());
}

TEST(NetProtocolTest, SendersOutsideTheAllowListAreRefusedAndLoggedOnce) {
  Rig rig;
  std::string error;
  ASSERT_TRUE(rig.service.allow.parse("10.0.0.0/8, 192.168.1.7", &error)) << error;
  const platform::Ipv4Endpoint stranger{0xC0A80108u, 5000};  // 192.168.1.8
  rig.send(datagram(CMD_REBOOT), stranger);
  rig.send(mouse(CMD_MOUSE_MOVE, 0, 0, 1, 1, 0), stranger);
  EXPECT_TRUE(rig.net.take_sent().empty());
  EXPECT_TRUE(rig.take_wire().empty());
  EXPECT_EQ(rig.total(), 0);
  EXPECT_EQ(rig.client(), ":0");
  EXPECT_EQ(rig.service.refused_count(), 2u);
  EXPECT_EQ(rig.capture.lines_starting("UDP"),
            std::vector<std::string>{"UDP REFUSED from 192.168.1.8 (not in --net-allow)"});

  rig.send(datagram(CMD_CONNECT), {0xC0A80107u, 5000});
  rig.send(datagram(CMD_CONNECT), kClient);
  EXPECT_EQ(rig.net.take_sent().size(), 2u);
  EXPECT_EQ(rig.service.refused_count(), 2u);
}

TEST(NetProtocolTest, RefusedSendersLoggedAreBounded) {
  Rig rig;
  ASSERT_TRUE(rig.service.allow.parse("10.0.0.1", nullptr));
  for (uint32_t i = 0; i < kNetRefusedLogMax + 6; ++i) {
    rig.send(datagram(CMD_CONNECT), {0xC0A80000u + i, 1});
  }
  rig.send(datagram(CMD_CONNECT), {0xC0A80000u, 1});
  EXPECT_EQ(rig.capture.lines_starting("UDP REFUSED").size(), kNetRefusedLogMax);
  EXPECT_EQ(rig.service.refused_count(), kNetRefusedLogMax + 7);
}

constexpr const char* kZeroStat =
    "{\"type\":\"net_stat\",\"total\":0,\"c\":{\"mouse\":0,\"kbd\":0,\"ctrl\":0,\"other\":0},"
    "\"client\":{\"ip\":\"\",\"port\":0,\"sessions\":0,\"seenMs\":0,\"active\":0},\"ring\":[]}";

TEST(NetServiceTest, StartsOnceAndStopPublishesZeroedStatistics) {
  Rig rig(true, /*start=*/false);
  EXPECT_FALSE(rig.service.running());
  ASSERT_TRUE(net_service_start(rig.service, 6001));
  EXPECT_TRUE(rig.service.running());
  EXPECT_EQ(rig.service.port(), 6001);
  EXPECT_FALSE(net_service_start(rig.service, 6002)) << "already running";
  ASSERT_EQ(rig.net.opens().size(), 1u);
  EXPECT_EQ(rig.net.opens()[0].port, 6001);
  EXPECT_EQ(rig.net.opens()[0].timeout_ms, 3000u);
  EXPECT_EQ(rig.service.port(), 6001);

  rig.send(datagram(CMD_CONNECT));
  rig.send(datagram(CMD_MONITOR, 7000));
  EXPECT_EQ(rig.total(), 2);
  EXPECT_TRUE(rig.service.monitor_on());
  rig.ui.take();

  net_service_stop(rig.service);
  EXPECT_FALSE(rig.service.running());
  EXPECT_FALSE(rig.service.monitor_on());
  EXPECT_EQ(rig.net.open_sockets(), 0);
  EXPECT_EQ(rig.ui.take(), std::vector<std::string>{kZeroStat});

  net_service_stop(rig.service);  // stopped already: still one zeroed publication
  EXPECT_EQ(rig.ui.take(), std::vector<std::string>{kZeroStat});
}

TEST(NetServiceTest, BindFailureLeavesItStopped) {
  Rig rig(true, /*start=*/false);
  rig.net.set_fail_bind(true);
  EXPECT_FALSE(net_service_start(rig.service, 5251));
  EXPECT_FALSE(rig.service.running());
  rig.net.set_fail_bind(false);
  EXPECT_TRUE(net_service_start(rig.service, 5251)) << "a later start still works";
  rig.send(datagram(CMD_CONNECT));
  EXPECT_EQ(rig.net.take_sent().size(), 1u);
}

TEST(NetServiceTest, ReceiveLoopIgnoresDatagramsShorterThanTheHeader) {
  Rig rig;
  Bytes fifteen = datagram(CMD_CONNECT);
  fifteen.pop_back();
  rig.send(fifteen);
  rig.send({});
  EXPECT_TRUE(rig.net.take_sent().empty());
  EXPECT_TRUE(rig.capture.lines_starting("UDP").empty());
  EXPECT_EQ(rig.client(), ":0");
  rig.send(datagram(CMD_CONNECT));
  EXPECT_EQ(rig.net.take_sent().size(), 1u);
}

TEST(NetServiceTest, RestartForgetsTheButtonsAndStatisticsButKeepsHeldKeys) {
  Rig rig;
  const Bytes left = mouse(CMD_MOUSE_LEFT, 0, 1, 0, 0, 0);
  rig.send(left);
  rig.send(keyboard(0, {9}));
  rig.take_wire();
  net_service_stop(rig.service);
  ASSERT_TRUE(net_service_start(rig.service, 5251));
  EXPECT_EQ(rig.total(), 0);
  rig.send(left);
  rig.send(keyboard(0, {9}));  // still held from before: nothing to send
  EXPECT_EQ(rig.take_wire(), (std::vector<Sent>{{kMouse, R"({"cmd":61,"b":1})"}}));
}

// The receive thread sends what a flood held back, without waiting for another datagram.
// The clock moves only when the test moves it (no serial port here to move it).
TEST(NetServiceTest, AStatisticsPushHeldByAFloodGoesOutWithoutAFurtherDatagram) {
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeUi ui;
  fakes::FakeUdpNetwork net;
  DeviceCommands commands{[](int) { return std::shared_ptr<SerialConnection>(); }};
  NetService service{nullptr, &ui, commands, clock, net.opener()};
  ASSERT_TRUE(net_service_start(service, 5251));
  auto total = [&] {
    std::lock_guard<std::mutex> g(service.stats.lock());
    char buf[kNetStatsBodySize];
    return std::string(buf, net_stats_body(service.stats, buf));
  };

  constexpr int kConnects = 30;
  for (int k = 0; k < kConnects; ++k) {
    net.deliver(datagram(CMD_CONNECT), kClient);
    ASSERT_TRUE(net.wait_idle());
  }
  // At one instant the budget lets the new client and 19 connects through.
  std::vector<std::string> lines = ui.take();
  ASSERT_EQ(lines.size(), kNetStatsBurst);
  EXPECT_EQ(lines.back().rfind("{\"type\":\"net_stat\",\"total\":19,", 0), 0u) << lines.back();
  EXPECT_LE(net.last_wait_ms(), kNetStatsSpacingMs) << "the receiver wakes for the held push";

  clock.advance(kNetStatsSpacingMs);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines = ui.take(), lines.empty() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"type\":\"net_stat\"," + total() + "}");
  EXPECT_EQ(lines[0].rfind("{\"type\":\"net_stat\",\"total\":30,", 0), 0u) << lines[0];
  EXPECT_EQ(net.take_sent().size(), static_cast<size_t>(kConnects)) << "every connect acked";
  ASSERT_TRUE(net.wait_idle());
  EXPECT_EQ(net.last_wait_ms(), kNetReceiveTimeoutMs) << "nothing held any more";
  net_service_stop(service);
}

TEST(NetServiceTest, MonitorSendersRaceAStopSafely) {
  Rig rig;
  rig.send(datagram(CMD_MONITOR, 7000));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const uint8_t packet[kMonitorPacketSize] = {1};
    while (!done.load()) rig.service.send_monitor_datagram(packet, sizeof packet);
  });
  // Let some datagrams through (the monitor ACK counts as one) before stopping under them.
  size_t sent = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < 3 && std::chrono::steady_clock::now() < bound) sent += rig.net.take_sent().size();
  EXPECT_GE(sent, 3u);
  net_service_stop(rig.service);
  done.store(true);
  sender.join();
  rig.net.take_sent();
  const uint8_t packet[kMonitorPacketSize] = {1};
  rig.service.send_monitor_datagram(packet, sizeof packet);
  EXPECT_TRUE(rig.net.take_sent().empty()) << "nothing is sent once stopped";
  EXPECT_EQ(rig.net.open_sockets(), 0);
}

TEST(NetAllowListTest, ParsesAddressesAndRanges) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint32_t> allowed, refused;
  };
  const Case cases[] = {
      {"", true, {0x01020304u, 0xFFFFFFFFu}, {}},
      {"10.0.0.5", true, {0x0A000005u}, {0x0A000004u, 0x0A000006u}},
      {"192.168.1.0/24, 10.0.0.5", true, {0xC0A80100u, 0xC0A801FFu, 0x0A000005u}, {0xC0A80200u}},
      {"192.168.1.77/24", true, {0xC0A80101u}, {0xC0A80001u}},  // host bits ignored
      {"0.0.0.0/0", true, {0u, 0xFFFFFFFFu}, {}},
      {"127.0.0.1/32", true, {0x7F000001u}, {0x7F000002u}},
      {"1.2.3.4/33", false, {}, {}},
      {"1.2.3", false, {}, {}},
      {"1.2.3.256", false, {}, {}},
      {"1.2.3.4,", false, {}, {}},
      {"1.2.3.4/", false, {}, {}},
      {"1.2.3.4 5", false, {}, {}},
      {"a.b.c.d", false, {}, {}},
      {"1.2.3.4/-1", false, {}, {}},
      {"0001.2.3.4", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NetAllowList list;
    ASSERT_TRUE(list.parse("8.8.8.8", nullptr));
    std::string error;
    EXPECT_EQ(list.parse(c.text, &error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find("a.b.c.d/n"), std::string::npos) << error;
      EXPECT_TRUE(list.allows(0x08080808u) && !list.allows(0x08080809u)) << "list changed";
      continue;
    }
    for (uint32_t a : c.allowed) EXPECT_TRUE(list.allows(a)) << std::hex << a;
    for (uint32_t a : c.refused) EXPECT_FALSE(list.allows(a)) << std::hex << a;
  }
}

}  // namespace
}  // namespace zarn
