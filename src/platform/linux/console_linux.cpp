#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace zarn::platform {

namespace {

// A signal handler can reach nothing but a static; lock-free so it is safe in the handler.
std::atomic<unsigned> g_interrupts{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

extern "C" void on_sigint(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool prepare_terminal_output() { return true; }

void install_interrupt_hook() {
  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

unsigned interrupt_count() { return g_interrupts.load(std::memory_order_relaxed); }

}  // namespace zarn::platform
