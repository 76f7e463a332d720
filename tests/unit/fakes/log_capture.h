#pragma once
// A diagnostic log of the test's own, written to a file in a temporary directory and read
// back as lines without their time and tag. Hand log() to whatever the test builds.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fakes/fake_serial_port.h"

namespace zarn::fakes {

class LogCapture {
 public:
  // "[hh:mm:ss.mmm] " before every window line.
  static constexpr size_t kWindowPrefix = 15;

  // window_shown: the debug window counts as visible, so window lines are kept too.
  explicit LogCapture(bool window_shown = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  DiagLog* log() { return log_.get(); }
  // Whole file lines so far (the header and footer left out).
  std::vector<std::string> lines();
  // File lines that start with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix);
  // Window lines so far, without their time and CR LF.
  std::vector<std::string> window_lines();

 private:
  FakeClock clock_{kSerialClockStartMs};
  std::filesystem::path dir_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  std::vector<std::string> window_;  // guarded by mu_
  std::unique_ptr<DiagLog> log_;
};

}  // namespace zarn::fakes
