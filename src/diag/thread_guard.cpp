/*
 * Runs a thread body so that an escaping exception becomes one log line and a false result;
 * logging is wrapped too, so nothing leaves this noexcept function.
 */
#include "diag/thread_guard.h"

#include <exception>

#include "diag/log.h"

namespace zarn {

bool run_guarded(DiagLog* log, const char* thread_name, const std::function<void()>& body) noexcept {
  const char* what = "unknown exception";
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
    try {
      log_file(log, "THREAD %s ended by an exception: %s", thread_name, what);
    } catch (...) {
    }
    return false;
  } catch (...) {
  }
  // Only non-standard exceptions get here, logged as "unknown exception".
  try {
    log_file(log, "THREAD %s ended by an exception: %s", thread_name, what);
  } catch (...) {
  }
  return false;
}

}  // namespace zarn
