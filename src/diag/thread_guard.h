#pragma once
// The top of every thread the driver starts: an exception that would end the thread (and,
// uncaught, the whole driver) is written to the log instead, and the caller learns of it
// so it can report the failure its own way.
#include <functional>

namespace zarn {

class DiagLog;

// Runs `body`. false when an exception ended it early; it was logged as
// "THREAD <name> ended by an exception: <what>".
bool run_guarded(DiagLog* log, const char* thread_name, const std::function<void()>& body) noexcept;

}  // namespace zarn
