// Device command set: exact command texts on the wire, exact log lines in the window and the
// file, routing by role, the button memory and key reports turned into key events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "diag/log.h"
#include "device/commands.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using fakes::wire_frame;

// A request of the settings table, by its pipe name, with numbers or one text as its values.
bool setting(DeviceCommands& d, std::string_view type, std::initializer_list<int32_t> numbers) {
  // Looks the request up by its pipe name; an unknown name fails the test and returns false
  // without touching the device.
  const SettingRef row = find_setting_request(type);
  EXPECT_NE(row.request, nullptr) << type;
  if (row.request == nullptr) return false;
  std::vector<SettingValue> values;
  // Each number becomes a value with an empty text part.
  for (const int32_t n : numbers) values.push_back(SettingValue{n, {}});
  return dev_setting(d, *row.request, values);
}
bool setting_text(DeviceCommands& d, std::string_view type, std::string_view text) {
  const SettingRef row = find_setting_request(type);
  EXPECT_NE(row.request, nullptr) << type;
  if (row.request == nullptr) return false;
  // One value whose text part is used and whose number is 0.
  const SettingValue value{0, text};
  return dev_setting(d, *row.request, std::span<const SettingValue>(&value, 1));
}

// The names the routing hands out; only the three in kPorts are read back by take_wire.
constexpr const char* kMouse = "ttyM0";  // serves ROLE_MOUSE
constexpr const char* kKbd = "ttyK0";    // serves ROLE_KBD
constexpr const char* kAny = "ttyA0";    // serves role 0
// Registered but not started; the connection opened on it is closed at once and serves the kClosed
// routing.
constexpr const char* kClosedPort = "ttyC0";
// This order is the order take_wire reports ports in, so a reboot over two ports lists the mouse
// write before the keyboard write.
const char* const kPorts[] = {kMouse, kKbd, kAny};

// The log with the debug window shown: both sinks, read as what was written since the last
// take, without times and tags. The writer threads' own lines are left out.
class TxLogCapture {
 public:
  // window holds the debug window lines and file the log file lines, each as written since the
  // previous take.
  struct Lines {
    std::vector<std::string> window;
    std::vector<std::string> file;
  };

  DiagLog* log() { return capture_.log(); }

  // Drops file lines that start with "SERIAL WRITE", then returns only what lies past the counts
  // kept from the last take, so each call sees new lines only. The file count is taken after the
  // filter, so it stays in step with the filtered list on the next call.
  Lines take() {
    Lines out;
    std::vector<std::string> file;
    for (std::string& l : capture_.lines()) {
      // rfind with position 0 can only match at the start, which makes this a prefix test.
      if (l.rfind("SERIAL WRITE", 0) != 0) file.push_back(std::move(l));
    }
    const std::vector<std::string> window = capture_.window_lines();
    out.window.assign(window.begin() + static_cast<std::ptrdiff_t>(window_seen_), window.end());
    window_seen_ = window.size();
    out.file.assign(file.begin() + static_cast<std::ptrdiff_t>(file_seen_), file.end());
    file_seen_ = file.size();
    return out;
  }

  // How the debug window shows a text: cut without CR LF when the line passes 1023 bytes.
  static std::string as_window_line(const std::string& text) {
    constexpr size_t kPrefix = fakes::LogCapture::kWindowPrefix;
    // Room left for the text once CR LF, the window prefix and one more byte are taken from the
    // line limit.
    const size_t room = DiagLog::kWindowLineMax - 2 - kPrefix - 1;
    // A text is kept whole while prefix, text and CR LF stay under the limit; otherwise it is cut
    // to room bytes with no line end.
    return kPrefix + text.size() + 2 < DiagLog::kWindowLineMax ? text : text.substr(0, room);
  }

 private:
  // With the window shown, lines go to both sinks, which take returns separately.
  fakes::LogCapture capture_{/*window_shown=*/true};
  size_t window_seen_ = 0;
  size_t file_seen_ = 0;
};

// One write as the port saw it.
struct Sent {
  std::string port;
  std::vector<uint8_t> bytes;
  // Compares port and bytes, so an expected write must match byte for byte on the right port.
  bool operator==(const Sent&) const = default;
};

// The expected bytes of a framed command come from wire_frame applied to the text.
Sent framed(const char* port, const std::string& text) { return {port, wire_frame(text)}; }
// Raw writes carry the text's bytes unchanged, with no frame around them.
Sent raw(const char* port, const std::string& text) {
  return {port, std::vector<uint8_t>(text.begin(), text.end())};
}

// Lets gtest print a write as port, a colon and the bytes as text when an expectation fails.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.port << ":" << std::string(s.bytes.begin(), s.bytes.end());
}

// Selects what route returns for each role; cases and steps change it between calls.
enum class Routing {
  kByRole,     // mouse -> ttyM0, keyboard -> ttyK0, any -> ttyA0
  kMouseOnly,  // only the mouse role has a connection
  kOneDevice,  // one device serves every role: ttyM0
  kNone,       // no connection at all
  kClosed,     // every role gets a connection whose port has been closed
};

class CommandsTest : public ::testing::Test {
 protected:
  // Each port in kPorts gets a started connection sharing the stop event. The closed port is
  // opened at 115200 and closed again, so sends routed to it find a closed port.
  CommandsTest() : bus(clock, log.log()) {
    for (const char* name : kPorts) conns[name] = bus.add_started_port(name, &stop);
    bus.add_port(kClosedPort, false);
    closed = std::make_shared<SerialConnection>(bus.env());
    EXPECT_TRUE(serial_open(*closed, kClosedPort, 115200));
    serial_close(*closed);
    commands = fresh_commands();
  }
  // Closes the started connections; the closed one was already closed in the constructor.
  ~CommandsTest() override {
    for (auto& [name, c] : conns) serial_close(*c);
  }

  // The routing lambda reads the fixture's routing on every call, so changing routing takes effect
  // for an existing DeviceCommands. Each instance keeps its own button memory and held-key set.
  std::unique_ptr<DeviceCommands> fresh_commands() {
    return std::make_unique<DeviceCommands>([this](int role) { return route(role); });
  }

  // kByRole sends any role that is neither mouse nor keyboard to ttyA0.
  std::shared_ptr<SerialConnection> route(int role) {
    switch (routing) {
      case Routing::kByRole:
        return conns.at(role == ROLE_MOUSE ? kMouse : role == ROLE_KBD ? kKbd : kAny);
      case Routing::kMouseOnly:
        return role == ROLE_MOUSE ? conns.at(kMouse) : nullptr;
      case Routing::kOneDevice:
        return conns.at(kMouse);
      case Routing::kNone:
        return nullptr;
      case Routing::kClosed:
        return closed;
    }
    // Reached only with a Routing value outside the listed ones.
    return nullptr;
  }

  // Everything written to the ports since the previous call, port by port.
  std::vector<Sent> take_wire() {
    // Writes are grouped by port in kPorts order, not merged by time; within one port they keep
    // the order they were written in.
    std::vector<Sent> out;
    for (const char* name : kPorts) {
      for (const fakes::PortWrite& w : bus.take_wire(name, conns.at(name).get())) {
        out.push_back({name, w.bytes});
      }
    }
    return out;
  }

  // Copies the held keys in the order DeviceCommands keeps them.
  std::vector<int> held() const {
    return std::vector<int>(commands->held_keys(), commands->held_keys() + commands->held_count());
  }

  TxLogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  platform::Event stop;
  std::map<std::string, std::shared_ptr<SerialConnection>> conns;
  std::shared_ptr<SerialConnection> closed;
  Routing routing = Routing::kByRole;
  // Replaced per case so button memory and held keys do not carry from one case to the next.
  std::unique_ptr<DeviceCommands> commands;
};

using Command = std::function<bool(DeviceCommands&)>;
using Lines = std::vector<std::string>;

// A key event as its file line shows it.
std::string key_file_line(const char* port, const std::string& text) {
  // The file shows only the command number and the length of the full text; for
  // {"cmd":45,"kc":44,"down":1} that is 27 bytes.
  return std::string("TX[") + port + "] {\"cmd\":45,...} (redacted, " + std::to_string(text.size()) +
         " bytes)";
}

TEST_F(CommandsTest, EachCommandSendsItsTextWithItsLogLines) {
  struct Case {
    const char* name;
    Command run;
    bool ok;
    std::vector<Sent> wire;
    Lines window;
    Lines file;
    Routing routing = Routing::kByRole;
  };
  // Commands whose file line is "TX[port] text".
  const auto mouse = [](const char* name, Command run, const std::string& text) {
    // One framed write on the mouse port, the window line "TX serial: text" and the file line
    // "TX[ttyM0] text".
    return Case{name, std::move(run), true, {framed(kMouse, text)}, {"TX serial: " + text},
                {std::string("TX[") + kMouse + "] " + text}};
  };
  // Commands written as "TX <label>: text" to both logs.
  const auto labelled = [](const char* name, Command run, const std::string& text, const std::string& label) {
    // Same line in both logs, though the window copy is cut the way as_window_line cuts long
    // texts.
    const std::string line = "TX " + label + ": " + text;
    return Case{name, std::move(run), true, {framed(kMouse, text)}, {TxLogCapture::as_window_line(line)}, {line}};
  };
  // Commands with a fixed window line and nothing in the file.
  const auto window_only = [](const char* name, Command run, const std::string& text, const std::string& line) {
    return Case{name, std::move(run), true, {framed(kMouse, text)}, {line}, {}};
  };
  // Sent on the given port with no line in either log.
  const auto silent = [](const char* name, Command run, const char* port, const std::string& text) {
    return Case{name, std::move(run), true, {framed(port, text)}, {}, {}};
  };
  // Returns false and leaves the wire and both logs empty under the given routing.
  const auto refused = [](const char* name, Command run, Routing where) {
    return Case{name, std::move(run), false, {}, {}, {}, where};
  };

  const std::string typed_escapes = "{\"cmd\":47,\"s\":\"a\\t\\\"\\u0001\"}";
  // Newline, carriage return, backslash and 0x1f are escaped, while 0x7f, the space, the two-byte
  // UTF-8 sequence and the tilde pass through unchanged; 34 bytes in all.
  const std::string typed_others = "{\"cmd\":47,\"s\":\"\\n\\r\\\\\\u001f\x7f \xC3\xA9~\"}";
  // 14 bytes of prefix, the opening quote, 128 letters, the closing quote and brace make 145
  // bytes, the count the file line reports.
  const std::string typed_128 = "{\"cmd\":47,\"s\":\"" + std::string(128, 'x') + "\"}";
  // The prefix {"cmd":100,"data": is 18 bytes, so 4063 data bytes and the closing brace make 4082,
  // and 4076 make 4095; 4082 is framed and sent, 4095 is logged and then rejected at framing, and
  // 4077 data bytes (4096 in all) are refused with no line at all.
  const std::string gmap_4082 = "{\"cmd\":100,\"data\":" + std::string(4063, '7') + "}";
  const std::string gmap_4095 = "{\"cmd\":100,\"data\":" + std::string(4076, '7') + "}";
  // 4096 raw bytes are sent whole; 4097 bytes and the empty text are refused without a line.
  const std::string raw_4096(4096, 'r');
  // Key code 300 is sent as 44 and 256 as 0, which is what keeping the low 8 bits gives.
  const std::string key_44 = "{\"cmd\":45,\"kc\":44,\"down\":1}";
  const std::string key_0 = "{\"cmd\":45,\"kc\":0,\"down\":0}";

  // Values are reshaped before sending: the mouse mask keeps 8 bits, buttons keep 5, the wheel is
  // clamped to 127 either way, force release takes button 35 as 3, omits t when it is 0 and sends
  // button 32 as the restore form, devmode 7 and gamepad enable -1 both go out as 1.
  const Case cases[] = {
      // Mouse role, "TX serial" / "TX[port]".
      mouse("move", [](auto& d) { return dev_move(d, 5, -7, 1); }, "{\"cmd\":30,\"x\":5,\"y\":-7,\"c\":1}"),
      mouse("move at the 32-bit limits", [](auto& d) { return dev_move(d, INT32_MIN, INT32_MAX, 1000); },
            "{\"cmd\":30,\"x\":-2147483648,\"y\":2147483647,\"c\":1000}"),
      mouse("curved move", [](auto& d) { return dev_bezier_move(d, 100, -100, 62); },
            "{\"cmd\":31,\"x\":100,\"y\":-100,\"c\":62}"),
      mouse("upload on", [](auto& d) { return dev_set_upload(d, true); }, "{\"cmd\":34,\"status\":1}"),
      mouse("upload off", [](auto& d) { return dev_set_upload(d, false); }, "{\"cmd\":34,\"status\":0}"),
      mouse("wheel 300 clamped", [](auto& d) { return dev_wheel(d, 300); }, "{\"cmd\":42,\"w\":127}"),
      mouse("wheel -300 clamped", [](auto& d) { return dev_wheel(d, -300); }, "{\"cmd\":42,\"w\":-127}"),
      mouse("wheel -127 kept", [](auto& d) { return dev_wheel(d, -127); }, "{\"cmd\":42,\"w\":-127}"),
      mouse("wheel 0", [](auto& d) { return dev_wheel(d, 0); }, "{\"cmd\":42,\"w\":0}"),
      mouse("release button 40 -> 8", [](auto& d) { return dev_release_button(d, 40, true); },
            "{\"cmd\":58,\"b\":8,\"s\":1}"),
      mouse("release button s 0", [](auto& d) { return dev_release_button(d, 31, false); },
            "{\"cmd\":58,\"b\":31,\"s\":0}"),
      mouse("mouse mask to 8 bits", [](auto& d) { return dev_mouse_mask(d, 0x1A5); }, "{\"cmd\":60,\"m\":165}"),
      mouse("buttons to 5 bits", [](auto& d) { return dev_buttons(d, 0xE5); }, "{\"cmd\":61,\"b\":5}"),
      mouse("force release with time", [](auto& d) { return dev_force_release(d, 3, 250); },
            "{\"cmd\":67,\"b\":3,\"t\":250}"),
      mouse("force release, time 0", [](auto& d) { return dev_force_release(d, 3, 0); }, "{\"cmd\":67,\"b\":3}"),
      mouse("force release 35 -> 3, largest time", [](auto& d) { return dev_force_release(d, 35, UINT32_MAX); },
            "{\"cmd\":67,\"b\":3,\"t\":4294967295}"),
      mouse("force release b 32 restores", [](auto& d) { return dev_force_release(d, 32, 9); },
            "{\"cmd\":67,\"b\":0}"),
      mouse("force release b 0, time 0", [](auto& d) { return dev_force_release(d, 0, 0); }, "{\"cmd\":67,\"b\":0}"),
      mouse("force restore", [](auto& d) { return dev_force_restore(d); }, "{\"cmd\":67,\"b\":0}"),
      mouse("force release query", [](auto& d) { return dev_force_release_query(d); }, "{\"cmd\":67}"),
      // Labelled lines in both logs.
      labelled("interp set", [](auto& d) { return setting(d, "set_interp_config", {1, 2, -3, 40}); },
               "{\"cmd\":51,\"e\":1,\"p\":2,\"w\":-3,\"mx\":40}", "interp set"),
      labelled("devmode set, mode 7 sent as 1", [](auto& d) { return setting(d, "set_dev_mode", {7}); }, "{\"cmd\":63,\"m\":1}",
               "devmode set"),
      labelled("guard set", [](auto& d) { return setting(d, "set_guard_config", {0, 12, -4}); },
               "{\"cmd\":68,\"e\":0,\"wx\":12,\"wy\":-4}", "guard set"),
      labelled("gamepad set, data verbatim", [](auto& d) { return setting_text(d, "set_gamepad_config", "{\"a\":[1,\"x\\\"\"]}"); },
               "{\"cmd\":100,\"data\":{\"a\":[1,\"x\\\"\"]}}", "GMAP set"),
      labelled("gamepad enable, -1 sent as 1", [](auto& d) { return setting(d, "set_gamepad_enable", {-1}); }, "{\"cmd\":102,\"on\":1}",
               "GMAP enable"),
      // Window-only lines.
      window_only("interp get", [](auto& d) { return setting(d, "get_interp_config", {}); }, "{\"cmd\":52}", "TX interp get"),
      window_only("interp reset", [](auto& d) { return setting(d, "reset_interp_config", {}); }, "{\"cmd\":53}", "TX interp reset"),
      window_only("devmode get", [](auto& d) { return setting(d, "get_dev_mode", {}); }, "{\"cmd\":62}", "TX devmode get"),
      window_only("guard get", [](auto& d) { return setting(d, "get_guard_config", {}); }, "{\"cmd\":69}", "TX guard get"),
      window_only("guard reset", [](auto& d) { return setting(d, "reset_guard_config", {}); }, "{\"cmd\":70}", "TX guard reset"),
      window_only("gamepad get", [](auto& d) { return setting(d, "get_gamepad_config", {}); }, "{\"cmd\":101}", "TX GMAP get"),
      window_only("gamepad reset", [](auto& d) { return setting(d, "reset_gamepad_config", {}); }, "{\"cmd\":104}", "TX GMAP reset"),
      window_only("debug mode to 8 bits", [](auto& d) { return dev_debug_set_mode(d, 0x102); },
                  "{\"cmd\":716,\"mode\":2}", "TX debug setmode 2"),
      // No log line.
      silent("enter IAP, any role", [](auto& d) { return dev_enter_iap(d); }, kAny, "{\"cmd\":50}"),
      silent("debug enter", [](auto& d) { return dev_debug_enter(d); }, kMouse, "{\"cmd\":700}"),
      silent("debug exit", [](auto& d) { return dev_debug_exit(d); }, kMouse, "{\"cmd\":701}"),
      silent("debug status", [](auto& d) { return dev_debug_status(d); }, kMouse, "{\"cmd\":702}"),
      silent("device descriptor", [](auto& d) { return dev_get_dev_descr(d); }, kMouse, "{\"cmd\":710}"),
      silent("configuration descriptor", [](auto& d) { return dev_get_cfg_descr(d); }, kMouse, "{\"cmd\":711}"),
      silent("report descriptor", [](auto& d) { return dev_get_rep_descr(d, 65535, 200); }, kMouse,
             "{\"cmd\":712,\"offset\":65535,\"max\":200}"),
      silent("report to 8 bits", [](auto& d) { return dev_get_report(d, 0x1FF); }, kMouse, "{\"cmd\":713,\"idx\":255}"),
      silent("clear reports", [](auto& d) { return dev_clear_reports(d); }, kMouse, "{\"cmd\":714}"),
      silent("device information", [](auto& d) { return dev_get_device_info(d); }, kMouse, "{\"cmd\":715}"),
      silent("diagnostics", [](auto& d) { return dev_get_diag(d); }, kMouse, "{\"cmd\":717}"),
      silent("events", [](auto& d) { return dev_get_events(d, 0, 16); }, kMouse, "{\"cmd\":718,\"from\":0,\"n\":16}"),
      // Keyboard role; keystrokes redacted in the file.
      {"key 300 -> 44", [](auto& d) { return dev_key(d, 300, true); }, true, {framed(kKbd, key_44)},
       {"TX serial: " + key_44}, {key_file_line(kKbd, key_44)}},
      {"key 256 up -> 0", [](auto& d) { return dev_key(d, 256, false); }, true, {framed(kKbd, key_0)},
       {"TX serial: " + key_0}, {key_file_line(kKbd, key_0)}},
      {"release all keys", [](auto& d) { return dev_release_all_keys(d); }, true,
       {framed(kKbd, "{\"cmd\":46}")}, {"TX serial: {\"cmd\":46}"}, {"TX serial: {\"cmd\":46}"}},
      {"type tab, quote, 0x01", [](auto& d) { return dev_type_string(d, "a\t\"\x01"); }, true,
       {framed(kKbd, typed_escapes)}, {"TX serial: " + typed_escapes},
       {"TX serial: {\"cmd\":47,...} (redacted, 28 bytes)"}},
      {"type line ends, backslash, 0x1f; 0x7f and UTF-8 unchanged",
       [](auto& d) { return dev_type_string(d, "\n\r\\\x1f\x7f \xC3\xA9~"); }, true, {framed(kKbd, typed_others)},
       {"TX serial: " + typed_others}, {"TX serial: {\"cmd\":47,...} (redacted, 34 bytes)"}},
      {"type 128 bytes", [](auto& d) { return dev_type_string(d, std::string(128, 'x')); }, true,
       {framed(kKbd, typed_128)}, {"TX serial: " + typed_128}, {"TX serial: {\"cmd\":47,...} (redacted, 145 bytes)"}},
      {"type 129 bytes", [](auto& d) { return dev_type_string(d, std::string(129, 'x')); }, false, {}, {}, {}},
      {"type nothing", [](auto& d) { return dev_type_string(d, ""); }, false, {}, {}, {}},
      // Both roles.
      {"reboot mouse then keyboard", [](auto& d) { return dev_reboot(d); }, true,
       {framed(kMouse, "{\"cmd\":57}"), framed(kKbd, "{\"cmd\":57}")},
       {"TX serial: {\"cmd\":57}", "TX serial: {\"cmd\":57}"}, {"TX serial: {\"cmd\":57}", "TX serial: {\"cmd\":57}"}},
      {"reboot with a mouse only", [](auto& d) { return dev_reboot(d); }, true, {framed(kMouse, "{\"cmd\":57}")},
       {"TX serial: {\"cmd\":57}"}, {"TX serial: {\"cmd\":57}"}, Routing::kMouseOnly},
      {"reboot, one device for both roles", [](auto& d) { return dev_reboot(d); }, true,
       {framed(kMouse, "{\"cmd\":57}"), framed(kMouse, "{\"cmd\":57}")},
       {"TX serial: {\"cmd\":57}", "TX serial: {\"cmd\":57}"}, {"TX serial: {\"cmd\":57}", "TX serial: {\"cmd\":57}"},
       Routing::kOneDevice},
      // Limits of the command text.
      labelled("gamepad command of 4082 bytes", [](auto& d) { return setting_text(d, "set_gamepad_config", std::string(4063, '7')); },
               gmap_4082, "GMAP set"),
      {"gamepad command of 4095 bytes: too long to frame",
       [](auto& d) { return setting_text(d, "set_gamepad_config", std::string(4076, '7')); }, false, {},
       {TxLogCapture::as_window_line("TX GMAP set: " + gmap_4095)},
       {"TX GMAP set: " + gmap_4095, "SERIAL TX rejected: json too large (4095 bytes)"}},
      {"gamepad command of 4096 bytes", [](auto& d) { return setting_text(d, "set_gamepad_config", std::string(4077, '7')); }, false,
       {}, {}, {}},
      // Pass-through, any role.
      {"text framed unchanged", [](auto& d) { return dev_send_text(d, "{\"cmd\":30, \"x\":1}"); }, true,
       {framed(kAny, "{\"cmd\":30, \"x\":1}")}, {"TX ZARN: {\"cmd\":30, \"x\":1}"}, {"TX ZARN: {\"cmd\":30, \"x\":1}"}},
      {"empty text: logged, then refused by the frame", [](auto& d) { return dev_send_text(d, ""); }, false, {},
       {"TX ZARN: "}, {"TX ZARN: ", "SERIAL TX rejected: json too large (0 bytes)"}},
      {"raw bytes without a frame", [](auto& d) { return dev_send_raw(d, "#raw {cmd:1}\t"); }, true,
       {raw(kAny, "#raw {cmd:1}\t")}, {"TX RAW: #raw {cmd:1}\t"}, {"TX RAW: #raw {cmd:1}\t"}},
      {"raw 4096 bytes", [&](auto& d) { return dev_send_raw(d, raw_4096); }, true, {raw(kAny, raw_4096)},
       {TxLogCapture::as_window_line("TX RAW: " + raw_4096)}, {"TX RAW: " + raw_4096}},
      {"raw 4097 bytes", [](auto& d) { return dev_send_raw(d, std::string(4097, 'r')); }, false, {}, {}, {}},
      {"raw empty", [](auto& d) { return dev_send_raw(d, ""); }, false, {}, {}, {}},
      // Routing failures: no connection means no line and no byte.
      refused("move, no connection", [](auto& d) { return dev_move(d, 1, 1, 1); }, Routing::kNone),
      refused("key, no connection", [](auto& d) { return dev_key(d, 4, true); }, Routing::kNone),
      refused("key, mouse only", [](auto& d) { return dev_key(d, 4, true); }, Routing::kMouseOnly),
      refused("type, no keyboard", [](auto& d) { return dev_type_string(d, "a"); }, Routing::kMouseOnly),
      refused("release all, no keyboard", [](auto& d) { return dev_release_all_keys(d); }, Routing::kMouseOnly),
      refused("buttons, no connection", [](auto& d) { return dev_buttons(d, 1); }, Routing::kNone),
      refused("interp set, no connection", [](auto& d) { return setting(d, "set_interp_config", {1, 1, 1, 1}); }, Routing::kNone),
      refused("guard get, no connection", [](auto& d) { return setting(d, "get_guard_config", {}); }, Routing::kNone),
      refused("debug mode, no connection", [](auto& d) { return dev_debug_set_mode(d, 1); }, Routing::kNone),
      {"interp set with a value missing", [](auto& d) { return setting(d, "set_interp_config", {1, 1, 1}); },
       false, {}, {}, {}},
      {"guard get given a value", [](auto& d) { return setting(d, "get_guard_config", {1}); }, false, {}, {}, {}},
      refused("gamepad set, no connection", [](auto& d) { return setting_text(d, "set_gamepad_config", "1"); }, Routing::kNone),
      refused("reboot, no connection", [](auto& d) { return dev_reboot(d); }, Routing::kNone),
      refused("enter IAP, no connection", [](auto& d) { return dev_enter_iap(d); }, Routing::kNone),
      refused("text, no connection", [](auto& d) { return dev_send_text(d, "{}"); }, Routing::kNone),
      refused("raw, no connection", [](auto& d) { return dev_send_raw(d, "x"); }, Routing::kNone),
      // A connection whose port was closed: the line is written, the frame is not queued.
      {"move on a closed port", [](auto& d) { return dev_move(d, 1, 2, 1); }, false, {},
       {"TX serial: {\"cmd\":30,\"x\":1,\"y\":2,\"c\":1}"},
       {std::string("TX[") + kClosedPort + "] {\"cmd\":30,\"x\":1,\"y\":2,\"c\":1}"}, Routing::kClosed},
      refused("raw on a closed port", [](auto& d) { return dev_send_raw(d, "x"); }, Routing::kClosed),
  };

  // Each case gets a fresh DeviceCommands under its own routing, so button memory and held keys
  // start empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routing = c.routing;
    commands = fresh_commands();
    // The returned flag, the writes, the window lines and the file lines are each checked against
    // the case.
    EXPECT_EQ(c.run(*commands), c.ok);
    EXPECT_EQ(take_wire(), c.wire);
    const TxLogCapture::Lines lines = log.take();
    EXPECT_EQ(lines.window, c.window);
    EXPECT_EQ(lines.file, c.file);
  }
}

TEST_F(CommandsTest, ButtonStateIsSentOnlyWhenItChanges) {
  // The two states the steps move between, as framed on the mouse port.
  const Sent b1 = framed(kMouse, "{\"cmd\":61,\"b\":1}");
  const Sent b2 = framed(kMouse, "{\"cmd\":61,\"b\":2}");
  struct Step {
    const char* name;
    std::function<bool()> run;
    bool ok;
    std::vector<Sent> wire;
  };
  // All steps share one instance, so each step sees the button memory the previous one left.
  DeviceCommands& d = *commands;
  // Routing is changed inside the step bodies: the "unchanged" step leaves it at kNone, so the
  // failed send that follows has no connection, and the next step restores kByRole. 0x21 counts as
  // 1 because only the low 5 bits are kept.
  const Step steps[] = {
      {"first state after start is sent", [&] { return dev_buttons(d, 1); }, true, {b1}},
      {"the same state again: nothing sent", [&] { return dev_buttons(d, 1); }, true, {}},
      {"only the low 5 bits count", [&] { return dev_buttons(d, 0x21); }, true, {}},
      {"a change is sent", [&] { return dev_buttons(d, 2); }, true, {b2}},
      {"unchanged needs no connection", [&] { routing = Routing::kNone; return dev_buttons(d, 2); }, true, {}},
      {"a failed send is not remembered...", [&] { return dev_buttons(d, 1); }, false, {}},
      {"...so it is sent again", [&] { routing = Routing::kByRole; return dev_buttons(d, 1); }, true, {b1}},
      {"cleared: the same state is sent", [&] { dev_buttons_clear(d); return dev_buttons(d, 1); }, true, {b1}},
      {"and remembered again", [&] { return dev_buttons(d, 1); }, true, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.run(), s.ok);
    EXPECT_EQ(take_wire(), s.wire);
  }
  // Repeats write no log line either.
  EXPECT_EQ(log.take().window, (Lines{"TX serial: {\"cmd\":61,\"b\":1}", "TX serial: {\"cmd\":61,\"b\":2}",
                                       "TX serial: {\"cmd\":61,\"b\":1}", "TX serial: {\"cmd\":61,\"b\":1}"}));
  // Each owner has its own memory.
  const auto other = fresh_commands();
  // A second instance has not seen state 1, so it sends it even though the first instance
  // remembers it.
  EXPECT_TRUE(dev_buttons(*other, 1));
  EXPECT_EQ(take_wire(), std::vector<Sent>{b1});
}

TEST_F(CommandsTest, KeyReportsBecomeKeyEventsAgainstTheHeldSet) {
  // Expected key event on the keyboard port: the code, then 1 for down or 0 for up.
  const auto key = [](int kc, int down) {
    return framed(kKbd, "{\"cmd\":45,\"kc\":" + std::to_string(kc) + ",\"down\":" + std::to_string(down) + "}");
  };
  struct Report {
    const char* name;
    uint8_t modifiers;
    std::vector<uint8_t> keys;  // up to 10, the rest 0
    Routing routing;
    bool ok;
    std::vector<Sent> wire;
    std::vector<int> held_after;
    // Each attempted key event writes one window line whether or not it reaches the port, so the
    // window count checks attempts.
    size_t tried;  // key events attempted (each writes its window line)
  };
  // Reports run in order against one held set. Modifier bit n stands for code 224 + n, so 0x22
  // gives 225 and 229, and zero key slots are skipped. Held codes absent from the report are
  // released in held order, then new codes pressed; the held set becomes the report's codes,
  // modifiers first, then keys in report order, as {229, 9, 5} after 0x20 with keys 9, 5. With the
  // mouse only, no event is tried; on a closed port all four are tried and fail.
  const Report reports[] = {
      {"nothing held, nothing pressed", 0, {}, Routing::kByRole, true, {}, {}, 0},
      {"left control and key 4", 0x01, {4}, Routing::kByRole, true, {key(224, 1), key(4, 1)}, {224, 4}, 2},
      {"key 4 only: control released", 0x00, {4}, Routing::kByRole, true, {key(224, 0)}, {4}, 1},
      {"modifiers in bit order, then keys in report order", 0x22, {0, 7, 0, 5}, Routing::kByRole, true,
       {key(4, 0), key(225, 1), key(229, 1), key(7, 1), key(5, 1)}, {225, 229, 7, 5}, 5},
      {"releases in held order, presses in report order", 0x20, {9, 5}, Routing::kByRole, true,
       {key(225, 0), key(7, 0), key(9, 1)}, {229, 9, 5}, 3},
      {"no keyboard: false, the set still follows the report", 0x00, {6, 7}, Routing::kMouseOnly, false, {},
       {6, 7}, 0},
      {"the same report later sends nothing", 0x00, {6, 7}, Routing::kByRole, true, {}, {6, 7}, 0},
      {"failed sends do not stop the others", 0x00, {8, 9}, Routing::kClosed, false, {}, {8, 9}, 4},
      {"all eight modifiers and ten keys", 0xFF, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, Routing::kByRole, true,
       {key(8, 0), key(9, 0), key(224, 1), key(225, 1), key(226, 1), key(227, 1), key(228, 1), key(229, 1),
        key(230, 1), key(231, 1), key(10, 1), key(11, 1), key(12, 1), key(13, 1), key(14, 1), key(15, 1),
        key(16, 1), key(17, 1), key(18, 1), key(19, 1)},
       {224, 225, 226, 227, 228, 229, 230, 231, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 20},
      {"everything released", 0x00, {}, Routing::kByRole, true,
       {key(224, 0), key(225, 0), key(226, 0), key(227, 0), key(228, 0), key(229, 0), key(230, 0), key(231, 0),
        key(10, 0), key(11, 0), key(12, 0), key(13, 0), key(14, 0), key(15, 0), key(16, 0), key(17, 0),
        key(18, 0), key(19, 0)},
       {}, 18},
      // Built as written: a code repeated within one report is pressed once per occurrence.
      {"a repeated code is pressed for each occurrence", 0x00, {4, 4}, Routing::kByRole, true,
       {key(4, 1), key(4, 1)}, {4, 4}, 2},
  };
  // Routing changes per report but the instance stays, so the held set carries from one report to
  // the next.
  for (const Report& r : reports) {
    SCOPED_TRACE(r.name);
    routing = r.routing;
    // The report always has ten key slots; the unlisted ones stay 0 and are skipped.
    uint8_t keys[10] = {};
    std::copy(r.keys.begin(), r.keys.end(), keys);
    EXPECT_EQ(key_report_to_events(*commands, r.modifiers, keys), r.ok);
    EXPECT_EQ(take_wire(), r.wire);
    EXPECT_EQ(held(), r.held_after);
    EXPECT_EQ(log.take().window.size(), r.tried);
  }
  // A fresh owner starts with nothing held.
  commands = fresh_commands();
  EXPECT_TRUE(held().empty());
}

}  // namespace
}  // namespace zarn
