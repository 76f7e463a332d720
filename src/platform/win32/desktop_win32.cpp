// The desktop shell on Win32: tray icon, popup menu and message boxes on the hidden main
// window, and the debug window (class ZarnDebugClass) with its read-only edit control.
#include "platform/win32/desktop_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/desktop.h"
#include "platform/headless_desktop.h"
#include "platform/main_loop.h"
#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

constexpr UINT kTrayIconId = 1;
// A refused NIM_ADD (Explorer not up yet at logon, or too busy to answer in time) is tried
// again on this main-loop timer until the icon sticks. The app's timers are 1001 and up.
constexpr unsigned kTrayRetryTimer = 2201;
constexpr uint32_t kTrayRetryMs = 2000;

constexpr wchar_t kDebugClassName[] = L"ZarnDebugClass";
constexpr wchar_t kDebugTitle[] = L"ZARN 8K Driver - 调试窗口";
// Sizes at 96 DPI; the process is DPI-aware, so they scale with the system DPI.
constexpr int kDebugWidth = 700;
constexpr int kDebugHeight = 500;
constexpr int kDebugFontHeight = -13;
constexpr LPARAM kDebugTextLimit = 0x7FFFFFFE;
// Past this many characters the older half of the window text goes before the next line.
constexpr int kDebugTextKeep = 65536;

void copy_tooltip(const std::string& utf8, wchar_t (&tip)[128]) {
  const std::wstring w = tray_tooltip_text(utf8);
  std::memcpy(tip, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
}

int system_dpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
  if (dc != nullptr) ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

class Win32Desktop final : public Desktop {
 public:
  Win32Desktop(MainLoop& loop, HWND main)
      : loop_(loop), main_(main), taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {
    tray_icon_ = load_app_icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    // Explorer announces a new taskbar to every top-level window; an elevated process must
    // let that message in from the user's (lower) level.
    if (taskbar_created_ != 0) {
      ChangeWindowMessageFilterEx(main_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    }
    loop_.set_message_hook([this](unsigned msg, uintptr_t wp, intptr_t lp, intptr_t* result) {
      return on_main_message(msg, wp, lp, result);
    });
  }

  // Main thread; the loop outlives the desktop.
  ~Win32Desktop() override {
    loop_.set_message_hook(nullptr);
    tray_remove();
    debug_window_destroy();
  }

  Win32Desktop(const Win32Desktop&) = delete;
  Win32Desktop& operator=(const Win32Desktop&) = delete;

  // The debug window class; once per process (a second desktop finds it there).
  static bool register_debug_class() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Desktop::debug_wnd_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // Our icon where the program has one (taskbar and title bar); none otherwise.
    if (FindResourceW(wc.hInstance, MAKEINTRESOURCEW(kAppIconId), RT_GROUP_ICON) != nullptr) {
      wc.hIcon = load_app_icon(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
      wc.hIconSm = load_app_icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    }
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kDebugClassName;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }

  void set_handlers(DesktopHandlers handlers) override { handlers_ = std::move(handlers); }

  bool tray_add(const std::string& tooltip) override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = main_;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kMsgTrayNotify;
    nid.hIcon = tray_icon_;
    copy_tooltip(tooltip, nid.szTip);
    // Kept even when there is no taskbar yet: one that starts later gets the icon.
    bool shown;
    {
      std::lock_guard<std::mutex> lk(tray_mu_);
      tray_ = nid;
      tray_wanted_ = true;
      tray_shown_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
      shown = tray_shown_;
    }
    retry_tray_until_shown(!shown);
    return shown;
  }

  void tray_set_tooltip(const std::string& tooltip) override {
    std::lock_guard<std::mutex> lk(tray_mu_);
    if (!tray_wanted_) return;
    copy_tooltip(tooltip, tray_.szTip);
    if (tray_shown_) Shell_NotifyIconW(NIM_MODIFY, &tray_);
  }

  void tray_remove() override {
    retry_tray_until_shown(false);
    std::lock_guard<std::mutex> lk(tray_mu_);
    tray_wanted_ = false;
    if (!tray_shown_) return;
    Shell_NotifyIconW(NIM_DELETE, &tray_);
    tray_shown_ = false;
  }

  void show_menu(const std::vector<MenuItem>& items) override {
    POINT at{};
    GetCursorPos(&at);
    HMENU menu = build_popup_menu(items);
    if (menu == nullptr) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(main_);
    TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, main_, nullptr);
    // Lets the menu close properly should it be opened again at once.
    PostMessageW(main_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void message_box(const std::string& text, const std::string& caption, BoxIcon icon) override {
    const UINT style = MB_OK | (icon == BoxIcon::kError ? MB_ICONERROR : MB_ICONWARNING);
    MessageBoxW(main_, utf8_to_wide(text).c_str(), utf8_to_wide(caption).c_str(), style);
  }

  bool debug_window_show() override {
    if (debug_ != nullptr) {
      ShowWindow(debug_, SW_SHOW);
      SetForegroundWindow(debug_);
      return true;
    }
    if (!create_debug_window()) return false;
    ShowWindow(debug_, SW_SHOW);  // the first show leaves the foreground where it is
    return true;
  }

  void debug_window_hide() override {
    if (debug_ != nullptr) ShowWindow(debug_, SW_HIDE);
  }

  void post_debug_line(std::string line) override {
    char* copy = new_log_line(line.data(), line.size());
    if (copy == nullptr) return;
    if (!PostMessageW(main_, kMsgLogAppend, 0, reinterpret_cast<LPARAM>(copy))) {
      free_log_line(copy);  // the main window is gone or its queue is full
    }
  }

  void debug_window_destroy() override {
    if (debug_ != nullptr) DestroyWindow(debug_);  // the edit control goes with it
    debug_ = nullptr;
    edit_ = nullptr;
    if (font_ != nullptr) DeleteObject(font_);
    font_ = nullptr;
  }

 private:
  // Main thread: every message of the main window passes here first.
  bool on_main_message(unsigned msg, uintptr_t wp, intptr_t lp, intptr_t* result) {
    if (taskbar_created_ != 0 && msg == taskbar_created_) {
      // Explorer (re)started: its new taskbar knows no icon, so ours is added again with
      // the tooltip of now.
      retry_tray_until_shown(!tray_readd());
      *result = 0;
      return true;
    }
    switch (msg) {
      case kMsgTrayNotify:
        // Other mouse messages, the left button included, do nothing.
        if (LOWORD(static_cast<LPARAM>(lp)) == WM_RBUTTONUP && handlers_.tray_menu) {
          handlers_.tray_menu();
        }
        *result = 0;
        return true;
      case WM_COMMAND:
        if (handlers_.command) handlers_.command(LOWORD(static_cast<WPARAM>(wp)));
        *result = 0;
        return true;
      case kMsgLogAppend:
        append_line(reinterpret_cast<char*>(lp));
        *result = 0;
        return true;
      default:
        return false;
    }
  }

  // true when there is nothing left to do: the icon is shown, or no longer wanted.
  bool tray_readd() {
    std::lock_guard<std::mutex> lk(tray_mu_);
    if (!tray_wanted_) return true;
    // The message also comes when the taskbar kept its icons (a DPI change): then the add
    // fails and the icon we have is brought up to date instead. The same holds for an add
    // that timed out while the taskbar took the icon after all.
    tray_shown_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE ||
                  Shell_NotifyIconW(NIM_MODIFY, &tray_) != FALSE;
    return tray_shown_;
  }

  // Main thread (the timers are the loop's).
  void retry_tray_until_shown(bool on) {
    if (on == tray_retrying_) return;
    tray_retrying_ = on;
    if (!on) {
      loop_.kill_timer(kTrayRetryTimer);
      return;
    }
    loop_.set_timer(kTrayRetryTimer, kTrayRetryMs, true, [this] {
      if (tray_readd()) retry_tray_until_shown(false);
    });
  }

  // Owns `line` and frees it in every case: appended when the edit control exists, else
  // dropped.
  void append_line(char* line) {
    if (edit_ != nullptr && line != nullptr) {
      const std::wstring text = utf8_to_wide(line);
      int n = GetWindowTextLengthW(edit_);
      if (n > kDebugTextKeep) {
        SendMessageW(edit_, EM_SETSEL, 0, n / 2);
        SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        n = GetWindowTextLengthW(edit_);
      }
      // At the end: the line is appended and the view follows it.
      SendMessageW(edit_, EM_SETSEL, n, n);
      SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    }
    free_log_line(line);
  }

  bool create_debug_window() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    const int dpi = system_dpi();
    int width = MulDiv(kDebugWidth, dpi, USER_DEFAULT_SCREEN_DPI);
    int height = MulDiv(kDebugHeight, dpi, USER_DEFAULT_SCREEN_DPI);
    // A high DPI on a small screen: never larger than the area beside the taskbar.
    RECT work{};
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) && work.right > work.left &&
        work.bottom > work.top) {
      width = std::min<int>(width, work.right - work.left);
      height = std::min<int>(height, work.bottom - work.top);
    }
    HWND window = CreateWindowExW(WS_EX_APPWINDOW, kDebugClassName, kDebugTitle,
                                  WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                                  CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr, nullptr,
                                  inst, this);
    if (window == nullptr) return false;
    HWND edit = CreateWindowExW(0, L"EDIT", L"",
                                WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                    ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_READONLY,
                                0, 0, width, height, window, nullptr, inst, nullptr);
    if (edit == nullptr) {
      DestroyWindow(window);
      return false;
    }
    SendMessageW(edit, EM_LIMITTEXT, kDebugTextLimit, 0);
    HFONT font = CreateFontW(MulDiv(kDebugFontHeight, dpi, USER_DEFAULT_SCREEN_DPI), 0, 0, 0,
                             FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH, L"Consolas");
    if (font != nullptr) SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    debug_ = window;
    edit_ = edit;
    font_ = font;
    return true;
  }

  static LRESULT CALLBACK debug_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        if (self->edit_ != nullptr) {
          MoveWindow(self->edit_, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        }
        return 0;
      case WM_CLOSE:
        // Hidden, never destroyed here: the text stays for the next show.
        if (self->handlers_.debug_window_closed) {
          self->handlers_.debug_window_closed();
        } else {
          ShowWindow(hwnd, SW_HIDE);
        }
        return 0;
      case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  MainLoop& loop_;
  HWND main_;  // the loop's window
  const UINT taskbar_created_;  // the registered "TaskbarCreated" message; 0 if none
  DesktopHandlers handlers_;  // main thread

  std::mutex tray_mu_;  // guards tray_, tray_wanted_ and tray_shown_
  NOTIFYICONDATAW tray_{};
  bool tray_wanted_ = false;  // between tray_add and tray_remove
  bool tray_shown_ = false;   // the taskbar took the icon
  HICON tray_icon_ = nullptr;  // shared: not destroyed
  bool tray_retrying_ = false;  // main thread: the retry timer runs

  // Main thread only.
  HWND debug_ = nullptr;
  HWND edit_ = nullptr;
  HFONT font_ = nullptr;
};

}  // namespace

std::wstring tray_tooltip_text(const std::string& utf8) {
  std::wstring w = utf8_to_wide(utf8);
  if (w.size() > kTrayTooltipMaxUnits) {
    size_t cut = kTrayTooltipMaxUnits;
    if (IS_HIGH_SURROGATE(w[cut - 1])) --cut;
    w.resize(cut);
  }
  return w;
}

char* new_log_line(const char* utf8, size_t len) {
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, len + 1));
  if (copy == nullptr) return nullptr;
  if (len != 0) std::memcpy(copy, utf8, len);
  copy[len] = '\0';
  return copy;
}

void free_log_line(char* line) {
  if (line != nullptr) HeapFree(GetProcessHeap(), 0, line);
}

HICON load_app_icon(int cx, int cy) {
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                           cx, cy, LR_DEFAULTCOLOR | LR_SHARED);
  if (icon != nullptr) return static_cast<HICON>(icon);
  return LoadIconW(nullptr, IDI_APPLICATION);
}

HMENU build_popup_menu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const MenuItem& item : items) {
    const std::wstring text = utf8_to_wide(item.text);
    const UINT greyed = item.greyed ? MF_GRAYED : 0;
    switch (item.kind) {
      case MenuItem::Kind::kCommand:
        AppendMenuW(menu, MF_STRING | greyed | (item.checked ? MF_CHECKED : 0), item.id,
                    text.c_str());
        break;
      case MenuItem::Kind::kSeparator:
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        break;
      case MenuItem::Kind::kSubmenu: {
        HMENU sub = build_popup_menu(item.items);
        if (sub == nullptr) break;
        if (!AppendMenuW(menu, MF_STRING | MF_POPUP | greyed, reinterpret_cast<UINT_PTR>(sub),
                         text.c_str())) {
          DestroyMenu(sub);
        }
        break;
      }
    }
  }
  return menu;
}

bool has_visible_desktop() {
  HWINSTA ws = GetProcessWindowStation();
  if (ws == nullptr) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(ws, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

std::unique_ptr<Desktop> create_desktop(MainLoop& loop, bool headless) {
  HWND main = static_cast<HWND>(loop.native_window());
  if (headless || main == nullptr || !has_visible_desktop()) {
    return std::make_unique<HeadlessDesktop>(
        [](const std::string& line) { write_stderr_utf8(line + "\n"); });
  }
  // Without its class the debug window cannot be created later; the rest still works.
  Win32Desktop::register_debug_class();
  return std::make_unique<Win32Desktop>(loop, main);
}

}  // namespace zarn::platform
