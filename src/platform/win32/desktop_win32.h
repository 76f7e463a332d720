#pragma once
// Pieces of the Win32 desktop shell shared with the main loop and the process services.
// Win32 backend only.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace zarn::platform {

// Resource id of the program's icon (zarn8k-driver.rc). Programs without it (the tests)
// get the system's application icon.
constexpr int kAppIconId = 1;

// Main window messages of the desktop shell (WM_USER range: the shell's own).
constexpr UINT kMsgTrayNotify = WM_USER + 1;  // tray icon; the mouse message in LOWORD(lParam)
constexpr UINT kMsgLogAppend = WM_USER + 2;   // lParam: one debug-window line (below)

// The line of a kMsgLogAppend: NUL-terminated UTF-8 on the process heap (HeapAlloc of
// GetProcessHeap()); whoever receives the message frees it.
char* new_log_line(const char* utf8, size_t len);
void free_log_line(char* line);

// The tray tooltip: at most 127 UTF-16 units (szTip holds 128 with its terminator), never
// ending in half a surrogate pair.
constexpr size_t kTrayTooltipMaxUnits = 127;
std::wstring tray_tooltip_text(const std::string& utf8);

// Our icon at cx x cy pixels (shared handle: never destroyed), or the system's application
// icon when the program has none.
HICON load_app_icon(int cx, int cy);

// The popup menu of `items` with its submenus; nullptr when the system cannot make it.
// DestroyMenu destroys the submenus with it.
HMENU build_popup_menu(const std::vector<MenuItem>& items);

// True when this process's window station is interactive (not a service's), so windows
// and message boxes can reach a user.
bool has_visible_desktop();

}  // namespace zarn::platform
