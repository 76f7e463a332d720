#pragma once
// What `zarnctl net`, `monitor` and `guard` make of their arguments and of the driver's
// events: the request lines they send and the text shown for each event. Pure: nothing is
// printed or sent here, so every output can be checked byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include "zarnctl/json_value.h"

namespace zarn::ctl {

// --- net -----------------------------------------------------------------------------------

struct NetArgs {
  enum class Action { kStart, kStop, kStats };
  Action action = Action::kStats;
  uint32_t port = 0;  // start: 0 lets the driver use its default port
};

// false with *error (a usage message without "zarnctl: ") for a bad command line.
bool parse_net_args(const std::vector<std::string>& args, NetArgs* out, std::string* error);

// The request lines of the action, without line feeds.
std::vector<std::string> net_requests(const NetArgs& args);

// "Net service running on 192.168.1.5:5251 (id 0A1B2C3D)" for a "net_started" event.
std::string format_net_started(const JsonValue& started);

// The lines of `net stats`, each ended by a line feed: the service (from "state", may be
// null), the client, the totals and the command ring as a table.
std::string format_net_stats(const JsonValue* state, const JsonValue& stat);

// --- monitor -------------------------------------------------------------------------------

struct MonitorArgs {
  uint64_t count = 0;    // end after this many states shown; 0: until Ctrl+C
  uint64_t limit_ms = 0;  // end after this long; 0: until Ctrl+C
};

bool parse_monitor_args(const std::vector<std::string>& args, MonitorArgs* out,
                        std::string* error);

// Mouse buttons by name: "L R M X1 X2" for bits 0..4, "b5".. for the others, "-" for none.
std::string button_names(int64_t buttons);
// Keyboard modifiers by name ("LCtrl LShift ..." for bits 0..7), "-" for none.
std::string modifier_names(int64_t mod);
// A key code as "A(4)" where the key has a name, else its number.
std::string key_name(int64_t code);

// One line for a "monitor_data" event, e.g.
// "mouse: buttons L  x 5  y -2  wheel 0   kbd: mod LShift  keys A(4)".
std::string format_monitor(const JsonValue& data);

// --- guard ---------------------------------------------------------------------------------

struct GuardArgs {
  enum class Action { kRun, kStatus };
  Action action = Action::kStatus;
  char axis = 0;            // 'x' or 'y'; 0 leaves it to the driver (x)
  int32_t duration_ms = 0;  // 0 leaves it to the driver (5000)
};

constexpr int32_t kGuardMinDurationMs = 1000;
constexpr int32_t kGuardMaxDurationMs = 15000;

bool parse_guard_args(const std::vector<std::string>& args, GuardArgs* out, std::string* error);

// "human_guard_begin" with the given axis and duration, or "human_guard_status".
std::string guard_request(const GuardArgs& args);

// How a "human_guard" event stands: a running session, a finished one (done: stopped or
// timed out; error: the device was lost or the driver shut down), or idle.
enum class GuardPhase { kIdle, kRunning, kDone, kError, kUnknown };
GuardPhase guard_phase(const JsonValue& event);

// One line for a running event: elapsed time, frames, and per axis the reversals counted
// and the latest interval.
std::string format_guard_progress(const JsonValue& event);

// The statistics of a session, each line ended by a line feed: a head line with the
// session, its state or end reason, then a small table with one row per axis.
std::string format_guard_result(const JsonValue& event);

}  // namespace zarn::ctl
