/*
 * Tests the text side of zarnctl's device commands. parse_device_command turns a command name and
 * its arguments into either one JSON request line or an error naming the command, plus fields the
 * runner uses afterwards. The settings table supplies help text and bash completion words. The
 * format functions turn event lines recorded from the driver, parsed with test::parse into
 * JsonValue, into tables and status text. format_status takes pointers, and a null one stands for
 * a part the driver did not answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/baud.h"
#include "zarnctl/device_format.h"
#include "zarnctl_test_util.h"

namespace zarn::ctl {
namespace {

using test::Args;
using test::parse;

// Requests are compared as exact strings, so key order and escaping are checked too. A baud of 0
// asks for detection, role "auto" is sent as an empty role, and a bare "reconnect" only asks for
// state. interp set fills each field not given with 0. gamepad set embeds DATA as a JSON string,
// so the two backslashes in "x\\y" come out as four.
TEST(ZarnctlDeviceParse, GoodLinesGiveExactRequests) {
  struct Case {
    const char* command;
    Args args;
    const char* request;
  };
  const Case cases[] = {
      {"ports", {}, R"({"type":"enum_ports"})"},
      {"disconnect", {}, R"({"type":"serial_disconnect"})"},
      {"devices", {}, R"({"type":"device_list"})"},
      {"release-all", {}, R"({"type":"kbd_release_all"})"},
      {"connect", {"ttyZ0"}, R"({"type":"serial_connect","port":"ttyZ0","baud":0})"},
      {"connect", {"--baud", "921600", "COM3"}, R"({"type":"serial_connect","port":"COM3","baud":921600})"},
      {"connect", {"/dev/tty\"x\\"}, R"({"type":"serial_connect","port":"/dev/tty\"x\\","baud":0})"},
      {"baud", {"4000000"}, R"({"type":"switch_baudrate","baud":4000000})"},
      {"attach", {"1", "ttyZ1"}, R"({"type":"device_attach","dev":1,"port":"ttyZ1","baud":0})"},
      {"attach", {"0", "ttyZ0", "--role", "kbd", "--baud", "115200"},
       R"({"type":"device_attach","dev":0,"port":"ttyZ0","baud":115200,"role":"kbd"})"},
      {"detach", {"1"}, R"({"type":"device_detach","dev":1})"},
      {"role", {"0", "mouse"}, R"({"type":"device_set_role","dev":0,"role":"mouse"})"},
      {"role", {"1", "auto"}, R"({"type":"device_set_role","dev":1,"role":""})"},
      {"device-baud", {"1", "460800"}, R"({"type":"device_set_baud","dev":1,"baud":460800})"},
      {"reconnect", {}, R"({"type":"get_state"})"},
      {"reconnect", {"on"}, R"({"type":"set_reconnect","enabled":true})"},
      {"reconnect", {"off"}, R"({"type":"set_reconnect","enabled":false})"},
      {"dev-mode", {}, R"({"type":"get_dev_mode"})"},
      {"dev-mode", {"on"}, R"({"type":"set_dev_mode","mode":1})"},
      {"dev-mode", {"off"}, R"({"type":"set_dev_mode","mode":0})"},
      {"interp", {}, R"({"type":"get_interp_config"})"},
      {"interp", {"reset"}, R"({"type":"reset_interp_config"})"},
      {"interp", {"set", "--enable", "on", "--window", "8"},
       R"({"type":"set_interp_config","enable":1,"profile":0,"window":8,"maxw":0})"},
      {"interp", {"set", "--maxw", "3", "--profile", "2", "--enable", "off"},
       R"({"type":"set_interp_config","enable":0,"profile":2,"window":0,"maxw":3})"},
      {"gamepad", {"get"}, R"({"type":"get_gamepad_config"})"},
      {"gamepad", {"reset"}, R"({"type":"reset_gamepad_config"})"},
      {"gamepad", {"enable", "on"}, R"({"type":"set_gamepad_enable","on":1})"},
      {"gamepad", {"set", R"({"a":[1,2],"b":"x\\y"})"},
       R"({"type":"set_gamepad_config","data":"{\"a\":[1,2],\"b\":\"x\\\\y\"}"})"},
      {"key", {"4", "down"}, R"({"type":"kbd_key","kc":4,"down":1})"},
      {"key", {"255", "up"}, R"({"type":"kbd_key","kc":255,"down":0})"},
      {"type", {"hi \"you\" 你好"}, R"({"type":"kbd_type_string","s":"hi \"you\" 你好"})"},
  };
  for (const Case& c : cases) {
    const DeviceRequest r = parse_device_command(c.command, c.args);
    EXPECT_EQ(r.error, "") << c.command;
    EXPECT_EQ(r.request, c.request) << c.command;
  }
}

// Besides the request text, DeviceRequest carries fields the runner reads afterwards. attach fills
// slot, port and rate, and get is set only for the forms that merely read.
TEST(ZarnctlDeviceParse, FieldsTheRunnerUses) {
  DeviceRequest r = parse_device_command("attach", {"1", "ttyZ1", "--baud", "921600"});
  EXPECT_EQ(r.slot, 1);
  EXPECT_EQ(r.port, "ttyZ1");
  EXPECT_EQ(r.rate, 921600u);
  EXPECT_FALSE(r.get);
  EXPECT_TRUE(parse_device_command("dev-mode", {}).get);
  EXPECT_TRUE(parse_device_command("interp", {"get"}).get);
  EXPECT_FALSE(parse_device_command("interp", {"reset"}).get);
  EXPECT_EQ(parse_device_command("connect", {"ttyZ0"}).rate, 0u);  // detection
  EXPECT_EQ(parse_device_command("status", {}).error, "");
  // What the state must say once the driver took the switch; -1 only asks.
  EXPECT_EQ(parse_device_command("reconnect", {}).reconnect, -1);
  EXPECT_EQ(parse_device_command("reconnect", {"on"}).reconnect, 1);
  EXPECT_EQ(parse_device_command("reconnect", {"off"}).reconnect, 0);
}

// Every error starts with the command name, and the request stays empty. The rate lists show that
// only connect names 0 as detection, while baud and device-baud refuse it. Slots are only 0 or 1,
// and words are case-sensitive, so "Mouse" and "ON" fail. A line feed in a port name appears as a
// space, which keeps the message on one line.
TEST(ZarnctlDeviceParse, BadLinesGiveUsageErrors) {
  struct Case {
    const char* command;
    Args args;
    const char* error;
  };
  const Case cases[] = {
      {"ports", {"x"}, "ports: usage: zarnctl ports"},
      {"status", {"--all"}, "status: unknown option '--all'"},
      {"connect", {}, "connect: usage: zarnctl connect PORT [--baud RATE]"},
      {"connect", {"ttyZ0", "--baud"}, "connect: --baud needs a value"},
      {"connect", {"ttyZ0", "--baud", "9600"},
       "connect: unsupported rate '9600' (rates: 115200 230400 460800 921600 1000000 1500000 "
       "2000000 3000000 4000000; 0 detects)"},
      {"connect", {"tty\nZ0"}, "connect: bad port name 'tty Z0'"},
      {"baud", {"0"},
       "baud: unsupported rate '0' (rates: 115200 230400 460800 921600 1000000 1500000 2000000 "
       "3000000 4000000)"},
      {"baud", {"-115200"},
       "baud: unsupported rate '-115200' (rates: 115200 230400 460800 921600 1000000 1500000 "
       "2000000 3000000 4000000)"},
      {"attach", {"2", "ttyZ1"}, "attach: the slot is 0 or 1, not '2'"},
      {"attach", {"-1", "ttyZ1"}, "attach: the slot is 0 or 1, not '-1'"},
      {"attach", {"0", "ttyZ1", "--role", "Mouse"}, "attach: the role is mouse or kbd, not 'Mouse'"},
      {"attach", {"0"}, "attach: usage: zarnctl attach SLOT PORT [--baud RATE] [--role mouse|kbd]"},
      {"detach", {"x"}, "detach: the slot is 0 or 1, not 'x'"},
      {"role", {"0", "none"}, "role: the role is mouse, kbd or auto, not 'none'"},
      {"device-baud", {"1", "fast"},
       "device-baud: unsupported rate 'fast' (rates: 115200 230400 460800 921600 1000000 1500000 "
       "2000000 3000000 4000000)"},
      {"reconnect", {"ON"}, "reconnect: expected on or off, not 'ON'"},
      {"reconnect", {"true"}, "reconnect: expected on or off, not 'true'"},
      {"reconnect", {"on", "off"}, "reconnect: usage: zarnctl reconnect [on|off]"},
      {"reconnect", {"--on"}, "reconnect: unknown option '--on'"},
      {"dev-mode", {"yes"}, "dev-mode: expected on or off, not 'yes'"},
      {"interp", {"show"}, "interp: expected get, set or reset, not 'show'"},
      {"interp", {"set", "--window", "-1"}, "interp: --window needs a number, not '-1'"},
      {"interp", {"set", "--speed", "2"}, "interp: unknown option '--speed'"},
      {"gamepad", {"set"}, "gamepad: usage: zarnctl gamepad set DATA"},
      {"gamepad", {"set", "{\"a\":"}, "gamepad: DATA must be one JSON value on one line"},
      {"gamepad", {"enable", "1"}, "gamepad: expected on or off, not '1'"},
      {"gamepad", {"enable"}, "gamepad: usage: zarnctl gamepad enable on|off"},
      {"gamepad", {"get", "x"}, "gamepad: usage: zarnctl gamepad [get|set DATA|reset|enable on|off]"},
      {"gamepad", {"toggle"}, "gamepad: expected get, set, reset or enable, not 'toggle'"},
      {"interp", {"set", "x"}, "interp: usage: zarnctl interp set [--enable on|off] [--profile N] [--window N] [--maxw N]"},
      {"interp", {"set", "--enable", "yes"}, "interp: expected on or off, not 'yes'"},
      {"dev-mode", {"on", "off"}, "dev-mode: usage: zarnctl dev-mode [on|off]"},
      {"key", {"256", "down"}, "key: the key code is 0 to 255, not '256'"},
      {"key", {"4", "press"}, "key: expected up or down, not 'press'"},
      {"type", {"a\tb"}, "type: TEXT must be non-empty, without control characters"},
      {"type", {""}, "type: TEXT must be non-empty, without control characters"},
      {"type", {"a", "b"}, "type: usage: zarnctl type TEXT"},
  };
  // A failed parse must leave no request behind, so the runner can rely on the error alone.
  for (const Case& c : cases) {
    const DeviceRequest r = parse_device_command(c.command, c.args);
    EXPECT_EQ(r.error, c.error) << c.command;
    EXPECT_EQ(r.request, "") << c.command;
  }
}

// The settings' commands come from the driver's table of settings: their help and the words
// bash offers.
TEST(ZarnctlSettings, HelpListsEveryForm) {
  // The whole interp help is fixed here. For gamepad and dev-mode only the head is compared
  // through substr, so the rest of their text can change without breaking this test.
  EXPECT_EQ(setting_help(*find_setting_command("interp")),
            "usage: zarnctl interp [get]\n"
            "       zarnctl interp set [--enable on|off] [--profile N] [--window N] [--maxw N]\n"
            "       zarnctl interp reset\n"
            "\n"
            "Reads, sets or resets the device's interpolation settings. set sends all four\n"
            "fields; a field not given is sent as off or 0.\n"
            "The driver answers whether it queued the command (\"driver: ok\", or its refusal, exit\n"
            "1); the device's own reply, when one arrives within a second, follows as \"device: {...}\".\n");
  const std::string gamepad_usage =
      "usage: zarnctl gamepad [get]\n"
      "       zarnctl gamepad set DATA\n"
      "       zarnctl gamepad reset\n"
      "       zarnctl gamepad enable on|off\n"
      "\n"
      "Reads, sets (DATA: one JSON value,";
  EXPECT_EQ(setting_help(*find_setting_command("gamepad")).substr(0, gamepad_usage.size()), gamepad_usage);
  const std::string dev_mode_usage = "usage: zarnctl dev-mode [on|off]\n\nWithout an argument";
  EXPECT_EQ(setting_help(*find_setting_command("dev-mode")).substr(0, dev_mode_usage.size()), dev_mode_usage);
  // The guard window is a setting without a command.
  EXPECT_EQ(find_setting_command(""), nullptr);
  // A name that has no entry in the table yields nullptr, and so does the empty name.
  EXPECT_EQ(find_setting_command("guard"), nullptr);
}

// words holds what follows the command, with "" as the empty word under the cursor. Candidates are
// not narrowed by the typed prefix: "s" still gets get, set and reset, and "o" gets on and off,
// leaving the narrowing to bash. Options appear only for a word starting with "--", and set adds
// its four options to --help and --json.
TEST(ZarnctlSettings, CompletionWords) {
  struct Case {
    const char* command;
    Args words;  // after the command; the last is being completed
    Args offered;
  };
  // interp offers only the first three of these verbs, because it has no enable.
  const Args verbs = {"get", "set", "reset", "enable"};
  // A value after --enable gets on or off, while --profile and --window take numbers and get
  // nothing. For gamepad, global options and their values (--pipe /x, --quiet 50) are skipped
  // before the verb is found. Nothing is offered after a finished "enable on", after set, or after
  // an unknown verb.
  const Case cases[] = {
      {"dev-mode", {""}, {"on", "off"}},
      {"dev-mode", {"on", ""}, {}},
      {"dev-mode", {"--"}, {"--help", "--json"}},
      {"interp", {"s"}, {"get", "set", "reset"}},
      {"interp", {"set", "--"}, {"--help", "--json", "--enable", "--profile", "--window", "--maxw"}},
      {"interp", {"get", "--"}, {"--help", "--json"}},
      {"interp", {"--"}, {"--help", "--json"}},
      {"interp", {"set", "--enable", ""}, {"on", "off"}},
      {"interp", {"set", "--profile", ""}, {}},
      {"interp", {"set", "--enable", "on", "--"}, {"--help", "--json", "--enable", "--profile", "--window", "--maxw"}},
      {"interp", {"set", "--window", "3", ""}, {}},
      {"gamepad", {""}, verbs},
      {"gamepad", {"--json", "--pipe", "/x", ""}, verbs},
      {"gamepad", {"enable", ""}, {"on", "off"}},
      {"gamepad", {"--quiet", "50", "enable", "o"}, {"on", "off"}},
      {"gamepad", {"enable", "on", ""}, {}},
      {"gamepad", {"set", ""}, {}},
      {"gamepad", {"show", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + ::testing::PrintToString(c.words));
    EXPECT_EQ(setting_completions(*find_setting_command(c.command), c.words), c.offered);
  }
}

// The rate lists in usage errors come from supported_rates. Matching BAUD_TABLE element by element
// and in order keeps those messages equal to the device's own table.
TEST(ZarnctlDeviceParse, RatesAreTheDevicesRates) {
  const std::span<const uint32_t> rates = supported_rates();
  EXPECT_TRUE(std::equal(rates.begin(), rates.end(), std::begin(BAUD_TABLE), std::end(BAUD_TABLE)));
}

// Event lines recorded from the driver with zarn-devsim (a mouse on ttyZ0, a keyboard on ttyZ1).
constexpr const char* kListTwo =
    R"({"type":"device_list","devices":[{"dev":0,"role":"mouse","auto":true,"connected":true,"port":"ttyZ0","baud":921600,"vid":23122,"pid":19713,"product":"ZARN Sim Mouse","ifaceMask":2,"probeDone":1},{"dev":1,"role":"none","auto":false,"connected":true,"port":"ttyZ1","baud":921600,"vid":-1,"pid":-1,"product":"","ifaceMask":0,"probeDone":0}]})";
// Both slots are unoccupied; they print as "empty" with dashes.
constexpr const char* kListEmpty =
    R"({"type":"device_list","devices":[{"dev":0,"role":"none","auto":false,"connected":false,"port":"","baud":0,"vid":0,"pid":0,"product":"","ifaceMask":0,"probeDone":0},{"dev":1,"role":"none","auto":false,"connected":false,"port":"","baud":0,"vid":0,"pid":0,"product":"","ifaceMask":0,"probeDone":0}]})";
constexpr const char* kStateConnected =
    R"({"type":"state","serialConnected":true,"serialPort":"ttyZ0","serialBaud":921600,"netRunning":true,"netPort":5251,"netIp":"127.0.0.1","mouse":{"valid":1,"buttons":0,"x":-2,"y":-1},"kbd":{"valid":1,"mod":0,"count":1,"overflow":0,"keys":[4]}})";
constexpr const char* kStateNoKeys =
    R"({"type":"state","serialConnected":true,"serialPort":"ttyZ0","serialBaud":921600,"netRunning":true,"netPort":5251,"netIp":"127.0.0.1","mouse":{"valid":1,"buttons":0,"x":2,"y":1},"kbd":{"valid":1,"mod":0,"count":6,"overflow":0,"keys":[0,0,0,0,0,0]}})";
// This state has no reconnect member at all, so status prints no reconnect line for it.
constexpr const char* kStateIdle =
    R"({"type":"state","serialConnected":false,"serialPort":"","serialBaud":0,"netRunning":false,"netPort":5251,"netIp":"","mouse":{"valid":0,"buttons":0,"x":0,"y":0},"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})";
// A driver that follows lost devices says so after "netIp".
constexpr const char* kStateFollowing =
    R"({"type":"state","serialConnected":false,"serialPort":"","serialBaud":921600,"netRunning":false,"netPort":5251,"netIp":"","reconnect":true,"mouse":{"valid":0,"buttons":0,"x":0,"y":0},"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})";
constexpr const char* kStateNotFollowing =
    R"({"type":"state","serialConnected":true,"serialPort":"ttyZ0","serialBaud":921600,"netRunning":false,"netPort":5251,"netIp":"","reconnect":false,"mouse":{"valid":0,"buttons":0,"x":0,"y":0},"kbd":{"valid":0,"mod":0,"count":0,"overflow":0,"keys":[]}})";
// In the idle phase the guard carries no other members.
constexpr const char* kGuardIdle = R"({"type":"human_guard","phase":"idle"})";

// Each column is as wide as its longest cell plus two spaces, so the role column becomes 14 for
// "mouse (auto)" (12 characters). vid 23122 and pid 19713 print as four lowercase hex digits,
// 5a52:4d01. Rows end after their last filled cell, so slot 1 stops at "?" and empty slots at
// "empty", with no trailing spaces.
TEST(ZarnctlDeviceFormat, DeviceTableAlignsColumns) {
  EXPECT_EQ(format_devices(parse(kListTwo)),
            "slot  role          port   baud    state      usb id     product\n"
            "0     mouse (auto)  ttyZ0  921600  connected  5a52:4d01  ZARN Sim Mouse\n"
            "1     ?             ttyZ1  921600  connected  ?\n");
  EXPECT_EQ(format_devices(parse(kListEmpty)),
            "slot  role  port  baud  state  usb id  product\n"
            "0     -     -     -     empty\n"
            "1     -     -     -     empty\n");
}

// format_slot takes one element of the devices array and states the same facts as a sentence. An
// empty slot collapses to "empty".
TEST(ZarnctlDeviceFormat, OneSlot) {
  const JsonValue list = parse(kListTwo);
  EXPECT_EQ(format_slot(list.get("devices")->items()[0]),
            "slot 0: connected, ttyZ0 @ 921600, role mouse (auto), usb 5a52:4d01, ZARN Sim Mouse\n");
  EXPECT_EQ(format_slot(parse(kListEmpty).get("devices")->items()[1]), "slot 1: empty\n");
}

// An empty list yields a message rather than no output.
TEST(ZarnctlDeviceFormat, PortsOneALine) {
  EXPECT_EQ(format_ports(parse(R"({"type":"ports_list","ports":["ttyZ0","ttyZ1"]})")), "ttyZ0\nttyZ1\n");
  EXPECT_EQ(format_ports(parse(R"({"type":"ports_list","ports":[]})")), "no serial ports\n");
}

// Invalid reports read as "no report". The slots part is the device table indented by two spaces.
TEST(ZarnctlDeviceFormat, StatusOfAnIdleDriver) {
  const JsonValue state = parse(kStateIdle), list = parse(kListEmpty), guard = parse(kGuardIdle);
  EXPECT_EQ(format_status(&state, &list, &guard),
            "connection:  not connected\n"
            "net:         stopped\n"
            "monitor:     mouse no report; keyboard no report\n"
            "guard:       idle\n"
            "slots:\n"
            "  slot  role  port  baud  state  usb id  product\n"
            "  0     -     -     -     empty\n"
            "  1     -     -     -     empty\n");
}

// Buttons and modifiers print as two-digit hex and keys as decimal codes. The guard line shows
// elapsed/duration in ms, followed by one line per axis.
TEST(ZarnctlDeviceFormat, StatusOfABusyDriver) {
  const JsonValue state = parse(kStateConnected), list = parse(kListTwo);
  const JsonValue guard = parse(
      R"({"type":"human_guard","phase":"running","session":46259316,"axis":"x","duration":3000,"elapsed":100,"frames":0,"timebase":"none","reason":"running","dirX":0,"dirY":0,"x":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,"reliable":false,"recent":[]},"y":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,"reliable":false,"recent":[]}})");
  EXPECT_EQ(format_status(&state, &list, &guard),
            "connection:  ttyZ0 @ 921600\n"
            "net:         running on port 5251, address 127.0.0.1\n"
            "monitor:     mouse buttons 0x00 x -2 y -1; keyboard mod 0x00 keys 4\n"
            "guard:       running: session 46259316, axis x, 100/3000 ms, 0 frames, timebase none\n"
            "  x: count 0, median 0, suggest 0 (not reliable)\n"
            "  y: count 0, median 0, suggest 0 (not reliable)\n"
            "slots:\n"
            "  slot  role          port   baud    state      usb id     product\n"
            "  0     mouse (auto)  ttyZ0  921600  connected  5a52:4d01  ZARN Sim Mouse\n"
            "  1     ?             ttyZ1  921600  connected  ?\n");
  // Unused places of a keyboard report are no keys.
  const JsonValue no_keys = parse(kStateNoKeys);
  // With list and guard null, the output still carries the monitor line. Only that line is checked
  // here, through find.
  EXPECT_NE(format_status(&no_keys, nullptr, nullptr)
                .find("monitor:     mouse buttons 0x00 x 2 y 1; keyboard mod 0x00 keys none\n"),
            std::string::npos);
}

// The reconnect line sits between connection and net, and appears only when the state carries a
// boolean reconnect: on for true, off for false.
TEST(ZarnctlDeviceFormat, StatusSaysWhetherLostDevicesAreFollowed) {
  const JsonValue following = parse(kStateFollowing), list = parse(kListEmpty),
                  guard = parse(kGuardIdle);
  EXPECT_EQ(format_status(&following, &list, &guard),
            "connection:  not connected\n"
            "reconnect:   on\n"
            "net:         stopped\n"
            "monitor:     mouse no report; keyboard no report\n"
            "guard:       idle\n"
            "slots:\n"
            "  slot  role  port  baud  state  usb id  product\n"
            "  0     -     -     -     empty\n"
            "  1     -     -     -     empty\n");
  const JsonValue not_following = parse(kStateNotFollowing);
  const std::string head =
      "connection:  ttyZ0 @ 921600\n"
      "reconnect:   off\n"
      "net:         stopped\n";
  // Only the head is compared, because with a null list and guard the rest is "(no answer)" lines,
  // which are covered below.
  EXPECT_EQ(format_status(&not_following, nullptr, nullptr).substr(0, head.size()), head);
}

// Only a boolean reconnect gives text. The number 1 and the string "on" are treated like a missing
// member and give an empty string.
TEST(ZarnctlDeviceFormat, ReconnectSetting) {
  struct Case {
    const char* state;
    const char* text;
  };
  const Case cases[] = {
      {kStateFollowing, "reconnect on\n"},
      {kStateNotFollowing, "reconnect off\n"},
      {kStateIdle, ""},  // a driver without following
      {R"({"type":"state","reconnect":1})", ""},
      {R"({"type":"state","reconnect":"on"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_reconnect(parse(c.state)), c.text) << c.state;
}

// Each null part prints "(no answer)" in its own place, so the layout stays the same when the
// driver is silent.
TEST(ZarnctlDeviceFormat, StatusWithUnansweredParts) {
  EXPECT_EQ(format_status(nullptr, nullptr, nullptr),
            "connection:  (no answer)\n"
            "net:         (no answer)\n"
            "monitor:     (no answer)\n"
            "guard:       (no answer)\n"
            "slots:\n"
            "  (no answer)\n");
}

// The header gives the phase, the reason in parentheses once finished, then the session and
// elapsed/duration. Elapsed may exceed the duration, as in 3037/3000 on a timeout. A reliable axis
// drops "(not reliable)", and the idle phase prints as a single word.
TEST(ZarnctlDeviceFormat, GuardFinalResults) {
  EXPECT_EQ(
      format_guard(parse(
          R"({"type":"human_guard","phase":"done","session":46259316,"axis":"x","duration":3000,"elapsed":3037,"frames":0,"timebase":"none","reason":"timeout","dirX":0,"dirY":0,"x":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,"reliable":false,"recent":[]},"y":{"count":0,"min":0,"p5":0,"median":0,"last":0,"suggest":0,"reliable":false,"recent":[]}})")),
      "done (timeout): session 46259316, axis x, 3037/3000 ms, 0 frames, timebase none\n"
      "  x: count 0, median 0, suggest 0 (not reliable)\n"
      "  y: count 0, median 0, suggest 0 (not reliable)\n");
  // An axis that could not be built is empty braces.
  EXPECT_EQ(
      format_guard(parse(
          R"({"type":"human_guard","phase":"error","session":2,"axis":"y","duration":5000,"elapsed":800,"frames":10,"timebase":"device","reason":"device_lost","dirX":0,"dirY":1,"x":{},"y":{"count":3,"min":1,"p5":1,"median":2,"last":2,"suggest":2,"reliable":true,"recent":[2]}})")),
      "error (device_lost): session 2, axis y, 800/5000 ms, 10 frames, timebase device\n"
      "  x: -\n"
      "  y: count 3, median 2, suggest 2\n");
  EXPECT_EQ(format_guard(parse(kGuardIdle)), "idle\n");
}

// The type member is dropped, and the remaining members are printed compactly, in their original
// order, after "device: ".
TEST(ZarnctlDeviceFormat, DeviceReplyIsTheDevicesObject) {
  EXPECT_EQ(format_device_reply(R"({"type":"debug_response","code":200,"message":"ok","cmd":62})"),
            "device: {\"code\":200,\"message\":\"ok\",\"cmd\":62}\n");
}

// Here, a debug_response carrying a numeric cmd counts as a reply to a command. The mouse report,
// a debug_response with data and no cmd, does not count, and neither does send_result, which is no
// debug_response.
TEST(ZarnctlDeviceFormat, CommandRepliesAreNotInputReports) {
  struct Case {
    const char* line;
    bool reply;
  };
  const Case cases[] = {
      {R"({"type":"debug_response","code":200,"message":"ok","cmd":62})", true},
      {R"({"type":"debug_response","code":200,"message":"ok","cmd":101})", true},
      {R"({"type":"debug_response","code":200,"message":"ok","cmd":702})", true},
      {R"({"type":"debug_response","code":200,"message":"mouse","data":"{\"b\":0,\"x\":-2,\"y\":-1,\"wh\":0,\"t\":723665}"})",
       false},
      {R"({"type":"send_result","ok":true,"cmd":"devmode_get"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_command_reply(parse(c.line)), c.reply) << c.line;
}

}  // namespace
}  // namespace zarn::ctl
