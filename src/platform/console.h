#pragma once
// The console of a command-line tool: is standard output a terminal, and Ctrl+C.
// Implemented in linux/console_linux.cpp and win32/console_win32.cpp. Used by zarnctl.

namespace zarn::platform {

// Whether standard output is an interactive terminal (a console window on Windows).
bool stdout_is_terminal();

// Readies a terminal standard output for UTF-8 text and cursor control. Returns whether
// the escape sequences "\x1b[K" (erase to the end of the line) work; "\r" always does.
bool prepare_terminal_output();

// From now on Ctrl+C (SIGINT on Linux, the console's Ctrl+C and Ctrl+Break on Windows) no
// longer ends the process: each press is counted instead. Call once, from the main thread.
void install_interrupt_hook();

// Presses of Ctrl+C since install_interrupt_hook. Any thread.
unsigned interrupt_count();

}  // namespace zarn::platform
