#include "device/commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "device/frame.h"

namespace zarn {
namespace {

// Room for every fixed template with its widest numbers.
constexpr size_t kTemplateMax = 96;

enum class TxLog : uint8_t {
  kNone,
  kSerial,        // window "TX serial: %s", file "TX[port] %s"
  kSerialNoPort,  // "TX serial: %s" to both
  kKeyEvent,      // as kSerial, file line redacted
  kTypedText,     // as kSerialNoPort, file line redacted
  kLabelled,      // "TX <label>: %s" to both
  kWindowOnly,    // window "TX <label>", nothing in the file
};

// The name stays alive until the end of the full expression that logs it.
std::shared_ptr<const std::string> port_of(const SerialConnection& c) { return c.port_name_ptr(); }

// The command number of a text that starts {"cmd":N, for the redacted file lines.
int command_number(const char* text) {
  constexpr size_t kPrefix = 7;  // {"cmd":
  int n = 0;
  for (const char* p = text + kPrefix; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
  return n;
}

// Window line first, then the file line. log_window costs one flag test while the debug
// window is hidden.
void write_tx_log(const SerialConnection& c, const char* text, TxLog kind, const char* label) {
  switch (kind) {
    case TxLog::kNone:
      return;
    case TxLog::kSerial:
      log_window(c.log(), "TX serial: %s", text);
      log_file(c.log(), "TX[%s] %s", port_of(c)->c_str(), text);
      return;
    case TxLog::kSerialNoPort:
      log_window(c.log(), "TX serial: %s", text);
      log_file(c.log(), "TX serial: %s", text);
      return;
    case TxLog::kKeyEvent:
      log_window(c.log(), "TX serial: %s", text);
      log_file(c.log(), "TX[%s] {\"cmd\":%d,...} (redacted, %zu bytes)", port_of(c)->c_str(), command_number(text),
               std::strlen(text));
      return;
    case TxLog::kTypedText:
      log_window(c.log(), "TX serial: %s", text);
      log_file(c.log(), "TX serial: {\"cmd\":%d,...} (redacted, %zu bytes)", command_number(text),
               std::strlen(text));
      return;
    case TxLog::kLabelled:
      log_window(c.log(), "TX %s: %s", label, text);
      log_file(c.log(), "TX %s: %s", label, text);
      return;
    case TxLog::kWindowOnly:
      log_window(c.log(), "TX %s", label);
      return;
  }
}

// The common steps: route, log, queue. Formatting before routing changes nothing visible.
bool send_command(DeviceCommands& d, int role, const char* text, TxLog kind,
                  const char* label = nullptr) {
  const std::shared_ptr<SerialConnection> conn = d.connection_for(role);
  if (!conn) return false;
  write_tx_log(*conn, text, kind, label);
  return serial_send_json(*conn, text);
}

bool send_mouse(DeviceCommands& d, const char* text, TxLog kind = TxLog::kSerial,
                const char* label = nullptr) {
  return send_command(d, ROLE_MOUSE, text, kind, label);
}

unsigned u(uint32_t v) { return static_cast<unsigned>(v); }
int flag(bool v) { return v ? 1 : 0; }

}  // namespace

// --- Mouse role --------------------------------------------------------------------------

bool dev_move(DeviceCommands& d, int32_t x, int32_t y, int32_t c) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":30,\"x\":%d,\"y\":%d,\"c\":%d}", x, y, c);
  return send_mouse(d, text);
}

bool dev_bezier_move(DeviceCommands& d, int32_t x, int32_t y, int32_t c) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":31,\"x\":%d,\"y\":%d,\"c\":%d}", x, y, c);
  return send_mouse(d, text);
}

bool dev_set_upload(DeviceCommands& d, bool on) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":34,\"status\":%d}", flag(on));
  return send_mouse(d, text);
}

bool dev_wheel(DeviceCommands& d, int32_t w) {
  const int32_t clamped = w < -127 ? -127 : (w > 127 ? 127 : w);
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":42,\"w\":%d}", clamped);
  return send_mouse(d, text);
}

bool dev_release_button(DeviceCommands& d, uint32_t button, bool s) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":58,\"b\":%u,\"s\":%u}", u(button & 0x1F),
                u(s ? 1 : 0));
  return send_mouse(d, text);
}

bool dev_mouse_mask(DeviceCommands& d, uint32_t mask) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":60,\"m\":%u}", u(mask & 0xFF));
  return send_mouse(d, text);
}

bool dev_buttons(DeviceCommands& d, uint32_t bits) {
  const int b = static_cast<int>(bits & 0x1F);
  // Repeated states cost no device traffic; the check comes before routing.
  if (d.last_buttons_.load(std::memory_order_acquire) == b) return true;
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":61,\"b\":%u}", static_cast<unsigned>(b));
  if (!send_mouse(d, text)) return false;  // a failed send is tried again next time
  d.last_buttons_.store(b, std::memory_order_release);
  return true;
}

void dev_buttons_clear(DeviceCommands& d) {
  d.last_buttons_.store(DeviceCommands::kNoButtons, std::memory_order_release);
}

bool dev_force_release(DeviceCommands& d, uint32_t button, uint32_t t) {
  const unsigned b = u(button & 0x1F);
  char text[kTemplateMax];
  if (b == 0) return dev_force_restore(d);
  if (t != 0) {
    std::snprintf(text, sizeof text, "{\"cmd\":67,\"b\":%u,\"t\":%lu}", b,
                  static_cast<unsigned long>(t));
  } else {
    std::snprintf(text, sizeof text, "{\"cmd\":67,\"b\":%u}", b);
  }
  return send_mouse(d, text);
}

bool dev_force_release_query(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":67}"); }

bool dev_force_restore(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":67,\"b\":0}"); }

bool dev_setting(DeviceCommands& d, const SettingRequest& request,
                 std::span<const SettingValue> values) {
  if (values.size() != request.fields.size()) return false;
  char text[DeviceCommands::kCommandMax + 1];
  size_t n = 0;
  bool fits = true;
  const auto put = [&](std::string_view piece) {
    if (!fits || piece.size() > DeviceCommands::kCommandMax - n) {
      fits = false;
      return;
    }
    std::memcpy(text + n, piece.data(), piece.size());
    n += piece.size();
  };
  const auto put_number = [&](int v) {
    char digits[16];
    const int k = std::snprintf(digits, sizeof digits, "%d", v);
    put(std::string_view(digits, static_cast<size_t>(k)));
  };
  put("{\"cmd\":");
  put_number(request.command);
  for (size_t i = 0; i < values.size(); ++i) {
    const SettingField& f = request.fields[i];
    put(",\"");
    put(f.key);
    put("\":");
    switch (f.kind) {
      case SettingKind::kFlag: put_number(flag(values[i].number != 0)); break;
      case SettingKind::kNumber: put_number(static_cast<int>(values[i].number)); break;
      case SettingKind::kJson: put(values[i].text); break;  // JSON already: in as it is
    }
  }
  put("}");
  if (!fits) return false;
  text[n] = '\0';
  const std::string label(request.label);
  return send_mouse(d, text, request.fields.empty() ? TxLog::kWindowOnly : TxLog::kLabelled,
                    label.c_str());
}

bool dev_debug_enter(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":700}", TxLog::kNone); }
bool dev_debug_exit(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":701}", TxLog::kNone); }
bool dev_debug_status(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":702}", TxLog::kNone); }
bool dev_get_dev_descr(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":710}", TxLog::kNone); }
bool dev_get_cfg_descr(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":711}", TxLog::kNone); }

bool dev_get_rep_descr(DeviceCommands& d, uint16_t offset, uint16_t max) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":712,\"offset\":%u,\"max\":%u}", u(offset), u(max));
  return send_mouse(d, text, TxLog::kNone);
}

bool dev_get_report(DeviceCommands& d, uint32_t idx) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":713,\"idx\":%u}", u(idx & 0xFF));
  return send_mouse(d, text, TxLog::kNone);
}

bool dev_clear_reports(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":714}", TxLog::kNone); }
bool dev_get_device_info(DeviceCommands& d) {
  return send_mouse(d, "{\"cmd\":715}", TxLog::kNone);
}

bool dev_debug_set_mode(DeviceCommands& d, uint32_t mode) {
  const std::shared_ptr<SerialConnection> conn = d.connection_for(ROLE_MOUSE);
  if (!conn) return false;
  const unsigned m = u(mode & 0xFF);
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":716,\"mode\":%u}", m);
  log_window(conn->log(), "TX debug setmode %u", m);
  return serial_send_json(*conn, text);
}

bool dev_get_diag(DeviceCommands& d) { return send_mouse(d, "{\"cmd\":717}", TxLog::kNone); }

bool dev_get_events(DeviceCommands& d, uint16_t from, uint16_t n) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":718,\"from\":%u,\"n\":%u}", u(from), u(n));
  return send_mouse(d, text, TxLog::kNone);
}

// --- Keyboard role -----------------------------------------------------------------------

bool dev_key(DeviceCommands& d, uint32_t key, bool down) {
  char text[kTemplateMax];
  std::snprintf(text, sizeof text, "{\"cmd\":45,\"kc\":%u,\"down\":%u}", u(key & 0xFF),
                u(down ? 1 : 0));
  return send_command(d, ROLE_KBD, text, TxLog::kKeyEvent);
}

bool dev_release_all_keys(DeviceCommands& d) {
  return send_command(d, ROLE_KBD, "{\"cmd\":46}", TxLog::kSerialNoPort);
}

bool dev_type_string(DeviceCommands& d, std::string_view in) {
  if (in.empty() || in.size() > DeviceCommands::kTypeTextMax) return false;
  static constexpr char kPrefix[] = "{\"cmd\":47,\"s\":\"";
  static constexpr char kHex[] = "0123456789abcdef";
  // Worst case: every byte as \u00XX.
  char text[sizeof kPrefix + DeviceCommands::kTypeTextMax * 6 + 2];
  size_t n = sizeof kPrefix - 1;
  std::memcpy(text, kPrefix, n);
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\t': text[n++] = '\\'; text[n++] = 't'; break;
      case '\n': text[n++] = '\\'; text[n++] = 'n'; break;
      case '\r': text[n++] = '\\'; text[n++] = 'r'; break;
      case '"': text[n++] = '\\'; text[n++] = '"'; break;
      case '\\': text[n++] = '\\'; text[n++] = '\\'; break;
      default:
        if (b < 0x20) {
          std::memcpy(text + n, "\\u00", 4);
          text[n + 4] = kHex[b >> 4];
          text[n + 5] = kHex[b & 0xF];
          n += 6;
        } else {
          text[n++] = static_cast<char>(b);  // UTF-8 bytes pass unchanged
        }
    }
  }
  text[n++] = '"';
  text[n++] = '}';
  text[n] = '\0';
  return send_command(d, ROLE_KBD, text, TxLog::kTypedText);
}

bool key_report_to_events(DeviceCommands& d, uint8_t modifiers, const uint8_t keys[10]) {
  uint8_t next[DeviceCommands::kHeldKeysMax];
  int count = 0;
  for (int j = 0; j < 8; ++j) {
    if ((modifiers >> j) & 1) next[count++] = static_cast<uint8_t>(0xE0 + j);
  }
  for (int i = 0; i < 10; ++i) {
    if (keys[i] != 0) next[count++] = keys[i];
  }
  const auto contains = [](const uint8_t* set, int n, uint8_t code) {
    return std::memchr(set, code, static_cast<size_t>(n)) != nullptr;
  };
  // Every event is tried; a failure only changes the result.
  bool ok = true;
  for (int i = 0; i < d.held_count_; ++i) {
    if (!contains(next, count, d.held_[i])) ok = dev_key(d, d.held_[i], false) && ok;
  }
  for (int i = 0; i < count; ++i) {
    if (!contains(d.held_, d.held_count_, next[i])) ok = dev_key(d, next[i], true) && ok;
  }
  std::memcpy(d.held_, next, static_cast<size_t>(count));
  d.held_count_ = count;
  return ok;
}

// --- Both roles / any role ---------------------------------------------------------------

bool dev_reboot(DeviceCommands& d) {
  static constexpr char kText[] = "{\"cmd\":57}";
  bool any = false;
  for (const int role : {ROLE_MOUSE, ROLE_KBD}) {
    any = send_command(d, role, kText, TxLog::kSerialNoPort) || any;
  }
  return any;
}

bool dev_enter_iap(DeviceCommands& d) {
  return send_command(d, ROLE_NONE, "{\"cmd\":50}", TxLog::kNone);
}

bool dev_send_text(DeviceCommands& d, const char* text) {
  if (text == nullptr) return false;
  return send_command(d, ROLE_NONE, text, TxLog::kLabelled, "ZARN");
}

bool dev_send_raw(DeviceCommands& d, std::string_view text) {
  const std::shared_ptr<SerialConnection> conn = d.connection_for(ROLE_NONE);
  if (!conn || !conn->is_open()) return false;
  if (text.empty() || text.size() > DeviceCommands::kRawMax) return false;
  const int n = static_cast<int>(text.size());
  log_window(conn->log(), "TX RAW: %.*s", n, text.data());
  log_file(conn->log(), "TX RAW: %.*s", n, text.data());
  return serial_queue_bytes(*conn, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace zarn
