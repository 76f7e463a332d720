#pragma once
// What `zarnctl flash` and `flash-board` make of the update job's events: the request lines
// they send, the reading of event lines, and the text shown for them (one plain line per
// event, or the one progress line of a terminal). Pure: time is an input, nothing is
// printed here, so every output can be checked byte for byte.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn::ctl {

// Which job a command follows: the device's own update ("iap_*" events) or the two-MCU
// board's ("iap2_*").
enum class Job { kDevice, kBoard };

// Request lines, without the line feed; texts JSON-escaped.
std::string iap_start_request(std::string_view abs_path, uint32_t baud);
std::string towmcu_start_request(std::string_view port, std::string_view abs_path);
std::string serial_connect_request(std::string_view port);
std::string cancel_request(Job job);

// The members of one event line that the flash commands read.
struct EventFields {
  std::string type;
  std::string message, cls;  // log lines
  int64_t current = 0, total = 0;
  std::string status;  // progress
  bool success = false;
  std::string error, code;  // done
  bool has_code = false;
};

// Reads a flat JSON object line (nested values are skipped). false: not such a line.
bool parse_event(std::string_view line, EventFields* out);

// Splits a byte stream into lines; a partial line waits for the rest.
class LineSplitter {
 public:
  void feed(const char* data, size_t len, const std::function<void(std::string_view)>& on_line);

 private:
  std::string pending_;
};

// "660 B/s", "1.5 KB/s", "2.0 MB/s".
std::string format_rate(double bytes_per_s);
// "0:07", "12:00", "1:02:03".
std::string format_duration(uint64_t ms);
// Terminal columns the UTF-8 text takes (CJK and full-width characters count two).
size_t display_width(std::string_view text);
// The text with C0 and C1 control characters replaced by blanks, so that no event text
// can move the cursor or end a line.
std::string printable(std::string_view text);

class FlashView {
 public:
  enum class End { kNone, kSuccess, kFailure, kRefused };

  struct Step {
    bool relevant = false;   // an event of this job
    bool redraw = false;     // terminal: the progress line changed
    std::string plain;       // plain mode: the line for this event ("" for none), no line feed
    std::string above;       // terminal mode: a log line to print above the bar, no line feed
    End end = End::kNone;
    std::string error;       // kFailure / kRefused: the text, with " (code X)" when given
  };

  explicit FlashView(Job job) : job_(job) {}

  // One event line, received at now_ms (any monotonic millisecond clock).
  Step feed(std::string_view line, uint64_t now_ms);

  // The terminal's progress line, e.g.
  // "编程 11/25 [##########--------------] 11/25  660 B/s  0:05 left".
  std::string bar() const;

  bool progress_seen() const { return progress_seen_; }

  static constexpr int kBarCells = 24;
  static constexpr int kBlockBytes = 60;

 private:
  // Blocks of the current phase per time since its first progress event.
  bool rate_known() const;
  double rate() const;
  uint64_t left_ms() const;

  Job job_;
  bool progress_seen_ = false;
  std::string status_;
  std::string phase_;  // the status up to its first blank
  int64_t current_ = 0, total_ = 0;
  int64_t phase_first_current_ = 0;
  uint64_t phase_first_ms_ = 0, last_ms_ = 0;
};

}  // namespace zarn::ctl
