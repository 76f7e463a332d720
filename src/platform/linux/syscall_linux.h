#pragma once
// Helpers shared by the Linux backend files.
#include <poll.h>

#include <cstdint>
#include <string>

namespace zarn::platform::detail {

// CLOCK_MONOTONIC in milliseconds.
uint64_t monotonic_ms();

// poll() that restarts after EINTR with the time still left, so a signal never cuts a bound
// short. ms == kWaitForever waits without limit. Returns poll's result: >0 ready, 0 timed out,
// -1 error (errno set).
int poll_for(pollfd* fds, nfds_t count, uint32_t ms);

// The system's text for an errno value; thread-safe, unlike strerror.
std::string errno_text(int err);

// One line (a line feed is added) written whole to stderr, bypassing stdio.
void write_stderr_line(const std::string& text);

}  // namespace zarn::platform::detail
