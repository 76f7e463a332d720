// Windows entry point: arguments to UTF-8, then the portable driver.
#include <windows.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/win32/text_win32.h"

namespace {

bool has_std_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  return has_std_handle(which) && GetConsoleMode(GetStdHandle(which), &mode);
}

// Redirected output (a pipe, a file, the pipes of a test under Wine) is inherited even by a
// GUI program, and is kept. Started from a terminal a GUI program has no handles at all:
// it attaches to that terminal so that --help, --version and start-up errors reach it.
// Started at logon there is no parent console and nothing happens.
void reopen_on_console(FILE* stream, DWORD which) {
  if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
  // The handle too: the UTF-16 console writes and the code page check go by it.
  const intptr_t h = _get_osfhandle(_fileno(stream));
  if (h != -1) SetStdHandle(which, reinterpret_cast<HANDLE>(h));
}

void attach_parent_console() {
  const bool out = has_std_handle(STD_OUTPUT_HANDLE);
  const bool err = has_std_handle(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) reopen_on_console(stdout, STD_OUTPUT_HANDLE);
  if (!err) reopen_on_console(stderr, STD_ERROR_HANDLE);
}

// The driver prints UTF-8; a console shows it right only with the UTF-8 output code page.
// The terminal gets its own code page back when we are done.
class ConsoleUtf8 {
 public:
  ConsoleUtf8() {
    if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
    old_cp_ = GetConsoleOutputCP();
    if (old_cp_ != 0 && old_cp_ != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
  }
  ~ConsoleUtf8() {
    if (old_cp_ != 0 && old_cp_ != CP_UTF8) SetConsoleOutputCP(old_cp_);
  }
  ConsoleUtf8(const ConsoleUtf8&) = delete;
  ConsoleUtf8& operator=(const ConsoleUtf8&) = delete;

 private:
  UINT old_cp_ = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  attach_parent_console();
  ConsoleUtf8 utf8_console;
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.push_back(zarn::platform::wide_to_utf8(argv[i]));
  return zarn::driver_main(args);
}
