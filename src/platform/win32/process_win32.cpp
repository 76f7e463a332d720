#include <windows.h>
#include <share.h>
#include <timeapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "platform/win32/desktop_win32.h"
#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

// In the global namespace: the pipe name and the COM ports are machine-wide, so a driver in
// a second session (fast user switching, remote desktop) must find the first one's mutex.
// Another user's mutex is not ours to open: that fails with access denied, which counts as
// taken as well.
constexpr wchar_t kMutexName[] = L"Global\\Zarn8kDriver_SingleInstance";

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override {
    if (h_ != nullptr) CloseHandle(h_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE h_;
};

// Pipe names are case-insensitive, so the lock must be too.
std::wstring fold_case(std::wstring s) {
  if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// The default pipe keeps the well-known mutex name. Another pipe (a test driver started
// with --pipe) gets its own mutex, named after a hash of the pipe name, so drivers on
// different pipes run side by side while two on one pipe still exclude each other.
std::wstring mutex_name_for(const std::string& pipe_name) {
  const std::wstring pipe = fold_case(utf8_to_wide(pipe_name));
  if (pipe.empty() || pipe == fold_case(utf8_to_wide(default_pipe_name()))) return kMutexName;
  uint64_t h = 1469598103934665603ull;  // FNV-1a 64
  for (wchar_t c : pipe) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= (static_cast<uint32_t>(c) >> shift) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  wchar_t suffix[24];
  swprintf(suffix, sizeof suffix / sizeof suffix[0], L"_%016llX",
           static_cast<unsigned long long>(h));
  return std::wstring(kMutexName) + suffix;
}

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& pipe_name) {
  const std::wstring name = mutex_name_for(pipe_name);
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD err = GetLastError();
  if (h != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return nullptr;
  }
  // Access denied: the mutex exists but belongs to an instance with other rights (for example
  // an elevated one), so it is taken. Any other failure says nothing about another instance;
  // run without the guard rather than refuse to start.
  if (h == nullptr && err == ERROR_ACCESS_DENIED) return nullptr;
  return std::make_unique<MutexLock>(h);
}

std::string executable_dir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return "";  // longer than any Win32 path
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "";
  path.resize(slash);
  return wide_to_utf8(path);
}

char path_separator() { return '\\'; }

std::FILE* open_log_file(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  const std::wstring wpath = utf8_to_wide(path);
  if (wpath.empty()) return nullptr;
  // Binary: the log writes its own CR LF, which text mode would turn into CR CR LF.
  // _SH_DENYNO lets the user open the file in an editor while the driver runs.
  return _wfsopen(wpath.c_str(), L"wb", _SH_DENYNO);
}

namespace {

// From Windows 11 a process whose windows are all hidden (ours: the main window is never
// shown) has its timer resolution requests ignored, and 1 ms waits last a whole 15.6 ms
// tick. The process opts out. SetProcessInformation is looked up: Windows 7 lacks it, and
// systems before the Windows 11 policy refuse the class, which changes nothing there.
void keep_timer_resolution_when_hidden() {
  using SetInfoFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set_info = reinterpret_cast<SetInfoFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")));
  if (set_info == nullptr) return;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  // Control this policy and turn it off: the system keeps honouring our resolution.
  state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  state.StateMask = 0;
  set_info(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

}  // namespace

TimerResolution::TimerResolution() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {
  keep_timer_resolution_when_hidden();
}

TimerResolution::~TimerResolution() {
  if (raised_) timeEndPeriod(1);
}

void show_startup_error(const char* utf8_text, const char* utf8_caption, bool headless) {
  const char* text = utf8_text != nullptr ? utf8_text : "";
  const char* caption = utf8_caption != nullptr ? utf8_caption : "";
  if (headless || !has_visible_desktop()) {
    write_stderr_utf8(std::string(text) + "\n");
    return;
  }
  MessageBoxW(nullptr, utf8_to_wide(text).c_str(), utf8_to_wide(caption).c_str(), MB_ICONWARNING);
}

}  // namespace zarn::platform
