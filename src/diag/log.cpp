/*
 * Writes diagnostic lines to a log file and to a debug window. open builds the path and writes a
 * header. vfile stamps each line with the time and the window tag, reopens the file through the
 * opener after rotate_lines_ lines, and flushes at most every 500 ms of the 32-bit tick. One mutex
 * serialises the file writes, while window lines are formatted without it and handed to the
 * poster. The free functions drop lines for a null log.
 */
#include "diag/log.h"

#include <atomic>
#include <cstring>

#include "platform/process.h"

namespace zarn {

DiagLog::DiagLog(platform::Clock& clock, FileOpener opener)
    : clock_(clock), opener_(std::move(opener)) {
  // An empty opener would make every open fail, so the platform opener fills in.
  if (!opener_) opener_ = [](const char* p) { return platform::open_log_file(p); };
}

DiagLog::~DiagLog() { close(); }

void DiagLog::set_window_poster(WindowPoster p) { poster_ = std::move(p); }

void DiagLog::set_rotate_lines(int n) {
  std::lock_guard<std::mutex> g(mu_);
  rotate_lines_ = n;
}

std::string DiagLog::path() const {
  std::lock_guard<std::mutex> g(mu_);
  return path_;
}

bool DiagLog::reopen_locked() {
  file_ = path_.empty() ? nullptr : opener_(path_.c_str());
  return file_ != nullptr;
}

void DiagLog::open(const std::string& dir) {
  std::lock_guard<std::mutex> g(mu_);
  if (file_) return;
  std::string p = dir;
  if (!p.empty() && p.back() != platform::path_separator() && p.back() != '/') {
    p += platform::path_separator();
  }
  p += kFileName;
  // The path must fit the 260-byte buffer, terminator included; otherwise no log file.
  path_ = p.size() < kPathMax ? p : std::string();
  if (reopen_locked()) {
    const platform::LocalTime t = clock_.local_time();
    std::fprintf(file_, "=== ZARN 8K Driver Debug Log Started %04d-%02d-%02d %02d:%02d:%02d ===\r\n",
                 t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::fputs("=== Tags: [DBG_OPEN] = debug window visible, [DBG_CLOSED] = debug window hidden ===\r\n\r\n",
               file_);
    std::fflush(file_);
  }
  // Counts the two header lines, and is set even when no file opened.
  line_count_ = 2;
  last_flush_ = clock_.tick32();
}

void DiagLog::write_prefix_locked(const platform::LocalTime& t, bool tag_open) {
  std::fprintf(file_, "[%02d:%02d:%02d.%03d] [%s] ", t.hour, t.minute, t.second, t.millisecond,
               tag_open ? "DBG_OPEN" : "DBG_CLOSED");
}

void DiagLog::file(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfile(fmt, ap);
  va_end(ap);
}

void DiagLog::vfile(const char* fmt, va_list ap) {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return;
  // With rotate_lines_ 3, the header (2) plus one line reach 3, so the next line rotates.
  if (line_count_ >= rotate_lines_) {
    std::fclose(file_);
    file_ = nullptr;
    if (!reopen_locked()) return;  // the file sink stays closed from here on
    const platform::LocalTime t = clock_.local_time();
    std::fprintf(file_, "=== Log Rotated at %02d:%02d:%02d ===\r\n", t.hour, t.minute, t.second);
    // The rotation banner counts as the first line of the new file.
    line_count_ = 1;
  }
  write_prefix_locked(clock_.local_time(), tag_open_);
  std::vfprintf(file_, fmt, ap);
  std::fputs("\r\n", file_);
  ++line_count_;
  const uint32_t now = clock_.tick32();
  // Unsigned subtraction survives tick wrap: last 0xFFFFFF00 and now 0xF4 give 500, which flushes.
  if (now - last_flush_ >= kFlushIntervalMs) {
    std::fflush(file_);
    last_flush_ = now;
  }
}

void DiagLog::debug_window_state(bool visible) {
  std::lock_guard<std::mutex> g(mu_);
  const bool old = tag_open_;
  tag_open_ = visible;
  // The tag is recorded even without a file, so later lines carry the right tag; only a real
  // change is written.
  if (!file_ || old == visible) return;
  const platform::LocalTime t = clock_.local_time();
  std::fprintf(file_, "[%02d:%02d:%02d.%03d] [%s] Debug window state changed to: %s\r\n", t.hour,
               t.minute, t.second, t.millisecond, visible ? "DBG_OPEN" : "DBG_CLOSED",
               visible ? "VISIBLE" : "HIDDEN");
  std::fflush(file_);
  ++line_count_;
}

void DiagLog::window(const char* fmt, ...) {
  // Tested before va_start, so a hidden window costs nothing more.
  if (!window_visible()) return;
  va_list ap;
  va_start(ap, fmt);
  vwindow(fmt, ap);
  va_end(ap);
}

void DiagLog::vwindow(const char* fmt, va_list ap) {
  if (!window_visible()) return;  // hidden: one flag test, nothing formatted
  char line[kWindowLineMax];
  const platform::LocalTime t = clock_.local_time();
  const int prefix = std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d] ", t.hour, t.minute,
                                   t.second, t.millisecond);
  // The prefix must leave room for CR LF and the terminator.
  if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof line - 2) return;
  const size_t room = kWindowLineMax - 2 - static_cast<size_t>(prefix);  // 1022 - prefix
  // Returns the untruncated length: with a 15-byte prefix and room 1007, at most 1006 characters
  // are written.
  const int text = std::vsnprintf(line + prefix, room, fmt, ap);
  if (text < 0) return;
  const size_t full = static_cast<size_t>(prefix) + static_cast<size_t>(text);
  // text 1006 gives full 1021, and 1023 < 1024 lets CR, LF and NUL fill 1021..1023; text 1007 was
  // cut and gets none.
  if (full + 2 < kWindowLineMax) {
    std::memcpy(line + full, "\r\n", 3);
  }
  // A cut text stays without CR LF, so the next line continues on the same visual line.
  if (poster_) poster_(std::string(line));
}

void DiagLog::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return;
  std::fputs("\r\n=== Log Ended ===\r\n", file_);
  std::fclose(file_);
  file_ = nullptr;
}

void log_file(DiagLog* log, const char* fmt, ...) {
  if (!log) return;
  va_list ap;
  va_start(ap, fmt);
  log->vfile(fmt, ap);
  va_end(ap);
}

void log_window(DiagLog* log, const char* fmt, ...) {
  if (!log || !log->window_visible()) return;
  va_list ap;
  va_start(ap, fmt);
  log->vwindow(fmt, ap);
  va_end(ap);
}

void log_debug_window_state(DiagLog* log, bool visible) {
  if (log) log->debug_window_state(visible);
}

}  // namespace zarn
