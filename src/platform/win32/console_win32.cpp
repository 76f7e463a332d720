/*
 * Counts Ctrl+C and Ctrl+Break presses, and prepares the console for UTF-8 text with escape
 * sequences. The system runs the handler on its own thread, so it only bumps an atomic counter.
 * Callers poll interrupt_count() and compare values. Presses are counted only after
 * install_interrupt_hook().
 */
#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace zarn::platform {

namespace {

// The console calls the handler on a thread of its own; only a static reaches it.
std::atomic<unsigned> g_interrupts{0};

BOOL WINAPI on_console_ctrl(DWORD type) {
  // Returning FALSE for close, logoff and shutdown lets the next handler in the list, or the
  // default exit, handle them.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}

}  // namespace

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool prepare_terminal_output() {
  SetConsoleOutputCP(CP_UTF8);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void install_interrupt_hook() { SetConsoleCtrlHandler(on_console_ctrl, TRUE); }

unsigned interrupt_count() { return g_interrupts.load(std::memory_order_relaxed); }

}  // namespace zarn::platform
