#pragma once
// Diagnostic log: the file sink (zarn_driver_debug.log) and the debug-window sink.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "common/compiler.h"
#include "platform/clock.h"

namespace zarn {

// The driver builds one and hands it to every owner that logs; tests build their own.
class DiagLog {
 public:
  static constexpr int kRotateLines = 50000;
  static constexpr uint32_t kFlushIntervalMs = 500;
  static constexpr size_t kWindowLineMax = 1024;
  static constexpr size_t kPathMax = 260;
  static constexpr const char* kFileName = "zarn_driver_debug.log";

  // Opens a file for the log; nullptr when it cannot. Default: platform::open_log_file.
  using FileOpener = std::function<std::FILE*(const char* path)>;
  // Hands one formatted window line to the main thread. Default: dropped.
  using WindowPoster = std::function<void(std::string line)>;

  explicit DiagLog(platform::Clock& clock, FileOpener opener = {});
  ~DiagLog();
  DiagLog(const DiagLog&) = delete;
  DiagLog& operator=(const DiagLog&) = delete;

  // Builds the path DIR/zarn_driver_debug.log (no file when it does not fit 260 bytes),
  // opens it and writes the header. Empty dir: the name alone, relative to the working dir.
  void open(const std::string& dir);
  void file(const char* fmt, ...) ZARN_PRINTF(2, 3);
  void vfile(const char* fmt, va_list ap) ZARN_PRINTF(2, 0);
  void window(const char* fmt, ...) ZARN_PRINTF(2, 3);
  void vwindow(const char* fmt, va_list ap) ZARN_PRINTF(2, 0);
  void debug_window_state(bool visible);
  void close();

  // Main thread only writes it; any thread reads it.
  void set_window_visible(bool v) { window_visible_.store(v, std::memory_order_relaxed); }
  bool window_visible() const { return window_visible_.load(std::memory_order_relaxed); }
  // Wiring, before any thread logs: log_window takes no lock and reads it as is.
  void set_window_poster(WindowPoster p);
  // Tests lower the rotation count to see it happen.
  void set_rotate_lines(int n);
  std::string path() const;

 private:
  bool reopen_locked();
  void write_prefix_locked(const platform::LocalTime& t, bool tag_open);

  platform::Clock& clock_;
  FileOpener opener_;
  WindowPoster poster_;
  mutable std::mutex mu_;  // guards everything below and every write to the file
  std::string path_;
  std::FILE* file_ = nullptr;
  int line_count_ = 0;
  bool tag_open_ = false;
  uint32_t last_flush_ = 0;
  int rotate_lines_ = kRotateLines;
  std::atomic<bool> window_visible_{false};
};

// The two sinks of one log; a null log drops the line (nothing wired). log_window costs one
// flag test while the debug window is hidden.
void log_file(DiagLog* log, const char* fmt, ...) ZARN_PRINTF(2, 3);
void log_window(DiagLog* log, const char* fmt, ...) ZARN_PRINTF(2, 3);
void log_debug_window_state(DiagLog* log, bool visible);

}  // namespace zarn
