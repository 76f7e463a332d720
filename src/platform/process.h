#pragma once
// Process-level services: single-instance lock, executable location, log file creation,
// message to the user.
#include <cstdio>
#include <memory>
#include <string>

namespace zarn::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the single-instance lock that belongs to pipe `pipe_name` (Win32: the mutex
// Zarn8kDriver_SingleInstance; Linux: flock on pipe_name + ".lock"). nullptr when another
// instance holds it.
std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& pipe_name);

// Directory of the running executable, without a trailing separator; "" if unknown.
std::string executable_dir();

// Path separator of this platform ('\\' or '/').
char path_separator();

// Creates or truncates a log file that other programs may read while it is open
// (Win32 _SH_DENYNO; Linux created owner-only). nullptr on failure.
std::FILE* open_log_file(const char* path);

// Raises the system timer resolution to 1 ms for the life of the object (Windows); nothing
// elsewhere.
class TimerResolution {
 public:
  TimerResolution();
  ~TimerResolution();
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

 private:
  [[maybe_unused]] bool raised_ = false;  // Windows only
};

// Tells the user something went wrong at start-up: stderr on Linux (and a message box where
// a desktop exists); a message box on Windows unless headless, where stderr is used.
void show_startup_error(const char* utf8_text, const char* utf8_caption, bool headless);

}  // namespace zarn::platform
