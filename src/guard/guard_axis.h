#pragma once
// Human guard core: reversal detection on one axis, its statistics fragment, and the
// "human_guard" bodies of a session. Plain values and pure functions, no lock and no clock:
// the guard's owner calls them under its lock (updates) or on copies it made there
// (texts), and passes the time in.
#include <cstddef>
#include <cstdint>

namespace zarn {

inline constexpr uint32_t kGuardIntervalMin = 5;    // ms, shortest interval counted
inline constexpr uint32_t kGuardIntervalMax = 500;  // ms, longest interval counted
inline constexpr uint32_t kGuardGapMs = 50;         // a longer pause forgets the direction
inline constexpr int32_t kGuardConfirm = 3;         // counter-movement that confirms a reversal
inline constexpr size_t kGuardRecentSize = 32;
inline constexpr size_t kGuardAxisJsonSize = 768;   // fragment buffer: at most 767 characters
inline constexpr size_t kGuardBodySize = 2048;      // body buffer: at most 2047 characters

// One axis of a session. All times are 32-bit milliseconds. Zero-initialised is "no data".
struct GuardAxis {
  uint32_t hist[kGuardIntervalMax + 1] = {};  // hist[d]: intervals of d ms; 5..500 used
  uint32_t count = 0;                         // intervals counted (sum of hist)
  uint32_t min = 0;                           // smallest interval, 0 while none
  uint32_t last = 0;                          // latest interval counted
  int8_t dir = 0;                             // 1 positive, -1 negative, 0 unknown
  uint32_t t_change = 0;                      // last direction change or start of the run
  uint32_t t_last = 0;                        // last sample, 0 before the first
  int32_t acc = 0;                            // movement against dir since the last one along it
  uint32_t recent[kGuardRecentSize] = {};     // ring of the latest intervals
  uint32_t recent_n = 0;                      // intervals ever written to recent
};

// The values of one session that its texts are made from; the owner keeps one and copies it
// under its lock to format outside it.
struct GuardSession {
  char axis = 'x';           // 'x' or 'y', as named by the UI; only reported back
  int32_t duration = 0;      // ms
  uint64_t begin = 0;        // tick at the start
  uint32_t session = 0;      // low 32 bits of begin
  uint32_t frames = 0;       // frames fed
  bool device_time_seen = false;
  bool host_time_used = false;
  GuardAxis x;
  GuardAxis y;
};

// Feeds movement m at time t (ms) to one axis. A pause of more than 50 ms forgets the
// direction; a reversal counts once the movement against the direction reaches 3, and the
// time since the previous change is counted when it is 5..500 ms. Times compare by unsigned
// difference, so a wrapping tick is fine.
void guard_axis_update(GuardAxis& axis, int32_t m, uint32_t t);

// Writes the axis statistics fragment (count, min, p5, median, last, suggest, reliable and
// the recent intervals oldest first) into out[cap]. Returns its length; when it would not
// fit whole, out is "" and the result 0.
size_t guard_axis_json(const GuardAxis& axis, char* out, size_t cap);

// Body of the "running" event of session s at tick now.
// Returns the length, or -1 when it does not fit in cap (out is then "").
int guard_running_body(const GuardSession& s, uint64_t now, char* out, size_t cap);

// Body of the final event of session s, ended at tick now for `reason`: the phase is "error"
// for "device_lost" and "shutdown", "done" otherwise. The reason is inserted escaped and, when
// the body would not fit, shortened rather than the body cut. Returns the length, or -1 when
// even an empty reason does not fit (out is then "").
int guard_final_body(const GuardSession& s, uint64_t now, const char* reason, char* out,
                     size_t cap);

// Body of the status answer while there is neither a session nor a result.
inline constexpr char kGuardIdleBody[] = "\"phase\":\"idle\"";

}  // namespace zarn
