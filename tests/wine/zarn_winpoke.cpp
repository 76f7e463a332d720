// zarn-winpoke: reaches into the driver's desktop from another process, for the Wine tests.
// It finds the driver's windows, posts what a user's clicks would, and reads back window
// texts, the open popup menu, a message box and an .exe's resources. Output is UTF-8.
//
//   zarn-winpoke [--timeout MS] find CLASS [--visible 0|1]
//   zarn-winpoke [--timeout MS] command ID | tray-rclick | tray-lclick | close CLASS
//   zarn-winpoke [--timeout MS] debug-text | menu | menu-close | box | box-close
//   zarn-winpoke version-info PATH
//   zarn-winpoke taskbar [--announce]
//   zarn-winpoke [--timeout MS] texts CLASS | click CLASS ID
//   zarn-winpoke [--timeout MS] endsession 0|1 | devicechange CODE | close-server PIPE...
//   zarn-winpoke [--timeout MS] power EVENT PIPE...   (EVENT: suspend, resume-automatic,
//                                                      resume-suspend, status-change or a code)
//
// Exit 0 on success, 1 when the window (or file) is not found within the time-out (default
// 5000 ms; windows are polled), 2 on bad usage.
#include <windows.h>
#include <shellapi.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "zarn_winpoke_menu.h"

namespace {

using zarn_winpoke::utf8;

constexpr wchar_t kMainClass[] = L"Zarn8kDriverClass";
constexpr wchar_t kDebugClass[] = L"ZarnDebugClass";
constexpr wchar_t kMenuClass[] = L"#32768";
constexpr wchar_t kBoxClass[] = L"#32770";
constexpr UINT kTrayNotify = WM_USER + 1;
constexpr WORD kBoxTextId = 0xFFFF;
constexpr int kBoxIconId = 20;  // the icon static of a message box
constexpr UINT kTrayIconId = 1;
constexpr DWORD kPollMs = 50;
constexpr UINT kSendTimeoutMs = 3000;

enum Exit { kOk = 0, kNotFound = 1, kUsage = 2 };

DWORD g_timeout_ms = 5000;

// Straight bytes to a file or pipe (what the tests read); UTF-16 to a console.
void out(const std::string& text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    }
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void line(const std::string& text) { out(text + "\n"); }

void err(const std::string& text) {
  std::string l = "zarn-winpoke: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), l.data(), static_cast<DWORD>(l.size()), &written,
            nullptr);
}

std::string hex_handle(const void* h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return buf;
}

std::wstring class_of(HWND hwnd) {
  wchar_t buf[256];
  int n = GetClassNameW(hwnd, buf, 256);
  return std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0));
}

std::wstring caption_of(HWND hwnd) {
  // For another process's window this is the caption the system keeps, not a WM_GETTEXT.
  int len = GetWindowTextLengthW(hwnd);
  std::wstring w(static_cast<size_t>(len) + 1, L'\0');
  int n = GetWindowTextW(hwnd, w.data(), len + 1);
  w.resize(static_cast<size_t>(n > 0 ? n : 0));
  return w;
}

// The current text of a control, asked of its own thread (an edit's caption is stale).
bool control_text(HWND hwnd, std::wstring* text) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                           &len)) {
    return false;
  }
  std::wstring w(static_cast<size_t>(len) + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, static_cast<WPARAM>(len + 1),
                           reinterpret_cast<LPARAM>(w.data()), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                           &got)) {
    return false;
  }
  w.resize(static_cast<size_t>(got));
  *text = w;
  return true;
}

struct Search {
  const wchar_t* cls;
  int visible;  // -1 any, 0 hidden, 1 visible
  HWND found;
};

BOOL CALLBACK match_window(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  if (_wcsicmp(class_of(hwnd).c_str(), s->cls) != 0) return TRUE;
  if (s->visible >= 0 && (IsWindowVisible(hwnd) ? 1 : 0) != s->visible) return TRUE;
  s->found = hwnd;
  return FALSE;
}

HWND find_once(const wchar_t* cls, int visible) {
  Search s{cls, visible, nullptr};
  EnumWindows(&match_window, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// A top-level window of the class (in the wanted visibility), polled until the time-out.
HWND find_window(const wchar_t* cls, int visible = -1) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND hwnd = find_once(cls, visible)) return hwnd;
    if (GetTickCount() - start >= g_timeout_ms) return nullptr;
    Sleep(kPollMs);
  }
}

HWND find_or_report(const wchar_t* cls, int visible = -1) {
  HWND hwnd = find_window(cls, visible);
  if (hwnd == nullptr) {
    std::string what = "no window of class " + utf8(cls);
    if (visible >= 0) what += visible ? " (visible)" : " (hidden)";
    err(what + " within " + std::to_string(g_timeout_ms) + " ms");
  }
  return hwnd;
}

bool wait_gone(HWND hwnd, DWORD ms) {
  const DWORD start = GetTickCount();
  while (IsWindow(hwnd) && IsWindowVisible(hwnd)) {
    if (GetTickCount() - start >= ms) return false;
    Sleep(kPollMs);
  }
  return true;
}

bool parse_uint(const std::wstring& s, unsigned long max, unsigned long* value) {
  if (s.empty() || s.size() > 10) return false;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return false;
  }
  unsigned long v = std::wcstoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *value = v;
  return true;
}

// --- subcommands ---------------------------------------------------------------------------

int cmd_find(const std::wstring& cls, int visible) {
  HWND hwnd = find_or_report(cls.c_str(), visible);
  if (hwnd == nullptr) return kNotFound;
  RECT r{};
  GetWindowRect(hwnd, &r);
  line("hwnd=" + hex_handle(hwnd) + " visible=" + (IsWindowVisible(hwnd) ? "1" : "0") +
       " title=" + utf8(caption_of(hwnd)) + " w=" + std::to_string(r.right - r.left) +
       " h=" + std::to_string(r.bottom - r.top));
  return kOk;
}

int post_to_main(UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = find_or_report(kMainClass);
  if (hwnd == nullptr) return kNotFound;
  if (!PostMessageW(hwnd, msg, wp, lp)) {
    err("PostMessage failed: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  return kOk;
}

// What Windows does at logoff: asks every top-level window (WM_QUERYENDSESSION), then tells
// it whether the session ends (WM_ENDSESSION). Both sent, as the system sends them: once the
// second returns, the process may be ended at any moment. Prints the answer to the question,
// then "ended" when the second message has returned.
int cmd_end_session(bool ends) {
  HWND hwnd = find_or_report(kMainClass);
  if (hwnd == nullptr) return kNotFound;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                           g_timeout_ms, &answer)) {
    err("WM_QUERYENDSESSION not answered: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  line("query=" + std::to_string(answer));
  if (!SendMessageTimeoutW(hwnd, WM_ENDSESSION, ends ? TRUE : FALSE, ENDSESSION_LOGOFF,
                           SMTO_NORMAL, g_timeout_ms, &answer)) {
    err("WM_ENDSESSION not answered: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  line("ended");
  return kOk;
}

// A device change as the system announces it to every top-level window: CODE is the
// WM_DEVICECHANGE wParam (DBT_*). The arrival and removal codes carry a COM-port interface
// record, as the real ones do; the others none (DBT_DEVNODES_CHANGED has none).
int cmd_device_change(unsigned long code) {
  DEV_BROADCAST_DEVICEINTERFACE_W port{};
  port.dbcc_size = sizeof port;
  port.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  port.dbcc_classguid = {0x86E0D1E0, 0x8089, 0x11D0,  // GUID_DEVINTERFACE_COMPORT
                         {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
  const LPARAM lp = (code & 0x8000) != 0 ? reinterpret_cast<LPARAM>(&port) : 0;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, code, lp, SMTO_ABORTIFHUNG,
                           g_timeout_ms, &answer)) {
    err("WM_DEVICECHANGE broadcast failed: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  return kOk;
}

// The process that serves the first of PIPES it can connect to (a busy one is skipped,
// and all are tried again until the time-out); 0 when none answers.
ULONG pipe_server_pid(const std::vector<std::wstring>& pipes) {
  const DWORD start = GetTickCount();
  for (;;) {
    for (const std::wstring& pipe : pipes) {
      HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      ULONG pid = 0;
      const BOOL ok = GetNamedPipeServerProcessId(h, &pid);
      CloseHandle(h);
      if (ok && pid != 0) return pid;
    }
    if (GetTickCount() - start >= g_timeout_ms) return 0;
    Sleep(kPollMs);
  }
}

struct MainOfProcess {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK find_main_of_process(HWND hwnd, LPARAM lp) {
  auto* want = reinterpret_cast<MainOfProcess*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != want->pid || class_of(hwnd) != kMainClass) return TRUE;
  want->found = hwnd;
  return FALSE;
}

// The main window of the one driver that serves PIPES, when several run side by side;
// nullptr (reported) when there is none.
HWND main_of_pipe_server(const std::vector<std::wstring>& pipes, ULONG* pid) {
  *pid = pipe_server_pid(pipes);
  if (*pid == 0) {
    err("no server answers on " + utf8(pipes.front()));
    return nullptr;
  }
  MainOfProcess want{*pid, nullptr};
  EnumWindows(&find_main_of_process, reinterpret_cast<LPARAM>(&want));
  if (want.found == nullptr) err("no main window of process " + std::to_string(*pid));
  return want.found;
}

// The orderly end the installer uses (WM_CLOSE to the main window), aimed at the driver
// that serves PIPES. A GUI program gets no Ctrl+C.
int cmd_close_server(const std::vector<std::wstring>& pipes) {
  ULONG pid = 0;
  HWND hwnd = main_of_pipe_server(pipes, &pid);
  if (hwnd == nullptr) return kNotFound;
  if (!PostMessageW(hwnd, WM_CLOSE, 0, 0)) {
    err("PostMessage failed: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  line("closed hwnd=" + hex_handle(hwnd) + " pid=" + std::to_string(pid));
  return kOk;
}

// A power event as the system sends it (WM_POWERBROADCAST, sent, not posted) to the main
// window of the driver that serves PIPES. EVENT is a PBT_ code or one of the names below.
// Prints "answer=N" with the window's answer (1 is TRUE).
bool parse_power_event(const std::wstring& name, unsigned long* code) {
  static const struct {
    const wchar_t* name;
    unsigned long code;
  } kNames[] = {
      {L"suspend", PBT_APMSUSPEND},
      {L"resume-automatic", PBT_APMRESUMEAUTOMATIC},
      {L"resume-suspend", PBT_APMRESUMESUSPEND},
      {L"status-change", PBT_APMPOWERSTATUSCHANGE},
  };
  for (const auto& n : kNames) {
    if (name == n.name) {
      *code = n.code;
      return true;
    }
  }
  return parse_uint(name, 0xFFFF, code);
}

int cmd_power(unsigned long code, const std::vector<std::wstring>& pipes) {
  ULONG pid = 0;
  HWND hwnd = main_of_pipe_server(pipes, &pid);
  if (hwnd == nullptr) return kNotFound;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(hwnd, WM_POWERBROADCAST, code, 0, SMTO_ABORTIFHUNG, g_timeout_ms,
                           &answer)) {
    err("WM_POWERBROADCAST not answered: " + std::to_string(GetLastError()));
    return kNotFound;
  }
  line("answer=" + std::to_string(static_cast<unsigned long long>(answer)));
  return kOk;
}

int cmd_close(const std::wstring& cls) {
  HWND hwnd = find_or_report(cls.c_str());
  if (hwnd == nullptr) return kNotFound;
  return PostMessageW(hwnd, WM_CLOSE, 0, 0) ? kOk : kNotFound;
}

int cmd_debug_text() {
  HWND dbg = find_or_report(kDebugClass);
  if (dbg == nullptr) return kNotFound;
  HWND edit = FindWindowExW(dbg, nullptr, L"Edit", nullptr);
  std::wstring text;
  if (edit == nullptr || !control_text(edit, &text)) {
    err("the debug window has no readable edit control");
    return kNotFound;
  }
  out(utf8(text));
  return kOk;
}

// Wine keeps a menu's items from every other process: then the menu is read inside the
// driver, by the hook DLL beside this program, on the menu's own thread.
int menu_through_hook(HWND popup, std::string* text) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dll(self, n);
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"zarn-winpoke-hook.dll";
  HMODULE mod = LoadLibraryW(dll.c_str());
  auto proc = mod != nullptr ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(
                                   GetProcAddress(mod, "zarn_winpoke_get_message")))
                             : nullptr;
  if (proc == nullptr) {
    err("cannot load " + utf8(dll));
    return kNotFound;
  }
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  zarn_winpoke::kMenuMappingSize, zarn_winpoke::kMenuMapping);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, zarn_winpoke::kMenuDone);
  void* view = map != nullptr ? MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0) : nullptr;
  const DWORD thread = GetWindowThreadProcessId(popup, nullptr);
  HHOOK hook = view != nullptr && done != nullptr
                   ? SetWindowsHookExW(WH_GETMESSAGE, proc, mod, thread)
                   : nullptr;
  int rc = kNotFound;
  if (hook == nullptr) {
    err("cannot hook the menu's thread: " + std::to_string(GetLastError()));
  } else {
    ResetEvent(done);
    const UINT request = RegisterWindowMessageW(zarn_winpoke::kMenuRequest);
    const WPARAM token = (static_cast<WPARAM>(GetCurrentProcessId()) << 16) ^ GetTickCount();
    PostMessageW(popup, request, token | 1, 0);
    if (WaitForSingleObject(done, g_timeout_ms) != WAIT_OBJECT_0) {
      err("no answer from inside the driver");
    } else {
      DWORD len = 0;
      std::memcpy(&len, view, sizeof len);
      text->assign(static_cast<const char*>(view) + sizeof len, len);
      if (!text->empty() && (*text)[0] == '!') {
        err(text->substr(1));
      } else {
        rc = kOk;
      }
    }
    UnhookWindowsHookEx(hook);
  }
  if (view != nullptr) UnmapViewOfFile(view);
  if (map != nullptr) CloseHandle(map);
  if (done != nullptr) CloseHandle(done);
  FreeLibrary(mod);
  return rc;
}

int cmd_menu() {
  HWND popup = find_or_report(kMenuClass, 1);
  if (popup == nullptr) return kNotFound;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(popup, zarn_winpoke::kGetHmenu, 0, 0, SMTO_ABORTIFHUNG,
                           kSendTimeoutMs, &result) ||
      result == 0) {
    err("the popup menu gave no menu handle");
    return kNotFound;
  }
  HMENU menu = reinterpret_cast<HMENU>(result);
  std::string text;
  if (GetMenuItemCount(menu) >= 0) {
    text = zarn_winpoke::format_menu(menu);
  } else if (int rc = menu_through_hook(popup, &text); rc != kOk) {
    return rc;
  }
  out(text);
  return kOk;
}

int cmd_menu_close() {
  HWND popup = find_or_report(kMenuClass, 1);
  if (popup == nullptr) return kNotFound;
  HWND owner = GetWindow(popup, GW_OWNER);
  if (owner == nullptr) owner = find_once(kMainClass, -1);
  const DWORD start = GetTickCount();
  // Escape closes one level of submenus per press; cancel mode ends the whole menu.
  while (find_once(kMenuClass, 1) != nullptr) {
    if (GetTickCount() - start >= g_timeout_ms) {
      err("the popup menu is still open");
      return kNotFound;
    }
    HWND top = find_once(kMenuClass, 1);
    PostMessageW(top, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(top, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001u));
    PostMessageW(top, WM_CANCELMODE, 0, 0);
    if (owner != nullptr) PostMessageW(owner, WM_CANCELMODE, 0, 0);
    Sleep(200);
  }
  return kOk;
}

BOOL CALLBACK match_icon_static(HWND hwnd, LPARAM lp) {
  if (_wcsicmp(class_of(hwnd).c_str(), L"Static") != 0) return TRUE;
  if ((GetWindowLongW(hwnd, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) return TRUE;
  *reinterpret_cast<HWND*>(lp) = hwnd;
  return FALSE;
}

std::string box_icon(HWND box) {
  // Windows numbers the icon static 20; other systems differ, so look for it by style too.
  HWND icon_ctl = GetDlgItem(box, kBoxIconId);
  if (icon_ctl == nullptr) EnumChildWindows(box, &match_icon_static, reinterpret_cast<LPARAM>(&icon_ctl));
  if (icon_ctl == nullptr || !IsWindowVisible(icon_ctl)) return "none";
  DWORD_PTR icon = 0;
  if (!SendMessageTimeoutW(icon_ctl, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                           &icon) ||
      icon == 0) {
    return "unknown";
  }
  // The system's icons are shared: the same handle in every process.
  struct Kind {
    LPCWSTR id;
    const char* name;
  };
  const Kind kinds[] = {{IDI_ERROR, "error"},
                        {IDI_WARNING, "warning"},
                        {IDI_INFORMATION, "information"},
                        {IDI_QUESTION, "question"}};
  for (const Kind& k : kinds) {
    if (reinterpret_cast<DWORD_PTR>(LoadIconW(nullptr, k.id)) == icon) return k.name;
  }
  return "unknown";
}

int cmd_box() {
  HWND box = find_or_report(kBoxClass, 1);
  if (box == nullptr) return kNotFound;
  std::wstring text;
  HWND label = GetDlgItem(box, kBoxTextId);
  if (label == nullptr || !control_text(label, &text)) text.clear();
  line("caption=" + utf8(caption_of(box)));
  // The text may span lines: each one on its own output line.
  std::string t = utf8(text);
  size_t begin = 0;
  for (;;) {
    size_t end = t.find('\n', begin);
    std::string part = t.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    line("text=" + part);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  line("icon=" + box_icon(box));
  return kOk;
}

// The shown window of CLASS (a dialog such as a setup program's): its caption, then
// "ID<TAB>TEXT" for each shown descendant control that has a text (line ends as spaces).
BOOL CALLBACK print_control(HWND hwnd, LPARAM) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  std::wstring text;
  if (!control_text(hwnd, &text) || text.empty()) return TRUE;
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  line(std::to_string(GetDlgCtrlID(hwnd)) + "\t" + utf8(text));
  return TRUE;
}

int cmd_texts(const std::wstring& cls) {
  HWND window = find_or_report(cls.c_str(), 1);
  if (window == nullptr) return kNotFound;
  line("caption=" + utf8(caption_of(window)));
  EnumChildWindows(window, &print_control, 0);
  return kOk;
}

// Clicks the button with dialog id ID of the shown window of CLASS, as the user would.
int cmd_click(const std::wstring& cls, int id) {
  HWND window = find_or_report(cls.c_str(), 1);
  if (window == nullptr) return kNotFound;
  HWND button = GetDlgItem(window, id);
  if (button == nullptr || !IsWindowEnabled(button)) {
    err("no enabled control " + std::to_string(id));
    return kNotFound;
  }
  PostMessageW(button, BM_CLICK, 0, 0);
  return kOk;
}

int cmd_box_close() {
  HWND box = find_or_report(kBoxClass, 1);
  if (box == nullptr) return kNotFound;
  for (int id : {IDOK, IDCANCEL}) {
    HWND button = GetDlgItem(box, id);
    if (button == nullptr) continue;
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &ignored);
    if (wait_gone(box, 1000)) return kOk;
    // A click needs the button's own mouse capture; the command itself does not.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    if (wait_gone(box, g_timeout_ms)) return kOk;
  }
  err("the message box did not close");
  return kNotFound;
}

std::string version_string(const std::vector<BYTE>& block, const wchar_t* prefix,
                           const wchar_t* name) {
  std::wstring key = std::wstring(prefix) + name;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &len) || value == nullptr || len == 0) {
    return {};
  }
  std::wstring w(static_cast<const wchar_t*>(value), len);
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return utf8(w);
}

BOOL CALLBACK note_resource(HMODULE, LPCWSTR, LPWSTR, LONG_PTR found) {
  *reinterpret_cast<bool*>(found) = true;
  return FALSE;
}

// The value of the first <tag ...>value</tag> in the manifest, or empty.
std::string xml_value(const std::string& xml, const std::string& tag) {
  size_t pos = 0;
  for (;;) {
    pos = xml.find("<" + tag, pos);
    if (pos == std::string::npos) return {};
    char next = pos + tag.size() + 1 < xml.size() ? xml[pos + tag.size() + 1] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
    pos += tag.size() + 1;
  }
  size_t open_end = xml.find('>', pos);
  size_t close = xml.find("</" + tag, open_end);
  if (open_end == std::string::npos || close == std::string::npos) return {};
  std::string v = xml.substr(open_end + 1, close - open_end - 1);
  const char* ws = " \t\r\n";
  size_t b = v.find_first_not_of(ws);
  size_t e = v.find_last_not_of(ws);
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

int cmd_version_info(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    err("no such file: " + utf8(path));
    return kNotFound;
  }
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  std::vector<BYTE> block(size);
  std::wstring prefix;
  if (size != 0 && GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    struct Translation {
      WORD lang;
      WORD codepage;
    };
    Translation* tr = nullptr;
    UINT len = 0;
    wchar_t buf[64];
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                       reinterpret_cast<void**>(&tr), &len) &&
        tr != nullptr && len >= sizeof(Translation)) {
      std::swprintf(buf, 64, L"\\StringFileInfo\\%04x%04x\\", tr->lang, tr->codepage);
    } else {
      std::swprintf(buf, 64, L"\\StringFileInfo\\040904b0\\");
    }
    prefix = buf;
  } else {
    block.clear();
  }
  for (const wchar_t* name :
       {L"ProductName", L"FileVersion", L"ProductVersion", L"FileDescription"}) {
    line(utf8(name) + "=" + (block.empty() ? std::string() : version_string(block, prefix.c_str(), name)));
  }

  HMODULE mod = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  bool icon = false;
  std::string dpi;
  if (mod != nullptr) {
    EnumResourceNamesW(mod, RT_GROUP_ICON, &note_resource, reinterpret_cast<LONG_PTR>(&icon));
    if (HRSRC res = FindResourceW(mod, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
      HGLOBAL data = LoadResource(mod, res);
      const char* bytes = data != nullptr ? static_cast<const char*>(LockResource(data)) : nullptr;
      if (bytes != nullptr) {
        std::string xml(bytes, SizeofResource(mod, res));
        for (const char* tag : {"dpiAware", "dpiAwareness"}) {
          std::string v = xml_value(xml, tag);
          if (v.empty()) continue;
          if (!dpi.empty()) dpi += ",";
          dpi += std::string(tag) + ":" + v;
        }
      }
    }
    FreeLibrary(mod);
  }
  line(std::string("icon=") + (icon ? "yes" : "no"));
  line("manifest-dpi=" + (dpi.empty() ? std::string("none") : dpi));
  return kOk;
}

// A stand-in for Explorer's taskbar, to see tray icons where the null graphics driver has
// none: a top-level window of class Shell_TrayWnd, where Shell_NotifyIconW delivers each
// icon notification as WM_COPYDATA. Prints "ready HWND" once it exists (after announcing
// itself with the registered TaskbarCreated message to every top-level window, as a
// restarted Explorer does, when --announce is given), then one line per notification:
// "notify DWDATA SENDER ok|refused TIP" with the tooltip found in the data ("-" for none;
// Wine's notification data carries it as UTF-16; DWDATA is the NIM_ code there). Like
// Explorer it keeps one icon per sending window: a second add, or a change or removal of
// an icon it does not have, is refused. A line "announce" on stdin announces it again;
// it ends, with its window, when stdin closes.
constexpr wchar_t kTaskbarClass[] = L"Shell_TrayWnd";
constexpr wchar_t kTooltipPrefix[] = L"ZARN 8K Driver";
constexpr UINT kMsgAnnounce = WM_APP + 1;
std::vector<HWND> g_icons;  // the senders that have an icon here (main thread)

void announce_taskbar() {
  SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

std::string tooltip_in(const void* data, size_t size) {
  const size_t units = size / sizeof(wchar_t);
  const size_t plen = std::wcslen(kTooltipPrefix);
  std::wstring w(units, L'\0');
  std::memcpy(w.data(), data, units * sizeof(wchar_t));
  // Byte offsets of the fields may be odd: look at both alignments.
  for (int shift = 0; shift < 2; ++shift) {
    if (shift == 1) {
      if (size < 1 + sizeof(wchar_t)) break;
      const size_t u1 = (size - 1) / sizeof(wchar_t);
      w.assign(u1, L'\0');
      std::memcpy(w.data(), static_cast<const char*>(data) + 1, u1 * sizeof(wchar_t));
    }
    const size_t at = w.find(kTooltipPrefix, 0, plen);
    if (at == std::wstring::npos) continue;
    size_t end = w.find(L'\0', at);
    if (end == std::wstring::npos) end = w.size();
    return utf8(w.substr(at, end - at));
  }
  return "-";
}

LRESULT CALLBACK taskbar_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      if (cds == nullptr) return FALSE;
      const HWND sender = reinterpret_cast<HWND>(wp);
      auto it = std::find(g_icons.begin(), g_icons.end(), sender);
      const bool known = it != g_icons.end();
      bool ok = true;
      if (cds->dwData == NIM_ADD) {
        ok = !known;
        if (ok) g_icons.push_back(sender);
      } else if (cds->dwData == NIM_MODIFY) {
        ok = known;
      } else if (cds->dwData == NIM_DELETE) {
        ok = known;
        if (ok) g_icons.erase(it);
      }
      line("notify " + std::to_string(static_cast<unsigned long long>(cds->dwData)) + " " +
           hex_handle(sender) + (ok ? " ok " : " refused ") +
           tooltip_in(cds->lpData, cds->lpData != nullptr ? cds->cbData : 0));
      return ok ? TRUE : FALSE;
    }
    case kMsgAnnounce:
      announce_taskbar();
      line("announced");
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

DWORD WINAPI read_stdin(void* param) {
  HWND hwnd = static_cast<HWND>(param);
  std::string pending;
  char buf[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
      if (cmd == "announce") PostMessageW(hwnd, kMsgAnnounce, 0, 0);
    }
  }
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return 0;
}

int cmd_taskbar(bool announce) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &taskbar_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kTaskbarClass;
  if (RegisterClassExW(&wc) == 0) {
    err("cannot register " + utf8(kTaskbarClass));
    return kNotFound;
  }
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kTaskbarClass, L"", WS_POPUP, 0, 0, 1, 1,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    err("cannot create the taskbar window");
    return kNotFound;
  }
  if (announce) announce_taskbar();
  line("ready " + hex_handle(hwnd));
  HANDLE reader = CreateThread(nullptr, 0, &read_stdin, hwnd, 0, nullptr);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (reader != nullptr) CloseHandle(reader);
  return kOk;
}

int usage() {
  err("usage: zarn-winpoke [--timeout MS] find CLASS [--visible 0|1] | command ID | "
      "tray-rclick | tray-lclick | close CLASS | debug-text | menu | menu-close | box | "
      "box-close | version-info PATH | taskbar [--announce] | texts CLASS | click CLASS ID | "
      "endsession 0|1 | devicechange CODE | close-server PIPE... | power EVENT PIPE...");
  return kUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args;
  int visible = -1;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--timeout" || a == L"--visible") {
      unsigned long v = 0;
      if (i + 1 >= argc || !parse_uint(argv[i + 1], a == L"--visible" ? 1 : 3600000, &v)) {
        return usage();
      }
      if (a == L"--timeout") {
        g_timeout_ms = static_cast<DWORD>(v);
      } else {
        visible = static_cast<int>(v);
      }
      ++i;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage();
  const std::wstring& cmd = args[0];
  const size_t n = args.size();
  if (visible >= 0 && cmd != L"find") return usage();

  if (cmd == L"find" && n == 2) return cmd_find(args[1], visible);
  if (cmd == L"command" && n == 2) {
    unsigned long id = 0;
    if (!parse_uint(args[1], 0xFFFF, &id)) return usage();
    return post_to_main(WM_COMMAND, MAKEWPARAM(id, 0), 0);
  }
  if (cmd == L"tray-rclick" && n == 1) return post_to_main(kTrayNotify, kTrayIconId, WM_RBUTTONUP);
  if (cmd == L"tray-lclick" && n == 1) return post_to_main(kTrayNotify, kTrayIconId, WM_LBUTTONUP);
  if (cmd == L"close" && n == 2) return cmd_close(args[1]);
  if (cmd == L"debug-text" && n == 1) return cmd_debug_text();
  if (cmd == L"menu" && n == 1) return cmd_menu();
  if (cmd == L"menu-close" && n == 1) return cmd_menu_close();
  if (cmd == L"box" && n == 1) return cmd_box();
  if (cmd == L"box-close" && n == 1) return cmd_box_close();
  if (cmd == L"version-info" && n == 2) return cmd_version_info(args[1]);
  if (cmd == L"texts" && n == 2) return cmd_texts(args[1]);
  if (cmd == L"click" && n == 3) {
    unsigned long id = 0;
    if (!parse_uint(args[2], 0xFFFF, &id)) return usage();
    return cmd_click(args[1], static_cast<int>(id));
  }
  if (cmd == L"close-server" && n >= 2) {
    return cmd_close_server(std::vector<std::wstring>(args.begin() + 1, args.end()));
  }
  if (cmd == L"power" && n >= 3) {
    unsigned long code = 0;
    if (!parse_power_event(args[1], &code)) return usage();
    return cmd_power(code, std::vector<std::wstring>(args.begin() + 2, args.end()));
  }
  if (cmd == L"devicechange" && n == 2) {
    unsigned long code = 0;
    if (!parse_uint(args[1], 0xFFFF, &code)) return usage();
    return cmd_device_change(code);
  }
  if (cmd == L"endsession" && n == 2 && (args[1] == L"0" || args[1] == L"1")) {
    return cmd_end_session(args[1] == L"1");
  }
  if (cmd == L"taskbar" && n == 1) return cmd_taskbar(false);
  if (cmd == L"taskbar" && n == 2 && args[1] == L"--announce") return cmd_taskbar(true);
  return usage();
}
