#pragma once
// The device settings: for each, the pipe requests that read, change or reset it, the
// members a request carries and the device command it becomes. The command set
// (dev_setting), the pipe's dispatcher and handler (handle_setting) and zarnctl all read this
// one table, so a new setting is one entry here.
//
// Every setting command goes to the mouse role. A request with fields logs
// "TX <label>: <command>" to the window and the file; one without fields logs "TX <label>"
// to the window only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarn {

// How a request member becomes a value of the device command.
enum class SettingKind : uint8_t {
  kFlag,    // a number; any non-zero value is sent as 1 (zarnctl: on|off)
  kNumber,  // a signed 32-bit number, sent as read (zarnctl: N, 0 and up)
  kJson,    // a JSON text, inserted without quotes or escaping; an empty text is refused
};

struct SettingField {
  std::string_view member;  // in the pipe request
  std::string_view key;     // in the device command
  SettingKind kind;
  // zarnctl: "--name VALUE", absent meaning off or 0; empty: a positional argument.
  std::string_view option;
};

// What must be there before a command is tried, and how the replies read.
enum class SettingGate : uint8_t {
  // The main connection state says connected; refusal "ok":false,"error":"未连接设备", a
  // failed send "ok":false.
  kConnection,
  // A connection for the mouse role (the main connection state is not looked at); refusal
  // "ok":false,"error":"未连接鼠标设备","cmd":op, a failed send "ok":false,"cmd":op.
  kMouse,
};

struct SettingRequest {
  std::string_view request;  // the pipe request's type
  std::string_view op;       // "cmd" of its send_result
  int command;               // the device command number
  std::string_view label;    // of the TX log line
  std::span<const SettingField> fields;  // in the device command's order
  // zarnctl: the word that picks this request; empty when the setting takes no verbs (no
  // argument: the request without fields; otherwise the one with fields).
  std::string_view verb;
};

struct DeviceSetting {
  SettingGate gate;
  // zarnctl's default (no verb) is the first request.
  std::span<const SettingRequest> requests;
  // zarnctl: the command (empty: none), its line in `zarnctl --help` and what it does.
  std::string_view cli;
  std::string_view summary;
  std::string_view about;
};

namespace setting_table {

inline constexpr SettingField kGamepadData[] = {{"data", "data", SettingKind::kJson, ""}};
inline constexpr SettingField kGamepadOn[] = {{"on", "on", SettingKind::kFlag, ""}};
inline constexpr SettingRequest kGamepad[] = {
    {"get_gamepad_config", "gmap_get", 101, "GMAP get", {}, "get"},
    {"set_gamepad_config", "gmap_set", 100, "GMAP set", kGamepadData, "set"},
    {"reset_gamepad_config", "gmap_reset", 104, "GMAP reset", {}, "reset"},
    {"set_gamepad_enable", "gmap_enable", 102, "GMAP enable", kGamepadOn, "enable"},
};

inline constexpr SettingField kDevModeMode[] = {{"mode", "m", SettingKind::kFlag, ""}};
inline constexpr SettingRequest kDevMode[] = {
    {"get_dev_mode", "devmode_get", 62, "devmode get", {}, ""},
    {"set_dev_mode", "devmode_set", 63, "devmode set", kDevModeMode, ""},
};

inline constexpr SettingField kInterpFields[] = {
    {"enable", "e", SettingKind::kFlag, "--enable"},
    {"profile", "p", SettingKind::kNumber, "--profile"},
    {"window", "w", SettingKind::kNumber, "--window"},
    {"maxw", "mx", SettingKind::kNumber, "--maxw"},
};
inline constexpr SettingRequest kInterp[] = {
    {"get_interp_config", "interp_get", 52, "interp get", {}, "get"},
    {"set_interp_config", "interp_set", 51, "interp set", kInterpFields, "set"},
    {"reset_interp_config", "interp_reset", 53, "interp reset", {}, "reset"},
};

inline constexpr SettingField kGuardFields[] = {
    {"enable", "e", SettingKind::kFlag, ""},
    {"wx", "wx", SettingKind::kNumber, ""},
    {"wy", "wy", SettingKind::kNumber, ""},
};
inline constexpr SettingRequest kGuard[] = {
    {"get_guard_config", "guard_get", 69, "guard get", {}, ""},
    {"set_guard_config", "guard_set", 68, "guard set", kGuardFields, ""},
    {"reset_guard_config", "guard_reset", 70, "guard reset", {}, ""},
};

}  // namespace setting_table

// zarnctl lists its commands in this order.
inline constexpr DeviceSetting kDeviceSettings[] = {
    {SettingGate::kConnection, setting_table::kDevMode, "dev-mode", "show or set the device mode",
     "Without an argument asks the device for its mode; on or off sets it.\n"},
    {SettingGate::kConnection, setting_table::kInterp, "interp",
     "show, set or reset the interpolation settings",
     "Reads, sets or resets the device's interpolation settings. set sends all four\n"
     "fields; a field not given is sent as off or 0.\n"},
    {SettingGate::kConnection, setting_table::kGamepad, "gamepad",
     "show, set, reset or switch the gamepad mapping",
     "Reads, sets (DATA: one JSON value, given to the device as it stands), resets or\n"
     "switches the device's gamepad mapping.\n"},
    // The guard window has no zarnctl command.
    {SettingGate::kMouse, setting_table::kGuard, "", "", ""},
};

// The most fields one request has.
inline constexpr size_t kSettingFieldsMax = 4;

static_assert([] {
  for (const DeviceSetting& s : kDeviceSettings) {
    for (const SettingRequest& r : s.requests) {
      if (r.fields.size() > kSettingFieldsMax) return false;
    }
  }
  return true;
}());

// The setting a request type belongs to and the request itself, or null.
struct SettingRef {
  const DeviceSetting* setting = nullptr;
  const SettingRequest* request = nullptr;
};
constexpr SettingRef find_setting_request(std::string_view type) {
  for (const DeviceSetting& s : kDeviceSettings) {
    for (const SettingRequest& r : s.requests) {
      if (r.request == type) return {&s, &r};
    }
  }
  return {};
}

// The setting behind a zarnctl command, or null.
constexpr const DeviceSetting* find_setting_command(std::string_view cli) {
  for (const DeviceSetting& s : kDeviceSettings) {
    if (!s.cli.empty() && s.cli == cli) return &s;
  }
  return nullptr;
}

}  // namespace zarn
