#pragma once
// The desktop shell: the tray icon and its popup menu, message boxes and the debug window.
// Windows renders them with Win32 on the hidden main window; a Linux desktop session gets a
// StatusNotifierItem tray and notifications. Without a desktop (--headless, no session bus
// or display) there is no tray or window, and message-box texts go to stderr.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {

class MainLoop;

// One entry of a popup menu. Texts are UTF-8.
struct MenuItem {
  enum class Kind { kCommand, kSeparator, kSubmenu };
  Kind kind = Kind::kCommand;
  unsigned id = 0;  // command id of a kCommand item; 0 for a greyed placeholder
  std::string text;
  bool checked = false;
  bool greyed = false;
  std::vector<MenuItem> items;  // the entries of a kSubmenu
};

enum class BoxIcon { kWarning, kError };

// Where the desktop's input goes; every handler runs on the main thread.
struct DesktopHandlers {
  std::function<void()> tray_menu;            // right button released over the tray icon
  std::function<void(unsigned id)> command;   // a menu command (WM_COMMAND of the main window)
  std::function<void()> debug_window_closed;  // the debug window's close button
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Main thread, before tray_add.
  virtual void set_handlers(DesktopHandlers handlers) = 0;

  // Tray icon, id 1, with its tooltip (at most 127 UTF-16 units). false when the shell
  // refuses it (or there is no desktop); Windows then tries again every few seconds until
  // the icon sticks or tray_remove.
  virtual bool tray_add(const std::string& tooltip) = 0;
  // Any thread. Nothing while no icon is shown.
  virtual void tray_set_tooltip(const std::string& tooltip) = 0;
  // Main thread; nothing when no icon is shown.
  virtual void tray_remove() = 0;

  // Main thread: shows the popup menu at the cursor (bottom-aligned, right button accepted)
  // and returns when it closes; a chosen item arrives through the command handler.
  virtual void show_menu(const std::vector<MenuItem>& items) = 0;

  // Main thread: a modal message box owned by the main window. The main window's messages
  // are still dispatched while it is open. Without a desktop the text goes to stderr.
  virtual void message_box(const std::string& text, const std::string& caption,
                           BoxIcon icon) = 0;

  // The debug window (class ZarnDebugClass). Main thread. show creates it on first use (and
  // does not bring it forward then); later shows bring it to the foreground. false when it
  // cannot exist (no desktop, or creation failed).
  virtual bool debug_window_show() = 0;
  virtual void debug_window_hide() = 0;
  // Any thread: hands one line to the main thread (WM_LOG_APPEND), which appends it to the
  // window's text (older half dropped past 65536 characters). Dropped when the window does
  // not exist by then, or when there is no desktop.
  virtual void post_debug_line(std::string line) = 0;
  // Main thread, at shutdown.
  virtual void debug_window_destroy() = 0;

  // The log file, for a desktop without a debug window that shows the file instead.
  virtual void set_log_file(const std::string& path) { (void)path; }
};

// A desktop on the main loop's window; a headless one when `headless` or when the platform
// has none.
std::unique_ptr<Desktop> create_desktop(MainLoop& loop, bool headless);

}  // namespace zarn::platform
