#pragma once
// The pure half of the device subcommands: the request line a command line asks for, and
// the text shown for the events that answer it. Nothing here touches the pipe, so every
// request and every text can be checked byte for byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/settings.h"
#include "zarnctl/json_value.h"

namespace zarn::ctl {

// What a device subcommand's arguments ask for. `error` non-empty: bad usage (exit 64),
// and nothing is sent.
struct DeviceRequest {
  std::string request;  // the line to send (no line feed); empty for commands of several
  std::string error;
  bool get = false;      // a read of a device setting: the device's reply is the answer
  uint32_t rate = 0;     // baud: the rate asked for; connect/attach: 0 means detection
  std::string port;      // connect, attach
  int slot = -1;         // slot commands
  int reconnect = -1;    // reconnect: 1 on, 0 off; -1 only asks
};

// Parses `zarnctl COMMAND ARGS...` for every subcommand of device_subcommands().
DeviceRequest parse_device_command(std::string_view command, const std::vector<std::string>& args);

// `zarnctl COMMAND --help` of a setting's command: its usage lines and what it does.
std::string setting_help(const DeviceSetting& setting);

// The words bash may offer for a setting's command: `words` are the command line's words
// after the command, the last one the word being completed (possibly empty). Offers the
// verbs, then the values and options of the request the verb picks.
std::vector<std::string> setting_completions(const DeviceSetting& setting,
                                             const std::vector<std::string>& words);

// One JSON string as the driver reads it: only `"` and `\` escaped.
std::string request_string(std::string_view text);

// Texts for people, each ending with a line feed.
std::string format_ports(const JsonValue& ports_list);
std::string format_devices(const JsonValue& device_list);
std::string format_slot(const JsonValue& slot);  // one row of format_devices, no header
std::string format_guard(const JsonValue& human_guard);
// Any of the three may be null (not answered): its lines say so.
std::string format_status(const JsonValue* state, const JsonValue* device_list,
                          const JsonValue* human_guard);
// Whether the driver follows lost devices, from its state line: "reconnect on" or
// "reconnect off"; empty when the state does not say (a driver without following).
std::string format_reconnect(const JsonValue& state);

// The device's own reply (a debug_response line): its object, as the device sent it.
std::string format_device_reply(std::string_view debug_response_line);

// Whether a debug_response answers a command: acknowledgements name the command ("cmd"),
// configuration and diagnostics replies have codes of their own; input reports (code 200,
// no "cmd") stream in between and answer nothing.
bool is_command_reply(const JsonValue& debug_response);

// The rates a command accepts, in the order people know them.
std::span<const uint32_t> supported_rates();

}  // namespace zarn::ctl
