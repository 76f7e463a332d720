// Device settings and pass-through requests: one table of request line -> exact event lines ->
// exact bytes each device port received (and the TX lines of the file log), over the fake
// serial bus with real slots, real routing and the real command set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_state.h"
#include "device/commands.h"
#include "device/serial_connection.h"
#include "device/replies.h"
#include "device/slots.h"
#include "common/field_reader.h"
#include "fakes/frame_recorder.h"
#include "fakes/parts_rig.h"
#include "pipe/requests.h"

namespace zarn {
namespace {

// Table-driven tests for the pipe request handlers that change device settings or pass commands
// straight to a device. Each Case gives a Setup, one request line, and the expected event lines,
// port writes, TX log lines and payloads handed to the slot data path. run_cases builds a fresh
// Rig for every case, runs the line, and compares all four lists. It also checks that each framed
// write was decoded by its simulated device as exactly the expected text. The last test sends
// every request type with a null, empty or shell-only context and expects no output of any kind.
constexpr const char* kMainPort = "ttyMain";
constexpr const char* kSlot0Port = "ttyS0";
constexpr const char* kSlot1Port = "ttyS1";
// The order here fixes the order of wire() and heard() results, so every expected Wire list must
// name the main port first, then slot 0, then slot 1.
const char* const kPorts[] = {kMainPort, kSlot0Port, kSlot1Port};

// What is connected when the request arrives.
enum class Setup {
  kNothing,    // main connection closed and not connected, no slot
  kMain,       // the main connection open and marked connected, no slot
  kStateOnly,  // marked connected, but no connection open anywhere
  kMouseSlot,  // slot 0 as mouse on ttyS0; main connection closed and not connected
  kTwoSlots,   // slot 0 mouse (ttyS0), slot 1 keyboard (ttyS1); main marked connected, closed
};




// Bytes one port received in one write; framed commands are compared as whole frames.
struct Wire {
  // Name of the fake port that received the write, one of the kPorts names.
  std::string port;
  // Bytes of one write exactly as the port saw them, frame markers included for framed commands.
  std::string bytes;
  // Defaulted equality compares port and bytes, which lets EXPECT_EQ compare whole Wire vectors.
  bool operator==(const Wire&) const = default;
};

// gtest finds this by argument-dependent lookup when a Wire comparison fails; the bytes go through
// PrintToString so control bytes and frame markers print escaped.
void PrintTo(const Wire& w, std::ostream* os) { *os << w.port << " <- " << ::testing::PrintToString(w.bytes); }

// Expected write of a framed command: the exact bytes fakes::wire_frame builds around text, so a
// frame is compared whole rather than piece by piece.
Wire framed(const char* port, const std::string& text) {
  const std::vector<uint8_t> f = fakes::wire_frame(text);
  return {port, std::string(f.begin(), f.end())};
}
// Expected write of unframed bytes, as send_raw produces them.
Wire raw(const char* port, const std::string& text) { return {port, text}; }

// The whole driver side of these requests: shell state, main connection, slots, command set
// and a pipe server whose client records every event line.
class Rig : public fakes::PartsRig {
 public:
  // The ports must exist on the bus before apply runs, because attach opens real connections on
  // them.
  explicit Rig(Setup setup) {
    // All three ports are added for every Setup, so a port that nothing opens simply reports no
    // writes.
    for (const char* p : kPorts) bus.add_port(p);
    // Frames reach a recorder in place of the monitor and the guard.
    slots.router.set_listeners({&frames_, &replies});
    // Applied last, after the router listeners are set, so frames arriving on a newly attached
    // slot already reach the recorder.
    apply(setup);
  }
  // The recorder goes before the base closes the slots: no reader may reach it by then.
  ~Rig() { slots.close_all(); }

  // Event lines written to the client so far, without their line feeds.
  std::vector<std::string> events() { return ui.lines(); }

  // Every write the ports saw, once each open connection's writer has passed everything the
  // request queued.
  std::vector<Wire> wire() {
    // Collected port by port in kPorts order, and within a port in the order the writes happened.
    std::vector<Wire> out;
    for (const char* p : kPorts) {
      // connection_of gives null for a port with nothing open, such as the main port under
      // kStateOnly or kTwoSlots, which are marked connected but were never opened.
      for (const fakes::PortWrite& w : bus.take_wire(p, connection_of(p).get())) {
        out.push_back({p, std::string(w.bytes.begin(), w.bytes.end())});
      }
    }
    return out;
  }

  // Payloads the simulated devices decoded as frames, port by port.
  std::vector<Wire> heard() {
    std::vector<Wire> out;
    for (const char* p : kPorts) {
      // Only frames the device side decoded appear here; raw bytes from send_raw produce no entry.
      for (const fakes::HeardFrame& f : bus.heard(p)) out.push_back({p, f.payload});
    }
    return out;
  }

  // Keeps only the lines of the rig's file log that begin with "TX", the lines each request writes
  // for what it sent.
  std::vector<std::string> tx_log() { return log.lines_starting("TX"); }

  // Payloads handed to the slot data path.
  std::vector<std::string> injected() const { return frames_.payloads(); }

 private:
  // The main port counts as open only when apply opened it; any other name is treated as a slot
  // port, with kSlot0Port mapping to slot 0 and everything else to slot 1.
  std::shared_ptr<SerialConnection> connection_of(const char* port) {
    const std::string_view name(port);
    if (name == kMainPort) return main_open_ ? slots.main_serial() : nullptr;
    return slots.slot[name == kSlot0Port ? 0 : 1].connection.load();
  }

  // Opens a real SerialConnection on the fake bus at 115200 and starts its reader with the rig's
  // stop flag, then fills in the slot. ASSERT_TRUE returns from this void function on failure,
  // which leaves the slot untouched and fails the test.
  void attach(int index, const char* port, int role) {
    auto c = std::make_shared<SerialConnection>(bus.env());
    ASSERT_TRUE(serial_open(*c, port, 115200));
    ASSERT_TRUE(serial_start(*c, &stop));
    DeviceSlot& s = slots.slot[index];
    s.set_port_name(port);
    s.baud.store(115200);
    s.role.store(role);
    s.manual.store(true);
    s.probe_done.store(true);
    s.connection.store(c);
    s.connected.store(true);
  }

  // kMain is the only Setup that opens the main connection, so it alone sets main_open_.
  // kStateOnly and kTwoSlots mark the main connection as connected while it stays closed.
  void apply(Setup setup) {
    switch (setup) {
      case Setup::kNothing:
        break;
      case Setup::kMain:
        connect_main(kMainPort);
        main_open_ = true;
        break;
      case Setup::kStateOnly:
        mark_main_connected(kMainPort, 115200);
        break;
      case Setup::kMouseSlot:
        attach(0, kSlot0Port, ROLE_MOUSE);
        break;
      case Setup::kTwoSlots:
        attach(0, kSlot0Port, ROLE_MOUSE);
        attach(1, kSlot1Port, ROLE_KBD);
        mark_main_connected(kMainPort, 115200);
        break;
    }
  }

  // Read by connection_of to decide whether the main port has a connection whose writes can be
  // collected.
  bool main_open_ = false;
  // Receives the frames the router hands to the slot data path; injected() reads its payloads.
  fakes::FrameRecorder frames_;
};

using Lines = std::vector<std::string>;

// Two digits per byte, high nibble first. The cast to unsigned char keeps bytes above 0x7F from
// shifting as negative values. For example, the byte 0x7B becomes "7b", or "7B" when upper is
// true.
std::string hex_of(const std::string& bytes, bool upper = false) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// members are pasted right after the type member, so they must be non-empty and must not start
// with a comma.
std::string inject_line(const std::string& members) {
  return R"({"type":"debug_inject_slot",)" + members + "}";
}

// The file line of a key event or typed text: the command and its length only.
std::string redacted(const std::string& prefix, int cmd, const std::string& text) {
  // For example, redacted("TX[ttyS1] ", 45, key300) gives the prefix followed by {"cmd":45,...}
  // (redacted, 27 bytes), because key300 is 27 bytes long.
  return prefix + "{\"cmd\":" + std::to_string(cmd) + ",...} (redacted, " +
         std::to_string(text.size()) + " bytes)";
}

// The expected reply whenever a request is refused by the main connection gate.
const char* const kNotConnected = R"({"type":"send_result","ok":false,"error":"未连接设备"})";

// The guard requests' refusal; unlike kNotConnected it echoes the operation name as the cmd
// member.
std::string no_mouse(const char* op) {
  return std::string(R"({"type":"send_result","ok":false,"error":"未连接鼠标设备","cmd":")") + op +
         "\"}";
}

// One row of a table: name labels failures, line is sent once, and every list is compared exactly,
// order included.
struct Case {
  const char* name;
  Setup setup;
  std::string line;
  // Every event line the client must receive, in order and without line feeds; an empty list means
  // the request must stay silent.
  Lines events;
  std::vector<Wire> wire;       // framed commands and raw bytes, port by port
  Lines log = {};               // file log lines starting with "TX"
  Lines injected = {};          // payloads handed to the slot data path
};

// A fresh Rig per case means no connection, slot or log line carries over from one row to the
// next.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.setup);
    rig.run(c.line);
    EXPECT_EQ(rig.events(), c.events);
    // Taken once, because take_wire removes what it returns; a second call would see nothing.
    const std::vector<Wire> wire = rig.wire();
    EXPECT_EQ(wire, c.wire);
    // Every framed command was understood by its device as exactly that text.
    std::vector<Wire> expect_heard;
    for (const Wire& w : c.wire) {
      // Only writes beginning with "<START>" are frames. Dropping the first 9 and the last 5 bytes
      // of each yields the payload, so this check relies on every frame having that layout. Raw
      // writes are expected to be heard as nothing.
      if (w.bytes.rfind("<START>", 0) == 0) {
        expect_heard.push_back({w.port, w.bytes.substr(9, w.bytes.size() - 14)});
      }
    }
    // Catches a frame that matched byte for byte but that the device decoded as something else, or
    // a frame the device decoded without it being expected.
    EXPECT_EQ(rig.heard(), expect_heard);
    EXPECT_EQ(rig.tx_log(), c.log);
    EXPECT_EQ(rig.injected(), c.injected);
  }
}

TEST(SettingsRequests, PassThrough) {
  const std::string long_cmd(300, 'x');
  // 255 bytes of body: 44 of them around the text leave 211 for it.
  const std::string long_cmd_cut(211, 'x');
  // A quote at the cut needs two bytes where one is left: it is dropped whole.
  const std::string quote_at_cut = std::string(210, 'x') + "\"tail";
  // The rows show the order of checks: an empty or non-string cmd is refused before the connection
  // gate. The gate looks only at the main connection state and ignores a connected slot.
  // kStateOnly passes the gate but cannot queue, so the reply has ok false while still echoing the
  // command.
  run_cases({
      {"send_zarn: empty cmd answered before the connection gate", Setup::kNothing,
       R"({"type":"send_zarn","cmd":""})",
       {R"({"type":"send_result","ok":false,"error":"empty cmd"})"}, {}},
      {"send_zarn: cmd absent reads as empty", Setup::kMain, R"({"type":"send_zarn"})",
       {R"({"type":"send_result","ok":false,"error":"empty cmd"})"}, {}},
      {"send_zarn: cmd written as a number reads as empty", Setup::kMain,
       R"({"type":"send_zarn","cmd":57})",
       {R"({"type":"send_result","ok":false,"error":"empty cmd"})"}, {}},
      {"send_zarn: refused while the main connection is down", Setup::kNothing,
       R"({"type":"send_zarn","cmd":"{\"cmd\":57}"})", {kNotConnected}, {}},
      {"send_zarn: the gate ignores a connected slot", Setup::kMouseSlot,
       R"({"type":"send_zarn","cmd":"{\"cmd\":57}"})", {kNotConnected}, {}},
      {"send_zarn: escaped command sent unescaped, reply escapes it again", Setup::kMain,
       R"({"type":"send_zarn","cmd":"{\"cmd\":57}"})",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"zarn","cmd":"{\"cmd\":57}"})"},
       {framed(kMainPort, R"({"cmd":57})")},
       {R"(TX ZARN: {"cmd":57})"}},
      {"send_zarn: backslashes survive the round trip", Setup::kMain,
       R"({"type":"send_zarn","cmd":"{\"s\":\"a\\\\b\"}"})",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"zarn","cmd":"{\"s\":\"a\\\\b\"}"})"},
       {framed(kMainPort, R"({"s":"a\\b"})")},
       {R"(TX ZARN: {"s":"a\\b"})"}},
      {"send_zarn: any role goes to the highest connected slot", Setup::kTwoSlots,
       R"({"type":"send_zarn","cmd":"{\"cmd\":1}"})",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"zarn","cmd":"{\"cmd\":1}"})"},
       {framed(kSlot1Port, R"({"cmd":1})")},
       {R"(TX ZARN: {"cmd":1})"}},
      {"send_zarn: gate passed but no connection: not queued", Setup::kStateOnly,
       R"({"type":"send_zarn","cmd":"{\"cmd\":1}"})",
       {R"({"type":"send_result","ok":false,"dir":"tx","proto":"zarn","cmd":"{\"cmd\":1}"})"}, {}},
      {"send_zarn: a long text is sent whole and shortened in the reply", Setup::kMain,
       R"({"type":"send_zarn","cmd":")" + long_cmd + "\"}",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"zarn","cmd":")" + long_cmd_cut +
        "\"}"},
       {framed(kMainPort, long_cmd)},
       {"TX ZARN: " + long_cmd}},
      {"send_zarn: the reply is never cut inside an escape", Setup::kMain,
       R"({"type":"send_zarn","cmd":")" + std::string(210, 'x') + R"(\"tail"})",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"zarn","cmd":")" +
        std::string(210, 'x') + "\"}"},
       {framed(kMainPort, quote_at_cut)},
       {"TX ZARN: " + quote_at_cut}},
      {"send_raw: empty cmd answered before the connection gate", Setup::kNothing,
       R"({"type":"send_raw","cmd":""})",
       {R"({"type":"send_result","ok":false,"error":"empty cmd"})"}, {}},
      {"send_raw: refused while the main connection is down", Setup::kNothing,
       R"({"type":"send_raw","cmd":"hello"})", {kNotConnected}, {}},
      {"send_raw: bytes go out unframed", Setup::kMain,
       R"({"type":"send_raw","cmd":"AT+RAW \"x\""})",
       {R"({"type":"send_result","ok":true,"dir":"tx","proto":"raw","cmd":"AT+RAW \"x\""})"},
       {raw(kMainPort, R"(AT+RAW "x")")},
       {R"(TX RAW: AT+RAW "x")"}},
      {"send_raw: gate passed but no connection: not queued", Setup::kStateOnly,
       R"({"type":"send_raw","cmd":"hello"})",
       {R"({"type":"send_result","ok":false,"dir":"tx","proto":"raw","cmd":"hello"})"}, {}},
  });
}

// The rows show b clamped to 0 through 31 and s reduced to 0 or 1, with s 1 when absent and a
// quoted value read as 0. A force_release with b 0, or with t of 0 or less, leaves t out of the
// frame while still reporting it.
TEST(SettingsRequests, Buttons) {
  run_cases({
      {"release_button: without s the release is sent with s 1", Setup::kMain,
       R"({"type":"release_button","b":2})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":2,"s":1})"},
       {framed(kMainPort, R"({"cmd":58,"b":2,"s":1})")},
       {R"(TX[ttyMain] {"cmd":58,"b":2,"s":1})"}},
      {"release_button: s 0 is sent as 0", Setup::kMain, R"({"type":"release_button","b":2,"s":0})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":2,"s":0})"},
       {framed(kMainPort, R"({"cmd":58,"b":2,"s":0})")},
       {R"(TX[ttyMain] {"cmd":58,"b":2,"s":0})"}},
      {"release_button: b 40 releases 31, s 7 is 1", Setup::kMain,
       R"({"type":"release_button","b":40,"s":7})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":31,"s":1})"},
       {framed(kMainPort, R"({"cmd":58,"b":31,"s":1})")},
       {R"(TX[ttyMain] {"cmd":58,"b":31,"s":1})"}},
      {"release_button: negative b is 0, members absent", Setup::kMain,
       R"({"type":"release_button","b":-3})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":0,"s":1})"},
       {framed(kMainPort, R"({"cmd":58,"b":0,"s":1})")},
       {R"(TX[ttyMain] {"cmd":58,"b":0,"s":1})"}},
      {"release_button: a quoted s is present and reads as 0", Setup::kMain,
       R"({"type":"release_button","b":1,"s":"1"})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":1,"s":0})"},
       {framed(kMainPort, R"({"cmd":58,"b":1,"s":0})")},
       {R"(TX[ttyMain] {"cmd":58,"b":1,"s":0})"}},
      {"release_button: refused while the main connection is down", Setup::kNothing,
       R"({"type":"release_button","b":1})", {kNotConnected}, {}},
      {"release_button: not queued without a connection", Setup::kStateOnly,
       R"({"type":"release_button","b":40,"s":0})",
       {R"({"type":"send_result","ok":false,"cmd":"release_button","b":31,"s":0})"}, {}},
      {"release_button: goes to the mouse slot of two", Setup::kTwoSlots,
       R"({"type":"release_button","b":1})",
       {R"({"type":"send_result","ok":true,"cmd":"release_button","b":1,"s":1})"},
       {framed(kSlot0Port, R"({"cmd":58,"b":1,"s":1})")},
       {R"(TX[ttyS0] {"cmd":58,"b":1,"s":1})"}},
      {"force_release: button and time", Setup::kMain, R"({"type":"force_release","b":3,"t":100})",
       {R"({"type":"send_result","ok":true,"cmd":"force_release","b":3,"t":100})"},
       {framed(kMainPort, R"({"cmd":67,"b":3,"t":100})")},
       {R"(TX[ttyMain] {"cmd":67,"b":3,"t":100})"}},
      {"force_release: t -5 is sent without t and reported as 0", Setup::kMain,
       R"({"type":"force_release","b":3,"t":-5})",
       {R"({"type":"send_result","ok":true,"cmd":"force_release","b":3,"t":0})"},
       {framed(kMainPort, R"({"cmd":67,"b":3})")},
       {R"(TX[ttyMain] {"cmd":67,"b":3})"}},
      {"force_release: b 0 restores, t reported as read", Setup::kMain,
       R"({"type":"force_release","b":0,"t":50})",
       {R"({"type":"send_result","ok":true,"cmd":"force_release","b":0,"t":50})"},
       {framed(kMainPort, R"({"cmd":67,"b":0})")},
       {R"(TX[ttyMain] {"cmd":67,"b":0})"}},
      {"force_release: b 99 is 31", Setup::kMain, R"({"type":"force_release","b":99})",
       {R"({"type":"send_result","ok":true,"cmd":"force_release","b":31,"t":0})"},
       {framed(kMainPort, R"({"cmd":67,"b":31})")},
       {R"(TX[ttyMain] {"cmd":67,"b":31})"}},
      {"force_release: refused while the main connection is down", Setup::kNothing,
       R"({"type":"force_release","b":3,"t":1})", {kNotConnected}, {}},
      {"force_release: not queued without a connection", Setup::kStateOnly,
       R"({"type":"force_release","b":-1,"t":-1})",
       {R"({"type":"send_result","ok":false,"cmd":"force_release","b":0,"t":0})"}, {}},
      {"force_release_query", Setup::kMain, R"({"type":"force_release_query"})",
       {R"({"type":"send_result","ok":true,"cmd":"force_release_query"})"},
       {framed(kMainPort, R"({"cmd":67})")},
       {R"(TX[ttyMain] {"cmd":67})"}},
      {"force_release_query: not queued", Setup::kStateOnly, R"({"type":"force_release_query"})",
       {R"({"type":"send_result","ok":false,"cmd":"force_release_query"})"}, {}},
      {"force_release_query: refused", Setup::kMouseSlot, R"({"type":"force_release_query"})",
       {kNotConnected}, {}},
      {"force_restore", Setup::kMain, R"({"type":"force_restore"})",
       {R"({"type":"send_result","ok":true,"cmd":"force_restore"})"},
       {framed(kMainPort, R"({"cmd":67,"b":0})")},
       {R"(TX[ttyMain] {"cmd":67,"b":0})"}},
      {"force_restore: not queued", Setup::kStateOnly, R"({"type":"force_restore"})",
       {R"({"type":"send_result","ok":false,"cmd":"force_restore"})"}, {}},
      {"force_restore: refused", Setup::kNothing, R"({"type":"force_restore"})", {kNotConnected},
       {}},
  });
}

// The rows show that set_gamepad_config checks the gate before the empty data, and that its data
// string is embedded unquoted as JSON. The on and enable members and a nonzero mode are sent as 1.
// Interp members are sent in the fixed order e, p, w, mx whatever their order in the request. The
// get and reset requests write no TX line.
TEST(SettingsRequests, Configuration) {
  run_cases({
      {"set_gamepad_config: empty data answers the gate first", Setup::kNothing,
       R"({"type":"set_gamepad_config","data":""})", {kNotConnected}, {}},
      {"set_gamepad_config: empty data", Setup::kMain, R"({"type":"set_gamepad_config"})",
       {R"({"type":"send_result","ok":false,"error":"empty data"})"}, {}},
      {"set_gamepad_config: data embedded as JSON", Setup::kMain,
       R"({"type":"set_gamepad_config","data":"{\"map\":[1,2],\"n\":\"a\"}"})",
       {R"({"type":"send_result","ok":true,"cmd":"gmap_set"})"},
       {framed(kMainPort, R"({"cmd":100,"data":{"map":[1,2],"n":"a"}})")},
       {R"(TX GMAP set: {"cmd":100,"data":{"map":[1,2],"n":"a"}})"}},
      {"set_gamepad_config: not queued", Setup::kStateOnly,
       R"({"type":"set_gamepad_config","data":"[1]"})", {R"({"type":"send_result","ok":false})"},
       {}},
      {"set_gamepad_config: refused with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"set_gamepad_config","data":"[1]"})", {kNotConnected}, {}},
      {"get_gamepad_config", Setup::kMain, R"({"type":"get_gamepad_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"gmap_get"})"},
       {framed(kMainPort, R"({"cmd":101})")}},
      {"get_gamepad_config: not queued", Setup::kStateOnly, R"({"type":"get_gamepad_config"})",
       {R"({"type":"send_result","ok":false})"}, {}},
      {"get_gamepad_config: refused with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"get_gamepad_config"})", {kNotConnected}, {}},
      {"set_gamepad_enable: on 5 is 1", Setup::kMain, R"({"type":"set_gamepad_enable","on":5})",
       {R"({"type":"send_result","ok":true,"cmd":"gmap_enable"})"},
       {framed(kMainPort, R"({"cmd":102,"on":1})")},
       {R"(TX GMAP enable: {"cmd":102,"on":1})"}},
      {"set_gamepad_enable: on absent is 0", Setup::kTwoSlots, R"({"type":"set_gamepad_enable"})",
       {R"({"type":"send_result","ok":true,"cmd":"gmap_enable"})"},
       {framed(kSlot0Port, R"({"cmd":102,"on":0})")},
       {R"(TX GMAP enable: {"cmd":102,"on":0})"}},
      {"set_gamepad_enable: not queued", Setup::kStateOnly, R"({"type":"set_gamepad_enable","on":1})",
       {R"({"type":"send_result","ok":false})"}, {}},
      {"reset_gamepad_config", Setup::kMain, R"({"type":"reset_gamepad_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"gmap_reset"})"},
       {framed(kMainPort, R"({"cmd":104})")}},
      {"reset_gamepad_config: refused", Setup::kNothing, R"({"type":"reset_gamepad_config"})",
       {kNotConnected}, {}},
      {"set_dev_mode: mode 1", Setup::kMain, R"({"type":"set_dev_mode","mode":1})",
       {R"({"type":"send_result","ok":true,"cmd":"devmode_set"})"},
       {framed(kMainPort, R"({"cmd":63,"m":1})")},
       {R"(TX devmode set: {"cmd":63,"m":1})"}},
      {"set_dev_mode: mode -2 is 1", Setup::kMain, R"({"type":"set_dev_mode","mode":-2})",
       {R"({"type":"send_result","ok":true,"cmd":"devmode_set"})"},
       {framed(kMainPort, R"({"cmd":63,"m":1})")},
       {R"(TX devmode set: {"cmd":63,"m":1})"}},
      {"set_dev_mode: mode absent", Setup::kMain, R"({"type":"set_dev_mode"})",
       {R"({"type":"send_result","ok":true,"cmd":"devmode_set"})"},
       {framed(kMainPort, R"({"cmd":63,"m":0})")},
       {R"(TX devmode set: {"cmd":63,"m":0})"}},
      {"set_dev_mode: refused with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"set_dev_mode","mode":1})", {kNotConnected}, {}},
      {"get_dev_mode", Setup::kMain, R"({"type":"get_dev_mode"})",
       {R"({"type":"send_result","ok":true,"cmd":"devmode_get"})"},
       {framed(kMainPort, R"({"cmd":62})")}},
      {"get_dev_mode: not queued", Setup::kStateOnly, R"({"type":"get_dev_mode"})",
       {R"({"type":"send_result","ok":false})"}, {}},
      {"set_interp_config: members in their order", Setup::kMain,
       R"({"type":"set_interp_config","maxw":-4,"window":3,"profile":2,"enable":9})",
       {R"({"type":"send_result","ok":true,"cmd":"interp_set"})"},
       {framed(kMainPort, R"({"cmd":51,"e":1,"p":2,"w":3,"mx":-4})")},
       {R"(TX interp set: {"cmd":51,"e":1,"p":2,"w":3,"mx":-4})"}},
      {"set_interp_config: all absent", Setup::kMain, R"({"type":"set_interp_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"interp_set"})"},
       {framed(kMainPort, R"({"cmd":51,"e":0,"p":0,"w":0,"mx":0})")},
       {R"(TX interp set: {"cmd":51,"e":0,"p":0,"w":0,"mx":0})"}},
      {"set_interp_config: refused with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"set_interp_config","enable":1})", {kNotConnected}, {}},
      {"set_interp_config: not queued", Setup::kStateOnly, R"({"type":"set_interp_config"})",
       {R"({"type":"send_result","ok":false})"}, {}},
      {"get_interp_config", Setup::kMain, R"({"type":"get_interp_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"interp_get"})"},
       {framed(kMainPort, R"({"cmd":52})")}},
      {"reset_interp_config", Setup::kMain, R"({"type":"reset_interp_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"interp_reset"})"},
       {framed(kMainPort, R"({"cmd":53})")}},
      {"reset_interp_config: not queued", Setup::kStateOnly, R"({"type":"reset_interp_config"})",
       {R"({"type":"send_result","ok":false})"}, {}},
  });
}

// Guard requests use their own gate, which needs a mouse. Either a mouse slot or the open main
// connection serves, even while the main state is down. The main state alone does not.
TEST(SettingsRequests, GuardWindow) {
  run_cases({
      {"set_guard_config with only a mouse slot and the main connection down", Setup::kMouseSlot,
       R"({"type":"set_guard_config","enable":1,"wx":10,"wy":-20})",
       {R"({"type":"send_result","ok":true,"cmd":"guard_set"})"},
       {framed(kSlot0Port, R"({"cmd":68,"e":1,"wx":10,"wy":-20})")},
       {R"(TX guard set: {"cmd":68,"e":1,"wx":10,"wy":-20})"}},
      {"get_guard_config with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"get_guard_config"})", {R"({"type":"send_result","ok":true,"cmd":"guard_get"})"},
       {framed(kSlot0Port, R"({"cmd":69})")}},
      {"reset_guard_config with only a mouse slot", Setup::kMouseSlot,
       R"({"type":"reset_guard_config"})",
       {R"({"type":"send_result","ok":true,"cmd":"guard_reset"})"},
       {framed(kSlot0Port, R"({"cmd":70})")}},
      {"set_guard_config: defaults, over the main connection", Setup::kMain,
       R"({"type":"set_guard_config"})", {R"({"type":"send_result","ok":true,"cmd":"guard_set"})"},
       {framed(kMainPort, R"({"cmd":68,"e":0,"wx":0,"wy":0})")},
       {R"(TX guard set: {"cmd":68,"e":0,"wx":0,"wy":0})"}},
      {"set_guard_config: to the mouse of two slots", Setup::kTwoSlots,
       R"({"type":"set_guard_config","enable":2,"wx":1,"wy":2})",
       {R"({"type":"send_result","ok":true,"cmd":"guard_set"})"},
       {framed(kSlot0Port, R"({"cmd":68,"e":1,"wx":1,"wy":2})")},
       {R"(TX guard set: {"cmd":68,"e":1,"wx":1,"wy":2})"}},
      {"set_guard_config: no mouse", Setup::kNothing, R"({"type":"set_guard_config","enable":1})",
       {no_mouse("guard_set")}, {}},
      {"get_guard_config: no mouse", Setup::kNothing, R"({"type":"get_guard_config"})",
       {no_mouse("guard_get")}, {}},
      {"reset_guard_config: no mouse", Setup::kNothing, R"({"type":"reset_guard_config"})",
       {no_mouse("guard_reset")}, {}},
      {"guard: the main state alone is no mouse", Setup::kStateOnly, R"({"type":"get_guard_config"})",
       {no_mouse("guard_get")}, {}},
  });
}

// Keyboard rows show that kc goes out as its low byte, 300 - 256 = 44 and -1 as 255, while the
// reply echoes the value as read. down is sent as 0 or 1.
TEST(SettingsRequests, Keyboard) {
  const std::string key300 = R"({"cmd":45,"kc":44,"down":1})";
  const std::string key255 = R"({"cmd":45,"kc":255,"down":1})";
  const std::string key_up = R"({"cmd":45,"kc":4,"down":0})";
  // a, tab, quote, backslash, 0x01: the line carries the tab and 0x01 as raw bytes.
  const std::string typed = R"({"cmd":47,"s":"a\t\"\\\u0001"})";
  // Exactly 128 bytes of text are accepted; the row with 129 bytes expects ok false and no write.
  const std::string typed128 = "{\"cmd\":47,\"s\":\"" + std::string(128, 'k') + "\"}";
  // Keyboard requests have no connection gate. With no device they still reply, with ok false, and
  // a single mouse slot is used for keys too. Key and text log lines carry only the command and
  // length.
  run_cases({
      {"kbd_key: kc 300 sends 44 and reports 300", Setup::kTwoSlots,
       R"({"type":"kbd_key","kc":300,"down":1})",
       {R"({"type":"kbd_result","ok":true,"kc":300,"down":1})"},
       {framed(kSlot1Port, key300)},
       {redacted("TX[ttyS1] ", 45, key300)}},
      {"kbd_key: down 7 is sent as 1 and reported as 7, kc -1 as 255", Setup::kTwoSlots,
       R"({"type":"kbd_key","kc":-1,"down":7})",
       {R"({"type":"kbd_result","ok":true,"kc":-1,"down":7})"},
       {framed(kSlot1Port, key255)},
       {redacted("TX[ttyS1] ", 45, key255)}},
      {"kbd_key: down absent is a release; one slot serves every role", Setup::kMouseSlot,
       R"({"type":"kbd_key","kc":4})", {R"({"type":"kbd_result","ok":true,"kc":4,"down":0})"},
       {framed(kSlot0Port, key_up)},
       {redacted("TX[ttyS0] ", 45, key_up)}},
      {"kbd_key: no gate, not queued without a connection", Setup::kNothing,
       R"({"type":"kbd_key","kc":300,"down":1})",
       {R"({"type":"kbd_result","ok":false,"kc":300,"down":1})"}, {}},
      {"kbd_type_string: escaped into the command", Setup::kTwoSlots,
       "{\"type\":\"kbd_type_string\",\"s\":\"a\t\\\"\\\\\x01\"}", {R"({"type":"kbd_result","ok":true})"},
       {framed(kSlot1Port, typed)},
       {redacted("TX serial: ", 47, typed)}},
      {"kbd_type_string: 128 bytes", Setup::kMain,
       R"({"type":"kbd_type_string","s":")" + std::string(128, 'k') + "\"}",
       {R"({"type":"kbd_result","ok":true})"},
       {framed(kMainPort, typed128)},
       {redacted("TX serial: ", 47, typed128)}},
      {"kbd_type_string: 129 bytes", Setup::kMain,
       R"({"type":"kbd_type_string","s":")" + std::string(129, 'k') + "\"}",
       {R"({"type":"kbd_result","ok":false})"}, {}},
      {"kbd_type_string: empty", Setup::kMain, R"({"type":"kbd_type_string","s":""})",
       {R"({"type":"kbd_result","ok":false})"}, {}},
      {"kbd_type_string: no connection", Setup::kNothing, R"({"type":"kbd_type_string","s":"a"})",
       {R"({"type":"kbd_result","ok":false})"}, {}},
      {"kbd_release_all: to the keyboard, its own log line", Setup::kTwoSlots,
       R"({"type":"kbd_release_all"})", {R"({"type":"kbd_result","ok":true})"},
       {framed(kSlot1Port, R"({"cmd":46})")},
       {R"(TX serial: {"cmd":46})"}},
      {"kbd_release_all: no connection", Setup::kNothing, R"({"type":"kbd_release_all"})",
       {R"({"type":"kbd_result","ok":false})"}, {}},
  });
}

// Inject rows show that test must be the number 1, or the request stays silent. dev must be 0 or
// 1, and hex is read in pairs in either case. A trailing odd digit is skipped unchecked, but any
// bad digit in a pair discards everything. The full reply is also forwarded as a debug_response
// event before inject_result, and the two-byte payload is not.
TEST(SettingsRequests, InjectAndJump) {
  const std::string reply = R"({"code":200,"message":"ok"})";
  const std::string forwarded = R"({"type":"debug_response","code":200,"message":"ok"})";
  const std::string ok = R"({"type":"inject_result","ok":true})";
  const std::string not_ok = R"({"type":"inject_result","ok":false})";
  // The injected payload, as lower-case hex, two digits per byte.
  const std::string hex = hex_of(reply);
  run_cases({
      {"debug_inject_slot: bytes reach the slot data path", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":")" + hex + "\""), {forwarded, ok}, {}, {},
       {reply}},
      {"debug_inject_slot: upper-case digits, slot 1", Setup::kNothing,
       inject_line(R"("test":1,"dev":1,"rawHex":")" + hex_of(reply, true) + "\""),
       {forwarded, ok}, {}, {}, {reply}},
      {"debug_inject_slot: an odd last digit is ignored", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":")" + hex + "7\""), {forwarded, ok}, {}, {},
       {reply}},
      {"debug_inject_slot: a lone last character is not checked", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":"7Bg")"), {ok}, {}, {}, {"{"}},
      {"debug_inject_slot: one short payload is injected, not forwarded", Setup::kMouseSlot,
       inject_line(R"("test":1,"dev":1,"rawHex":"00ff")"), {ok}, {}, {},
       {std::string("\0\xff", 2)}},
      {"debug_inject_slot: an invalid digit at the end discards everything", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":")" + hex + "0g\""), {not_ok}, {}},
      {"debug_inject_slot: an invalid digit in the middle", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":"7b 2")"), {not_ok}, {}},
      {"debug_inject_slot: an invalid first digit", Setup::kNothing,
       inject_line(R"("test":1,"dev":0,"rawHex":"x07b")"), {not_ok}, {}},
      {"debug_inject_slot: dev 2", Setup::kNothing,
       inject_line(R"("test":1,"dev":2,"rawHex":")" + hex + "\""), {not_ok}, {}},
      {"debug_inject_slot: dev -1", Setup::kNothing,
       inject_line(R"("test":1,"dev":-1,"rawHex":")" + hex + "\""), {not_ok}, {}},
      {"debug_inject_slot: no bytes", Setup::kNothing, inject_line(R"("test":1,"rawHex":"")"),
       {not_ok}, {}},
      {"debug_inject_slot: a single digit is no byte", Setup::kNothing,
       inject_line(R"("test":1,"rawHex":"7")"), {not_ok}, {}},
      {"debug_inject_slot: test absent: silence", Setup::kNothing,
       inject_line(R"("dev":0,"rawHex":")" + hex + "\""), {}, {}},
      {"debug_inject_slot: test 2: silence", Setup::kNothing,
       inject_line(R"("test":2,"dev":0,"rawHex":")" + hex + "\""), {}, {}},
      {"debug_inject_slot: test as a quoted 1: silence", Setup::kNothing,
       inject_line(R"("test":"1","dev":0,"rawHex":")" + hex + "\""), {}, {}},
      {"jump_iap: queued to the main connection, no reply", Setup::kMain, R"({"type":"jump_iap"})",
       {}, {framed(kMainPort, R"({"cmd":50})")}},
      {"jump_iap: any role, the highest connected slot", Setup::kTwoSlots, R"({"type":"jump_iap"})",
       {}, {framed(kSlot1Port, R"({"cmd":50})")}},
      {"jump_iap: no device, no reply", Setup::kNothing, R"({"type":"jump_iap"})", {}, {}},
  });
}

// A handler without its context, or without the subsystem it needs, does nothing.
TEST(SettingsRequests, MissingContextDoesNothing) {
  // One line for each request type covered above, each with members that would otherwise make it
  // write or reply.
  const std::vector<std::string> lines = {
      R"({"type":"send_zarn","cmd":""})",
      R"({"type":"send_raw","cmd":"x"})",
      R"({"type":"release_button","b":1})",
      R"({"type":"force_release","b":1})",
      R"({"type":"force_release_query"})",
      R"({"type":"force_restore"})",
      R"({"type":"set_gamepad_config"})",
      R"({"type":"get_gamepad_config"})",
      R"({"type":"set_gamepad_enable"})",
      R"({"type":"reset_gamepad_config"})",
      R"({"type":"set_dev_mode"})",
      R"({"type":"get_dev_mode"})",
      R"({"type":"set_interp_config"})",
      R"({"type":"get_interp_config"})",
      R"({"type":"reset_interp_config"})",
      R"({"type":"set_guard_config"})",
      R"({"type":"get_guard_config"})",
      R"({"type":"reset_guard_config"})",
      R"({"type":"kbd_key","kc":4})",
      R"({"type":"kbd_type_string","s":"a"})",
      R"({"type":"kbd_release_all"})",
      R"({"type":"debug_inject_slot","test":1,"rawHex":"00"})",
      R"({"type":"jump_iap"})",
  };
  // The main connection is open, so any handler that got as far as the device would leave a write
  // that the checks below would catch.
  Rig rig(Setup::kMain);
  RequestContext empty;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The null context; each handler must return without touching anything.
    dispatch_request(line.c_str(), nullptr);
    dispatch_request(line.c_str(), &empty);
    // Only the main connection's state: no command set, no slots.
    RequestContext shell_only;
    // Carries only the shell state, so handlers that need the command set or the slots must still
    // do nothing.
    shell_only.shell = rig.parts.shell;
    dispatch_request(line.c_str(), &shell_only);
  }
  // Checked once after all lines: nothing was written to the client, no port received a byte, and
  // nothing reached the slot data path.
  EXPECT_EQ(rig.events(), Lines{});
  EXPECT_EQ(rig.wire(), std::vector<Wire>{});
  EXPECT_EQ(rig.injected(), Lines{});
}

}  // namespace
}  // namespace zarn
