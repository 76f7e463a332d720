/*
 * Builds the JSON request lines that start, connect and cancel flash jobs, and turns the driver's
 * event lines back into text for people. LineSplitter cuts the pipe's byte stream into lines, and
 * parse_event pulls the fields of one line. FlashView::feed takes each line with the current time,
 * keeps the phase, the progress counters and where the phase began, and returns a Step saying what
 * to print, whether to redraw and whether the job ended. rate, left_ms and bar only read that
 * state, so they reflect just what feed has seen.
 */
#include "zarnctl/flash_view.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/json.h"
#include "zarnctl/json_value.h"

namespace zarn::ctl {

namespace {

std::string escaped(std::string_view text) {
  // The extra byte leaves room for the terminating nul, which std::string(buf.data()) stops at.
  std::vector<char> buf(json_escaped_length(text) + 1);
  json_escape(buf.data(), buf.size(), text);
  return std::string(buf.data());
}

// A device job's events are named "iap_log", "iap_progress" and so on; any other job's are named
// "iap2_…".
const char* prefix(Job job) { return job == Job::kDevice ? "iap_" : "iap2_"; }

}  // namespace

std::string iap_start_request(std::string_view abs_path, uint32_t baud) {
  return "{\"type\":\"iap_start\",\"path\":\"" + escaped(abs_path) + "\",\"baud\":" +
         std::to_string(baud) + "}";
}

std::string towmcu_start_request(std::string_view port, std::string_view abs_path) {
  return "{\"type\":\"towmcu_start\",\"port\":\"" + escaped(port) + "\",\"path\":\"" +
         escaped(abs_path) + "\"}";
}

std::string serial_connect_request(std::string_view port) {
  return "{\"type\":\"serial_connect\",\"port\":\"" + escaped(port) + "\",\"baud\":0}";
}

std::string cancel_request(Job job) {
  return job == Job::kDevice ? "{\"type\":\"iap_cancel\"}" : "{\"type\":\"towmcu_cancel\"}";
}

bool parse_event(std::string_view line, EventFields* out) {
  *out = EventFields{};
  const std::optional<JsonValue> v = JsonValue::parse(line);
  if (!v || !v->is_object()) return false;
  out->type = v->str("type");
  out->message = v->str("message");
  out->cls = v->str("cls");
  out->status = v->str("status");
  out->error = v->str("error");
  // A code counts only when it is a string; has_code keeps an empty code apart from no code at
  // all.
  if (const JsonValue* code = v->get("code"); code != nullptr && code->is_string()) {
    out->code = code->string();
    out->has_code = true;
  }
  out->current = v->integer("current");
  out->total = v->integer("total");
  if (const JsonValue* ok = v->get("success"); ok != nullptr && ok->kind() == JsonValue::Kind::kBool) {
    out->success = ok->boolean();
  }
  // Text that is not a JSON object, or an object without a type, is rejected.
  return !out->type.empty();
}

void LineSplitter::feed(const char* data, size_t len,
                        const std::function<void(std::string_view)>& on_line) {
  pending_.append(data, len);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }
  pending_.erase(0, start);
}

std::string format_rate(double bytes_per_s) {
  char buf[32];
  // Steps at 1024: 512 gives "512 B/s", 1536 gives "1.5 KB/s", 3145728 gives "3.0 MB/s".
  if (bytes_per_s < 1024.0) {
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytes_per_s);
  } else if (bytes_per_s < 1024.0 * 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f KB/s", bytes_per_s / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes_per_s / (1024.0 * 1024.0));
  }
  return buf;
}

std::string format_duration(uint64_t ms) {
  // Rounded up: "0:00" only when nothing is left.
  const uint64_t s = (ms + 999) / 1000;
  char buf[40];
  // 1 ms rounds up to "0:01"; 65000 ms gives "1:05" with unpadded minutes; 3725000 ms gives
  // "1:02:05".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(s / 60),
                  static_cast<unsigned>(s % 60));
  }
  return buf;
}

size_t display_width(std::string_view text) {
  // Counts terminal cells: code points in the listed East Asian wide ranges take two, all else
  // one, so "漢a" is 3.
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    uint32_t cp = b;
    if (b >= 0xF0 && b < 0xF8) len = 4, cp = b & 0x07;
    else if (b >= 0xE0) len = 3, cp = b & 0x0F;
    else if (b >= 0xC0) len = 2, cp = b & 0x1F;
    if (len > 1) {
      bool ok = i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // A truncated or malformed sequence counts as one cell per byte.
      if (!ok) len = 1, cp = b;  // a stray byte takes one cell
    }
    const bool wide = len > 1 && ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                                  (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                                  (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                                  (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD));
    width += wide ? 2 : 1;
    i += len;
  }
  return width;
}

std::string printable(std::string_view text) {
  // Each control byte becomes one space, and a two-byte C1 control also becomes one space, so the
  // result can be shorter than the input.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back(' ');
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080..U+009F, which some terminals obey as controls
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

FlashView::Step FlashView::feed(std::string_view line, uint64_t now_ms) {
  // Lines that fail to parse or carry another job's prefix give an empty Step with relevant false.
  Step step;
  EventFields ev;
  if (!parse_event(line, &ev)) return step;
  const std::string p = prefix(job_);
  if (ev.type == p + "log") {
    step.relevant = true;
    const std::string text = printable(ev.message);
    step.plain = (ev.cls.empty() ? std::string("log") : printable(ev.cls)) + ": " + text;
    if (ev.cls == "err" || ev.cls == "warn") {
      if (!progress_seen_) {
        // The start was refused (or failed before any work): nothing more will follow.
        step.end = End::kRefused;
        step.error = text;
      } else {
        step.above = ev.cls + ": " + text;
      }
    }
  } else if (ev.type == p + "progress") {
    step.relevant = true;
    step.redraw = true;
    // The phase is the status up to its first space, e.g. "write" from "write 40%".
    const std::string phase = ev.status.substr(0, ev.status.find(' '));
    // A first progress event, a new phase or a counter that goes back restarts the baseline, so
    // the rate measures only the current phase.
    if (!progress_seen_ || phase != phase_ || ev.current < current_) {
      phase_ = phase;
      phase_first_current_ = ev.current;
      phase_first_ms_ = now_ms;
    }
    progress_seen_ = true;
    status_ = printable(ev.status);
    current_ = ev.current;
    total_ = ev.total;
    last_ms_ = now_ms;
    step.plain = "progress: " + status_ + " (" + std::to_string(current_) + "/" +
                 std::to_string(total_) + ")";
    if (rate_known()) {
      step.plain += ", " + format_rate(rate()) + ", " + format_duration(left_ms()) + " left";
    }
  } else if (ev.type == p + "done") {
    step.relevant = true;
    step.end = ev.success ? End::kSuccess : End::kFailure;
    step.plain = ev.success ? "done: ok" : "done: failed";
    if (!ev.success) {
      step.error = printable(ev.error);
      if (ev.has_code) step.error += " (code " + printable(ev.code) + ")";
    }
  }
  return step;
}

bool FlashView::rate_known() const {
  // Requires both blocks and time since the phase's first event, which also keeps rate and left_ms
  // from dividing by zero.
  return current_ > phase_first_current_ && last_ms_ > phase_first_ms_;
}

double FlashView::rate() const {
  // Blocks since the phase began, times kBlockBytes, per second: 50 blocks over 2000 ms is 25
  // blocks per second.
  return static_cast<double>(current_ - phase_first_current_) * kBlockBytes * 1000.0 /
         static_cast<double>(last_ms_ - phase_first_ms_);
}

uint64_t FlashView::left_ms() const {
  // Call only when rate_known; otherwise done is zero.
  if (total_ <= current_) return 0;
  const auto done = static_cast<uint64_t>(current_ - phase_first_current_);
  // Linear extrapolation: 30 blocks done in 6000 ms with 60 left gives 12000 ms.
  return static_cast<uint64_t>(total_ - current_) * (last_ms_ - phase_first_ms_) / done;
}

std::string FlashView::bar() const {
  // The clamp keeps counters past total or below zero from making a negative or overlong bar.
  int64_t filled = total_ > 0 ? current_ * kBarCells / total_ : 0;
  filled = std::clamp<int64_t>(filled, 0, kBarCells);
  std::string out = status_ + " [";
  out.append(static_cast<size_t>(filled), '#');
  out.append(static_cast<size_t>(kBarCells - filled), '-');
  out += "] " + std::to_string(current_) + "/" + std::to_string(total_) + "  ";
  out += rate_known() ? format_rate(rate()) : std::string("-- B/s");
  out += "  ";
  // A finished transfer shows "0:00" even when no rate is known yet.
  if (total_ > 0 && current_ >= total_) {
    out += "0:00";
  } else {
    out += rate_known() ? format_duration(left_ms()) : std::string("--:--");
  }
  out += " left";
  return out;
}

}  // namespace zarn::ctl
