/*
 * Turns the arguments of the net, monitor and guard commands into request lines for the driver,
 * and the driver's JSON replies into text. Each command has a parse step that fills its argument
 * struct or sets an error and returns false, a request step that builds the JSON lines from that
 * struct, and format steps that read replies through JsonValue's defaulting getters, so a missing
 * member shows as 0 or empty text instead of failing. Texts from the user or the driver pass
 * through printable before being shown, and tables align by display_width.
 */
#include "zarnctl/live_format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "zarnctl/flash_view.h"

namespace zarn::ctl {

namespace {

// A whole decimal number in [lo, hi]; no sign, no blanks, no trailing text.
bool parse_uint(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  // At most 19 digits, so v cannot overflow uint64_t: the largest, 9999999999999999999, is below
  // 2^64. Leading zeros pass, "007" giving 7.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// JSON string contents with the two characters that need it escaped (texts here are
// option values the user typed; control characters never reach this point).
std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Pads to `width` terminal columns, on the left (right-aligned) or on the right.
std::string pad(std::string_view text, size_t width, bool right_align) {
  const size_t w = display_width(text);
  // Text already as wide as width or wider gets no fill; a CJK character counts two columns toward
  // the width.
  const std::string fill(w < width ? width - w : 0, ' ');
  return right_align ? fill + std::string(text) : std::string(text) + fill;
}

// Rows of cells as aligned columns separated by two blanks; `right` marks right-aligned
// columns. The last column is not padded. Each row ends with a line feed.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right, const std::string& indent) {
  // The column count comes from right, one flag per column; each width is the widest cell of that
  // column over all rows, header included.
  std::vector<size_t> width(right.size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], display_width(row[c]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (size_t c = 0; c < row.size(); ++c) {
      const bool last = c + 1 == row.size();
      if (c > 0) line += "  ";
      // A left-aligned last column stays unpadded so lines carry no trailing blanks; a
      // right-aligned one is still padded so it lines up.
      line += last && !right[c] ? row[c] : pad(row[c], width[c], right[c]);
    }
    out += line + "\n";
  }
  return out;
}

std::string num(int64_t v) { return std::to_string(v); }

// Milliseconds as seconds with one decimal: "1.2 s".
std::string seconds(int64_t ms) {
  if (ms < 0) ms = 0;
  // Truncates to tenths: 1234 ms gives "1.2 s", 999 gives "0.9 s", and a negative time shows as
  // "0.0 s".
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

// --- net -----------------------------------------------------------------------------------

bool parse_net_args(const std::vector<std::string>& args, NetArgs* out, std::string* error) {
  if (args.empty()) {
    *error = "net needs an action: start, stop or stats";
    return false;
  }
  const std::string& action = args[0];
  if (action == "start") {
    out->action = NetArgs::Action::kStart;
    for (size_t k = 1; k < args.size(); ++k) {
      uint64_t port = 0;
      // The value must follow and be in range, or the next branch reports it; without --port,
      // out->port keeps its earlier value.
      if (args[k] == "--port" && k + 1 < args.size() && parse_uint(args[k + 1], 1, 65535, &port)) {
        out->port = static_cast<uint32_t>(port);
        ++k;
      } else if (args[k] == "--port") {
        *error = "net start: --port needs a UDP port number from 1 to 65535";
        return false;
      } else {
        *error = "net start: unknown argument '" + printable(args[k]) + "'";
        return false;
      }
    }
    return true;
  }
  if (action == "stop" || action == "stats") {
    out->action = action == "stop" ? NetArgs::Action::kStop : NetArgs::Action::kStats;
    if (args.size() > 1) {
      *error = "net " + action + " takes no arguments";
      return false;
    }
    return true;
  }
  *error = "net: unknown action '" + printable(action) + "' (start, stop or stats)";
  return false;
}

std::vector<std::string> net_requests(const NetArgs& args) {
  switch (args.action) {
    case NetArgs::Action::kStart:
      // Port 0 means none was given, and the member is left out of the request.
      if (args.port == 0) return {R"({"type":"net_start"})"};
      return {R"({"type":"net_start","port":)" + std::to_string(args.port) + "}"};
    case NetArgs::Action::kStop:
      return {R"({"type":"net_stop"})"};
    case NetArgs::Action::kStats:
      break;
  }
  // Stats asks for the state, then the Net statistics; format_net_stats takes the state as a
  // pointer so the statistics can be shown without it.
  return {R"({"type":"get_state"})", R"({"type":"get_net_stat"})"};
}

std::string format_net_started(const JsonValue& started) {
  return "Net service running on " + printable(started.str("ip")) + ":" +
         num(started.integer("port")) + " (id " + printable(started.str("mac")) + ")";
}

std::string format_net_stats(const JsonValue* state, const JsonValue& stat) {
  std::string out;
  if (state != nullptr) {
    if (state->flag("netRunning")) {
      out += "service   running on " + printable(state->str("netIp")) + ":" +
             num(state->integer("netPort")) + "\n";
    } else {
      out += "service   stopped (port " + num(state->integer("netPort")) + ")\n";
    }
  }
  const JsonValue* client = stat.get("client");
  // A client fragment without an ip counts as no client.
  if (client == nullptr || client->str("ip").empty()) {
    out += "client    none\n";
  } else {
    const int64_t sessions = client->integer("sessions");
    out += "client    " + printable(client->str("ip")) + ":" + num(client->integer("port")) + ", " +
           num(sessions) + (sessions == 1 ? " session" : " sessions") + ", last seen " +
           num(client->integer("seenMs")) + " ms ago" +
           (client->flag("active") ? " (active)" : " (inactive)") + "\n";
  }
  const JsonValue* counts = stat.get("c");
  auto count = [counts](const char* kind) {
    // Without a counts object every kind shows as 0.
    return counts == nullptr ? std::string("0") : num(counts->integer(kind));
  };
  out += "commands  " + num(stat.integer("total")) + " handled: mouse " + count("mouse") +
         ", kbd " + count("kbd") + ", ctrl " + count("ctrl") + ", other " + count("other") + "\n";

  const JsonValue* ring = stat.get("ring");
  if (ring == nullptr || !ring->is_array() || ring->items().empty()) {
    out += "no commands recorded\n";
    return out;
  }
  static constexpr const char* kKinds[] = {"mouse", "kbd", "ctrl", "other"};
  std::vector<std::vector<std::string>> rows = {{"seq", "ms", "kind", "ok", "name", "detail"}};
  for (const JsonValue& e : ring->items()) {
    // Kinds 0 to 3 index kKinds; any other value, including the -1 default for a missing member,
    // shows as its number.
    const int64_t k = e.integer("k", -1);
    rows.push_back({num(e.integer("i")), num(e.integer("ms")),
                    k >= 0 && k <= 3 ? kKinds[k] : num(k), e.flag("ok") ? "ok" : "fail",
                    printable(e.str("n")), printable(e.str("d"))});
  }
  out += "last commands, newest first:\n";
  out += table(rows, {true, true, false, false, false, false}, "  ");
  return out;
}

// --- monitor -------------------------------------------------------------------------------

bool parse_monitor_args(const std::vector<std::string>& args, MonitorArgs* out,
                        std::string* error) {
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const bool has_value = k + 1 < args.size();
    if (a == "--count") {
      // parse_uint writes out->count only when the value is a whole number from 1 to 1000000000.
      if (!has_value || !parse_uint(args[k + 1], 1, 1000000000, &out->count)) {
        *error = "monitor: --count needs a number of states from 1";
        return false;
      }
      ++k;
    } else if (a == "--seconds") {
      // Whole or decimal seconds, at most a day.
      const std::string v = has_value ? args[k + 1] : "";
      char* end = nullptr;
      errno = 0;
      // The first character must be a digit, which refuses signs, a leading point and words strtod
      // would take, such as inf or nan.
      const double s = v.empty() || v[0] < '0' || v[0] > '9' ? -1 : std::strtod(v.c_str(), &end);
      // errno catches a range error, and end must reach the terminator, so "1.5s" is refused.
      if (s <= 0 || s > 86400 || errno != 0 || end == nullptr || *end != '\0') {
        *error = "monitor: --seconds needs a time in seconds above 0 (at most 86400)";
        return false;
      }
      // Rounded to milliseconds with a floor of 1: "1.5" gives 1500, and "0.0004" rounds to 0 and
      // becomes 1.
      out->limit_ms = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(s * 1000)));
      ++k;
    } else {
      *error = "monitor: unknown argument '" + printable(a) + "'";
      return false;
    }
  }
  return true;
}

std::string button_names(int64_t buttons) {
  // Bit n names button n; bits 5 to 31 show as "b5" and so on, so 9 gives "L X1" and 0 gives "-".
  // Bits above 31 are not looked at.
  static constexpr const char* kNames[] = {"L", "R", "M", "X1", "X2"};
  std::string out;
  for (int bit = 0; bit < 32; ++bit) {
    if ((buttons >> bit & 1) == 0) continue;
    if (!out.empty()) out += ' ';
    if (bit < 5) {
      out += kNames[bit];
    } else {
      out += 'b';
      out += std::to_string(bit);
    }
  }
  return out.empty() ? "-" : out;
}

std::string modifier_names(int64_t mod) {
  // 0x11 gives "LCtrl RCtrl"; bits above 7 are not looked at.
  static constexpr const char* kNames[] = {"LCtrl", "LShift", "LAlt", "LGui",
                                           "RCtrl", "RShift", "RAlt", "RGui"};
  std::string out;
  for (int bit = 0; bit < 8; ++bit) {
    if ((mod >> bit & 1) == 0) continue;
    if (!out.empty()) out += ' ';
    out += kNames[bit];
  }
  return out.empty() ? "-" : out;
}

std::string key_name(int64_t code) {
  // Keyboard usage codes of the keys people look for.
  std::string name;
  // Letters and digits run in code order: 4 is A, 29 is Z, 30 is 1, 38 is 9 and 39 is 0; 58 to 69
  // are F1 to F12.
  if (code >= 4 && code <= 29) {
    name = std::string(1, static_cast<char>('A' + (code - 4)));
  } else if (code >= 30 && code <= 38) {
    name = std::string(1, static_cast<char>('1' + (code - 30)));
  } else if (code == 39) {
    name = "0";
  } else if (code >= 58 && code <= 69) {
    name = "F" + std::to_string(code - 57);
  } else {
    static constexpr struct {
      int code;
      const char* name;
    } kNamed[] = {{40, "Enter"},  {41, "Esc"},     {42, "Backspace"}, {43, "Tab"},
                  {44, "Space"},  {45, "-"},       {46, "="},         {47, "["},
                  {48, "]"},      {49, "\\"},      {51, ";"},         {52, "'"},
                  {53, "`"},      {54, ","},       {55, "."},         {56, "/"},
                  {57, "CapsLock"}, {70, "PrintScreen"}, {71, "ScrollLock"}, {72, "Pause"},
                  {73, "Insert"}, {74, "Home"},    {75, "PageUp"},    {76, "Delete"},
                  {77, "End"},    {78, "PageDown"}, {79, "Right"},    {80, "Left"},
                  {81, "Down"},   {82, "Up"}};
    for (const auto& k : kNamed) {
      if (k.code == code) name = k.name;
    }
  }
  // A named key shows its name and code, so 4 gives "A(4)"; any other code shows only the number.
  return name.empty() ? num(code) : name + "(" + num(code) + ")";
}

std::string format_monitor(const JsonValue& data) {
  std::string out = "mouse: ";
  if (data.flag("mouseValid")) {
    out += "buttons " + button_names(data.integer("buttons")) + "  x " + num(data.integer("x")) +
           "  y " + num(data.integer("y")) + "  wheel " + num(data.integer("wheel"));
  } else {
    out += "no report";
  }
  out += "   kbd: ";
  const JsonValue* kbd = data.get("kbd");
  // With no valid keyboard report the line ends right after "no report".
  if (kbd == nullptr || !kbd->flag("valid")) {
    out += "no report";
    return out;
  }
  out += "mod " + modifier_names(kbd->integer("mod")) + "  keys ";
  const JsonValue* keys = kbd->get("keys");
  std::string list;
  if (keys != nullptr && keys->is_array()) {
    for (const JsonValue& k : keys->items()) {
      // 0 fills the unused places of a report: no key.
      if (!k.is_number() || k.number() == 0) continue;
      if (!list.empty()) list += ' ';
      // The number is truncated to an integer before it is named.
      list += key_name(static_cast<int64_t>(k.number()));
    }
  }
  out += list.empty() ? "-" : list;
  if (kbd->integer("overflow") != 0) out += "  overflow";
  return out;
}

// --- guard ---------------------------------------------------------------------------------

bool parse_guard_args(const std::vector<std::string>& args, GuardArgs* out, std::string* error) {
  if (args.empty()) {
    *error = "guard needs an action: run or status";
    return false;
  }
  const std::string& action = args[0];
  if (action == "status") {
    out->action = GuardArgs::Action::kStatus;
    if (args.size() > 1) {
      *error = "guard status takes no arguments";
      return false;
    }
    return true;
  }
  if (action != "run") {
    *error = "guard: unknown action '" + printable(action) + "' (run or status)";
    return false;
  }
  out->action = GuardArgs::Action::kRun;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    // An option in the last place gets an empty value, which the checks below refuse.
    const std::string value = k + 1 < args.size() ? args[k + 1] : "";
    if (a == "--axis") {
      if (value != "x" && value != "y") {
        *error = "guard run: --axis takes x or y";
        return false;
      }
      // Only "x" or "y" get here, so the first character is the whole axis.
      out->axis = value[0];
      ++k;
    } else if (a == "--duration") {
      uint64_t ms = 0;
      // The bounds come from the guard constants; a value outside them or not a whole number is
      // refused.
      if (!parse_uint(value, kGuardMinDurationMs, kGuardMaxDurationMs, &ms)) {
        *error = "guard run: --duration needs 1000 to 15000 milliseconds";
        return false;
      }
      out->duration_ms = static_cast<int32_t>(ms);
      ++k;
    } else {
      *error = "guard run: unknown argument '" + printable(a) + "'";
      return false;
    }
  }
  return true;
}

std::string guard_request(const GuardArgs& args) {
  if (args.action == GuardArgs::Action::kStatus) return R"({"type":"human_guard_status"})";
  std::string out = R"({"type":"human_guard_begin")";
  // A zero axis or duration is left out of the request.
  if (args.axis != 0) out += R"(,"axis":")" + json_escape(std::string(1, args.axis)) + "\"";
  if (args.duration_ms != 0) out += R"(,"duration":)" + std::to_string(args.duration_ms);
  return out + "}";
}

GuardPhase guard_phase(const JsonValue& event) {
  const std::string phase = event.str("phase");
  if (phase == "idle") return GuardPhase::kIdle;
  if (phase == "running") return GuardPhase::kRunning;
  if (phase == "done") return GuardPhase::kDone;
  if (phase == "error") return GuardPhase::kError;
  return GuardPhase::kUnknown;
}

namespace {

// An axis fragment is "{}" when the driver could not build it.
bool axis_present(const JsonValue* axis) { return axis != nullptr && axis->get("count") != nullptr; }

std::string axis_progress(const JsonValue& event, const char* name) {
  const JsonValue* axis = event.get(name);
  std::string out = std::string(name) + ": ";
  // Count 3 with last 120 gives "x: 3 reversals, last 120 ms"; count 0 adds no last interval.
  if (!axis_present(axis)) return out + "-";
  const int64_t count = axis->integer("count");
  out += num(count) + (count == 1 ? " reversal" : " reversals");
  if (count > 0) out += ", last " + num(axis->integer("last")) + " ms";
  return out;
}

}  // namespace

std::string format_guard_progress(const JsonValue& event) {
  // Elapsed 1234 and duration 5000 give "running 1.2 s of 5.0 s  frames ..." followed by both
  // axes.
  return "running " + seconds(event.integer("elapsed")) + " of " +
         seconds(event.integer("duration")) + "  frames " + num(event.integer("frames")) +
         "  " + axis_progress(event, "x") + "  " + axis_progress(event, "y");
}

std::string format_guard_result(const JsonValue& event) {
  const GuardPhase phase = guard_phase(event);
  // An idle reply is the whole answer: no head or table follows.
  if (phase == GuardPhase::kIdle) return "no human-guard session since the driver started\n";
  std::string head = "session " + num(event.integer("session")) + ", axis " +
                     printable(event.str("axis")) + ", " + seconds(event.integer("duration")) +
                     ": ";
  if (phase == GuardPhase::kRunning) {
    head += "running for " + seconds(event.integer("elapsed"));
  } else {
    // A finished or failed session shows its phase text and reason instead of a running time.
    head += printable(event.str("phase")) + " (" + printable(event.str("reason")) + ") after " +
            seconds(event.integer("elapsed"));
  }
  head += ", " + num(event.integer("frames")) + " frames, timebase " +
          printable(event.str("timebase")) + "\n";

  std::vector<std::vector<std::string>> rows = {
      {"axis", "count", "min", "p5", "median", "last", "suggest", "reliable"}};
  std::string missing;
  for (const char* name : {"x", "y"}) {
    const JsonValue* axis = event.get(name);
    if (!axis_present(axis)) {
      missing += std::string(name) + ": no statistics\n";
      continue;
    }
    rows.push_back({name, num(axis->integer("count")), num(axis->integer("min")),
                    num(axis->integer("p5")), num(axis->integer("median")),
                    num(axis->integer("last")), num(axis->integer("suggest")),
                    axis->flag("reliable") ? "yes" : "no"});
  }
  std::string out = head;
  // The table appears only when at least one axis has statistics; axes without them are listed
  // after it.
  if (rows.size() > 1) {
    out += "intervals between direction reversals, in ms:\n";
    out += table(rows, {false, true, true, true, true, true, true, false}, "");
  }
  return out + missing;
}

}  // namespace zarn::ctl
