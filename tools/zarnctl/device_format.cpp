#include "zarnctl/device_format.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <span>

#include "zarnctl/flash_view.h"

namespace zarn::ctl {

namespace {

// The rates the devices run at (the driver refuses every other rate).
constexpr std::array<uint32_t, 9> kRates = {115200,  230400,  460800,  921600, 1000000,
                                           1500000, 2000000, 3000000, 4000000};

bool parse_uint(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  out += printable(text);
  out += '\'';
  return out;
}

// A command line read front to back; the first fault is kept and later reads do nothing.
class Args {
 public:
  Args(std::string_view command, const std::vector<std::string>& args)
      : command_(command), args_(args) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(const std::string& text) {
    if (error_.empty()) error_ = command_ + ": " + text;
  }

  // Takes out `--name VALUE`; false when absent (or after a fault).
  bool option(std::string_view name, std::string* value) {
    for (size_t k = 0; k < args_.size(); ++k) {
      if (args_[k] != name) continue;
      if (k + 1 >= args_.size()) {
        fail(std::string(name) + " needs a value");
        return false;
      }
      *value = args_[k + 1];
      args_.erase(args_.begin() + static_cast<long>(k), args_.begin() + static_cast<long>(k) + 2);
      return true;
    }
    return false;
  }

  // The positional arguments once every option was taken; an unknown option is a fault.
  const std::vector<std::string>& rest() {
    for (const std::string& a : args_) {
      if (a.size() > 1 && a[0] == '-' && a[1] == '-') fail("unknown option " + quoted(a));
    }
    return args_;
  }

  // Exactly `min`..`max` positional arguments.
  bool count(size_t min, size_t max, std::string_view usage) {
    const size_t n = rest().size();
    if (failed()) return false;
    if (n < min || n > max) fail("usage: zarnctl " + command_ + (usage.empty() ? "" : " ") +
                                 std::string(usage));
    return !failed();
  }

  int slot(std::string_view text) {
    uint64_t v = 0;
    if (!parse_uint(text, 1, &v)) fail("the slot is 0 or 1, not " + quoted(text));
    return static_cast<int>(v);
  }

  // A rate of the table; `allow_zero`: 0 asks the driver to detect the rate.
  uint32_t rate(std::string_view text, bool allow_zero) {
    uint64_t v = 0;
    const bool number = parse_uint(text, UINT32_MAX, &v);
    if (number && v == 0 && allow_zero) return 0;
    if (number && std::find(kRates.begin(), kRates.end(), v) != kRates.end()) {
      return static_cast<uint32_t>(v);
    }
    std::string list;
    for (uint32_t r : kRates) {
      if (!list.empty()) list += ' ';
      list += std::to_string(r);
    }
    fail("unsupported rate " + quoted(text) + " (rates: " + list + (allow_zero ? "; 0 detects" : "") +
         ")");
    return 0;
  }

  std::string port(std::string_view text) {
    if (text.empty() || has_control(text)) fail("bad port name " + quoted(text));
    return std::string(text);
  }

  int on_off(std::string_view text) {
    if (text == "on") return 1;
    if (text == "off") return 0;
    fail("expected on or off, not " + quoted(text));
    return 0;
  }

  int64_t number(std::string_view what, std::string_view text) {
    uint64_t v = 0;
    if (!parse_uint(text, INT32_MAX, &v)) fail(std::string(what) + " needs a number, not " + quoted(text));
    return static_cast<int64_t>(v);
  }

 private:
  std::string command_;
  std::vector<std::string> args_;
  std::string error_;
};

std::string typed(std::string_view type) { return "{\"type\":\"" + std::string(type) + "\"}"; }

std::string with(std::string_view type, std::string_view body) {
  return "{\"type\":\"" + std::string(type) + "\"," + std::string(body) + "}";
}

std::string num(int64_t v) { return std::to_string(v); }

DeviceRequest done(Args& a, std::string request, bool get = false, uint32_t rate = 0,
                   std::string port = "", int slot = -1) {
  DeviceRequest r;
  if (a.failed()) {
    r.error = a.error();
  } else {
    r.request = std::move(request);
    r.get = get;
    r.rate = rate;
    r.port = std::move(port);
    r.slot = slot;
  }
  return r;
}

// --- device settings (device/settings.h) -----------------------------------------------

bool takes_verbs(const DeviceSetting& s) { return !s.requests.front().verb.empty(); }

std::string value_word(const SettingField& f) {
  switch (f.kind) {
    case SettingKind::kFlag: return "on|off";
    case SettingKind::kNumber: return "N";
    case SettingKind::kJson: return "DATA";
  }
  return "";
}

// What follows the command for one request: "set [--enable on|off] [--profile N]", "set DATA".
std::string request_usage(const SettingRequest& r) {
  std::string out(r.verb);
  for (const SettingField& f : r.fields) {
    if (!out.empty()) out += ' ';
    if (f.option.empty()) {
      out += value_word(f);
    } else {
      out += '[';
      out += f.option;
      out += ' ';
      out += value_word(f);
      out += ']';
    }
  }
  return out;
}

// The request with fields of a setting without verbs.
const SettingRequest* verbless_change(const DeviceSetting& s) {
  for (const SettingRequest& r : s.requests) {
    if (!r.fields.empty()) return &r;
  }
  return nullptr;
}

// The short form of every way to call it: "[get|set OPTIONS|reset]", "[on|off]".
std::string setting_usage(const DeviceSetting& s) {
  if (!takes_verbs(s)) {
    const SettingRequest* change = verbless_change(s);
    return "[" + (change ? request_usage(*change) : std::string()) + "]";
  }
  std::string out;
  for (const SettingRequest& r : s.requests) {
    std::string form(r.verb);
    const bool options = std::any_of(r.fields.begin(), r.fields.end(),
                                     [](const SettingField& f) { return !f.option.empty(); });
    if (options) {
      form += " OPTIONS";
    } else {
      for (const SettingField& f : r.fields) {
        form += ' ';
        form += value_word(f);
      }
    }
    out += (out.empty() ? "" : "|") + form;
  }
  return "[" + out + "]";
}

DeviceRequest parse_setting(Args& a, const DeviceSetting& s, const std::vector<std::string>& args) {
  const SettingRequest* r = nullptr;
  size_t first = 0;  // the first positional value
  if (!takes_verbs(s)) {
    const SettingRequest* change = verbless_change(s);
    const size_t values = change ? change->fields.size() : 0;
    if (!a.count(0, values, setting_usage(s))) return done(a, "");
    for (const SettingRequest& q : s.requests) {
      if (q.fields.empty() == a.rest().empty()) r = &q;
    }
  } else {
    const std::string verb = args.empty() ? std::string(s.requests.front().verb) : args[0];
    std::string verbs;
    for (size_t k = 0; k < s.requests.size(); ++k) {
      const SettingRequest& q = s.requests[k];
      if (q.verb == verb) r = &q;
      verbs += std::string(k == 0 ? "" : k + 1 == s.requests.size() ? " or " : ", ") + std::string(q.verb);
    }
    if (r == nullptr) {
      a.fail("expected " + verbs + ", not " + quoted(verb));
      return done(a, "");
    }
    first = 1;
  }
  // The read (the first request) answers with the device's reply.
  const bool read = r == &s.requests.front();
  if (r->fields.empty()) {
    a.count(0, 1, setting_usage(s));
    return done(a, typed(r->request), read);
  }
  std::vector<std::string> texts(r->fields.size());
  size_t positionals = 0;
  for (size_t k = 0; k < r->fields.size(); ++k) {
    const SettingField& f = r->fields[k];
    if (f.option.empty()) {
      ++positionals;
      continue;
    }
    texts[k] = f.kind == SettingKind::kFlag ? "off" : "0";  // absent: off or 0
    a.option(f.option, &texts[k]);
  }
  if (takes_verbs(s) && !a.count(first + positionals, first + positionals, request_usage(*r))) {
    return done(a, "");
  }
  std::string body;
  size_t next = first;
  for (size_t k = 0; k < r->fields.size(); ++k) {
    const SettingField& f = r->fields[k];
    const std::string& text = f.option.empty() ? a.rest()[next++] : texts[k];
    std::string value;
    switch (f.kind) {
      case SettingKind::kFlag:
        value = num(a.on_off(text));
        break;
      case SettingKind::kNumber:
        value = num(a.number(f.option.empty() ? f.member : f.option, text));
        break;
      case SettingKind::kJson:
        // The text goes into the device command as it stands: it must be one JSON value.
        if (!JsonValue::parse(text) || has_control(text)) {
          a.fail(value_word(f) + " must be one JSON value on one line");
        }
        value = request_string(text);
        break;
    }
    body += (body.empty() ? "\"" : ",\"") + std::string(f.member) + "\":" + value;
  }
  return done(a, with(r->request, body), read);
}

}  // namespace

std::span<const uint32_t> supported_rates() { return kRates; }

std::vector<std::string> setting_completions(const DeviceSetting& s, const std::vector<std::string>& words) {
  const auto option_of = [&s](std::string_view word) -> const SettingField* {
    for (const SettingRequest& r : s.requests) {
      for (const SettingField& f : r.fields) {
        if (!f.option.empty() && f.option == word) return &f;
      }
    }
    return nullptr;
  };
  const auto values = [](const SettingField& f) {
    return f.kind == SettingKind::kFlag ? std::vector<std::string>{"on", "off"} : std::vector<std::string>{};
  };
  if (words.empty()) return {};
  const std::string& cur = words.back();
  if (words.size() >= 2) {
    if (const SettingField* f = option_of(words[words.size() - 2])) return values(*f);
  }
  // The positional arguments before the cursor, without options and their values.
  std::vector<std::string> args;
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "--pipe" || w == "--quiet" || option_of(w) != nullptr) {
      ++k;
    } else if (w.empty() || w[0] != '-') {
      args.push_back(w);
    }
  }
  // The request the arguments so far pick, and where its values start.
  const SettingRequest* r = nullptr;
  size_t first = 0;
  if (!takes_verbs(s)) {
    r = verbless_change(s);
  } else if (!args.empty()) {
    for (const SettingRequest& q : s.requests) {
      if (q.verb == args[0]) r = &q;
    }
    first = 1;
  }
  std::vector<std::string> out;
  if (!cur.empty() && cur[0] == '-') {
    out = {"--help", "--json"};
    if (r != nullptr) {
      for (const SettingField& f : r->fields) {
        if (!f.option.empty()) out.emplace_back(f.option);
      }
    }
    return out;
  }
  if (takes_verbs(s) && args.empty()) {
    for (const SettingRequest& q : s.requests) out.emplace_back(q.verb);
    return out;
  }
  if (r == nullptr) return {};
  size_t position = first;
  for (const SettingField& f : r->fields) {
    if (!f.option.empty()) continue;
    if (position++ == args.size()) return values(f);
  }
  return {};
}

std::string setting_help(const DeviceSetting& s) {
  const std::string command(s.cli);
  std::string out;
  if (!takes_verbs(s)) {
    out = "usage: zarnctl " + command + " " + setting_usage(s) + "\n";
  } else {
    for (const SettingRequest& r : s.requests) {
      // The default needs no verb.
      const std::string form = out.empty() ? "[" + request_usage(r) + "]" : request_usage(r);
      out += (out.empty() ? "usage: zarnctl " : "       zarnctl ") + command + " " + form + "\n";
    }
  }
  return out + "\n" + std::string(s.about) +
         "The driver answers whether it queued the command (\"driver: ok\", or its refusal, exit\n"
         "1); the device's own reply, when one arrives within a second, follows as \"device: {...}\".\n";
}

std::string request_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

DeviceRequest parse_device_command(std::string_view command, const std::vector<std::string>& args) {
  Args a(command, args);
  if (command == "status" || command == "ports" || command == "disconnect" ||
      command == "devices" || command == "release-all") {
    a.count(0, 0, "");
    if (command == "status") return done(a, "");
    if (command == "ports") return done(a, typed("enum_ports"));
    if (command == "disconnect") return done(a, typed("serial_disconnect"));
    if (command == "devices") return done(a, typed("device_list"));
    return done(a, typed("kbd_release_all"));
  }
  if (command == "connect") {
    std::string baud = "0";
    a.option("--baud", &baud);
    if (!a.count(1, 1, "PORT [--baud RATE]")) return done(a, "");
    const std::string port = a.port(a.rest()[0]);
    const uint32_t rate = a.rate(baud, true);
    return done(a,
                with("serial_connect", "\"port\":" + request_string(port) + ",\"baud\":" + num(rate)),
                false, rate, port);
  }
  if (command == "baud") {
    if (!a.count(1, 1, "RATE")) return done(a, "");
    const uint32_t rate = a.rate(a.rest()[0], false);
    return done(a, with("switch_baudrate", "\"baud\":" + num(rate)), false, rate);
  }
  if (command == "attach") {
    std::string baud = "0", role;
    a.option("--baud", &baud);
    const bool has_role = a.option("--role", &role);
    if (!a.count(2, 2, "SLOT PORT [--baud RATE] [--role mouse|kbd]")) return done(a, "");
    const int slot = a.slot(a.rest()[0]);
    const std::string port = a.port(a.rest()[1]);
    const uint32_t rate = a.rate(baud, true);
    if (has_role && role != "mouse" && role != "kbd") a.fail("the role is mouse or kbd, not " + quoted(role));
    std::string body = "\"dev\":" + num(slot) + ",\"port\":" + request_string(port) +
                       ",\"baud\":" + num(rate);
    if (has_role) body += ",\"role\":" + request_string(role);
    return done(a, with("device_attach", body), false, rate, port, slot);
  }
  if (command == "detach") {
    if (!a.count(1, 1, "SLOT")) return done(a, "");
    const int slot = a.slot(a.rest()[0]);
    return done(a, with("device_detach", "\"dev\":" + num(slot)), false, 0, "", slot);
  }
  if (command == "role") {
    if (!a.count(2, 2, "SLOT mouse|kbd|auto")) return done(a, "");
    const int slot = a.slot(a.rest()[0]);
    const std::string& role = a.rest()[1];
    if (role != "mouse" && role != "kbd" && role != "auto") {
      a.fail("the role is mouse, kbd or auto, not " + quoted(role));
    }
    // Any role but mouse and kbd gives the slot back to automatic detection.
    return done(a, with("device_set_role", "\"dev\":" + num(slot) + ",\"role\":" +
                                               request_string(role == "auto" ? "" : role)),
                false, 0, "", slot);
  }
  if (command == "device-baud") {
    if (!a.count(2, 2, "SLOT RATE")) return done(a, "");
    const int slot = a.slot(a.rest()[0]);
    const uint32_t rate = a.rate(a.rest()[1], false);
    return done(a, with("device_set_baud", "\"dev\":" + num(slot) + ",\"baud\":" + num(rate)), false,
                rate, "", slot);
  }
  if (command == "reconnect") {
    if (!a.count(0, 1, "[on|off]")) return done(a, "");
    if (a.rest().empty()) return done(a, typed("get_state"));
    const int on = a.on_off(a.rest()[0]);
    DeviceRequest r = done(a, with("set_reconnect", on ? "\"enabled\":true" : "\"enabled\":false"));
    if (r.error.empty()) r.reconnect = on;
    return r;
  }
  if (const DeviceSetting* setting = find_setting_command(command)) {
    return parse_setting(a, *setting, args);
  }
  if (command == "key") {
    if (!a.count(2, 2, "KEYCODE up|down")) return done(a, "");
    uint64_t kc = 0;
    if (!parse_uint(a.rest()[0], 255, &kc)) a.fail("the key code is 0 to 255, not " + quoted(a.rest()[0]));
    const std::string& dir = a.rest()[1];
    if (dir != "up" && dir != "down") a.fail("expected up or down, not " + quoted(dir));
    return done(a, with("kbd_key", "\"kc\":" + num(static_cast<int64_t>(kc)) + ",\"down\":" +
                                       (dir == "down" ? "1" : "0")));
  }
  if (command == "type") {
    if (!a.count(1, 1, "TEXT")) return done(a, "");
    const std::string& text = a.rest()[0];
    // The driver reads no escapes but \" and \\: a line feed or tab cannot be typed.
    if (text.empty() || has_control(text)) a.fail("TEXT must be non-empty, without control characters");
    return done(a, with("kbd_type_string", "\"s\":" + request_string(text)));
  }
  a.fail("not a device command");
  return done(a, "");
}

// --- texts ------------------------------------------------------------------------------

namespace {

// Columns padded to their widest cell (display columns, so CJK texts line up too); the
// last column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows, std::string_view indent) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (width.size() <= c) width.push_back(0);
      width[c] = std::max(width[c], display_width(row[c]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line(indent);
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - display_width(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string rate_of(const JsonValue& v, std::string_view port_key, std::string_view baud_key) {
  return printable(v.str(port_key)) + " @ " + std::to_string(v.integer(baud_key));
}

std::vector<std::string> slot_cells(const JsonValue& s) {
  const bool connected = s.flag("connected");
  const std::string port = s.str("port");
  std::string role = s.str("role", "none");
  if (role == "none") {
    role = connected ? "?" : "-";
  } else if (s.flag("auto")) {
    role += " (auto)";
  }
  std::string id = "-";
  const int64_t vid = s.integer("vid"), pid = s.integer("pid");
  if (vid < 0 || pid < 0) {
    id = "?";
  } else if (vid != 0 || pid != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%04" PRIx64 ":%04" PRIx64, vid & 0xFFFF, pid & 0xFFFF);
    id = text;
  }
  const std::string state = connected ? "connected" : port.empty() ? "empty" : "not connected";
  return {std::to_string(s.integer("dev")), role, port.empty() ? "-" : printable(port),
          port.empty() ? "-" : std::to_string(s.integer("baud")), state,
          port.empty() && !connected ? "" : id, printable(s.str("product"))};
}

std::vector<std::vector<std::string>> slot_rows(const JsonValue& device_list) {
  std::vector<std::vector<std::string>> rows = {
      {"slot", "role", "port", "baud", "state", "usb id", "product"}};
  if (const JsonValue* list = device_list.get("devices"); list && list->is_array()) {
    for (const JsonValue& s : list->items()) rows.push_back(slot_cells(s));
  }
  return rows;
}

std::string axis_text(const JsonValue* axis) {
  if (axis == nullptr || !axis->is_object() || axis->get("count") == nullptr) return "-";
  return "count " + std::to_string(axis->integer("count")) + ", median " +
         std::to_string(axis->integer("median")) + ", suggest " +
         std::to_string(axis->integer("suggest")) +
         (axis->flag("reliable") ? "" : " (not reliable)");
}

// "on" or "off" for the state's "reconnect"; nullptr when it has none (or not a boolean).
const char* reconnect_word(const JsonValue& state) {
  const JsonValue* v = state.get("reconnect");
  if (v == nullptr || v->kind() != JsonValue::Kind::kBool) return nullptr;
  return v->boolean() ? "on" : "off";
}

}  // namespace

std::string format_ports(const JsonValue& ports_list) {
  std::string out;
  if (const JsonValue* ports = ports_list.get("ports"); ports && ports->is_array()) {
    for (const JsonValue& p : ports->items()) out += printable(p.string()) + "\n";
  }
  return out.empty() ? "no serial ports\n" : out;
}

std::string format_devices(const JsonValue& device_list) { return table(slot_rows(device_list), ""); }

std::string format_slot(const JsonValue& slot) {
  const std::vector<std::string> c = slot_cells(slot);
  std::string out = "slot " + c[0] + ": " + c[4];
  if (c[2] != "-") out += ", " + c[2] + " @ " + c[3];
  if (c[1] != "-") out += ", role " + c[1];
  if (!c[5].empty() && c[5] != "-") out += ", usb " + c[5];
  if (!c[6].empty()) out += ", " + c[6];
  return out + "\n";
}

std::string format_guard(const JsonValue& g) {
  const std::string phase = g.str("phase", "?");
  if (phase == "idle") return "idle\n";
  std::string out = printable(phase);
  const std::string reason = g.str("reason");
  if (!reason.empty() && reason != phase) out += " (" + printable(reason) + ")";
  out += ": session " + std::to_string(g.integer("session")) + ", axis " +
         printable(g.str("axis")) + ", " + std::to_string(g.integer("elapsed")) + "/" +
         std::to_string(g.integer("duration")) + " ms, " + std::to_string(g.integer("frames")) +
         " frames, timebase " + printable(g.str("timebase")) + "\n";
  out += "  x: " + axis_text(g.get("x")) + "\n";
  out += "  y: " + axis_text(g.get("y")) + "\n";
  return out;
}

std::string format_status(const JsonValue* state, const JsonValue* device_list,
                          const JsonValue* human_guard) {
  constexpr std::string_view kUnknown = "(no answer)";
  std::vector<std::vector<std::string>> rows;
  if (state == nullptr) {
    rows.push_back({"connection:", std::string(kUnknown)});
    rows.push_back({"net:", std::string(kUnknown)});
  } else {
    rows.push_back({"connection:", state->flag("serialConnected")
                                       ? rate_of(*state, "serialPort", "serialBaud")
                                       : "not connected"});
    // A driver without following has no such member, and gets no row.
    if (const char* follow = reconnect_word(*state)) rows.push_back({"reconnect:", follow});
    rows.push_back({"net:", state->flag("netRunning")
                                ? "running on port " + std::to_string(state->integer("netPort")) +
                                      ", address " + printable(state->str("netIp"))
                                : "stopped"});
  }
  std::string monitor = std::string(kUnknown);
  if (state != nullptr) {
    const JsonValue* mouse = state->get("mouse");
    const JsonValue* kbd = state->get("kbd");
    monitor = "mouse ";
    if (mouse && mouse->flag("valid")) {
      char text[96];
      std::snprintf(text, sizeof text, "buttons 0x%02" PRIx64 " x %" PRId64 " y %" PRId64,
                    mouse->integer("buttons") & 0xFFFFFFFF, mouse->integer("x"),
                    mouse->integer("y"));
      monitor += text;
    } else {
      monitor += "no report";
    }
    monitor += "; keyboard ";
    if (kbd && kbd->flag("valid")) {
      char text[16];
      std::snprintf(text, sizeof text, "mod 0x%02" PRIx64, kbd->integer("mod") & 0xFF);
      monitor += text;
      monitor += " keys";
      // Code 0 is an unused place of the report, not a key.
      std::string held;
      if (const JsonValue* keys = kbd->get("keys"); keys && keys->is_array()) {
        for (const JsonValue& k : keys->items()) {
          const int64_t code = static_cast<int64_t>(k.number());
          if (code != 0) held += " " + std::to_string(code);
        }
      }
      monitor += held.empty() ? " none" : held;
    } else {
      monitor += "no report";
    }
  }
  rows.push_back({"monitor:", monitor});
  std::string guard = human_guard ? format_guard(*human_guard) : std::string(kUnknown) + "\n";
  guard.pop_back();
  // The guard's axis lines follow the table, last row, indented like it.
  const size_t nl = guard.find('\n');
  rows.push_back({"guard:", guard.substr(0, nl)});
  std::string out = table(rows, "");
  if (nl != std::string::npos) out += guard.substr(nl + 1) + "\n";
  out += "slots:\n";
  if (device_list == nullptr) {
    out += "  " + std::string(kUnknown) + "\n";
  } else {
    out += table(slot_rows(*device_list), "  ");
  }
  return out;
}

std::string format_reconnect(const JsonValue& state) {
  const char* word = reconnect_word(state);
  if (word == nullptr) return "";
  std::string out = "reconnect ";
  out += word;
  out += '\n';
  return out;
}

bool is_command_reply(const JsonValue& r) {
  return r.str("type") == "debug_response" &&
         (r.integer("code", 200) != 200 || r.get("cmd") != nullptr);
}

std::string format_device_reply(std::string_view line) {
  // The body after "type" is the device's own object, byte for byte.
  constexpr std::string_view kHead = "{\"type\":\"debug_response\",";
  if (line.substr(0, kHead.size()) == kHead) {
    return "device: {" + printable(line.substr(kHead.size())) + "\n";
  }
  return "device: " + printable(line) + "\n";
}

}  // namespace zarn::ctl
