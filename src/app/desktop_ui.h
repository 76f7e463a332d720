#pragma once
// The desktop side of the driver on the main thread: the tray icon with its tooltip and menu,
// the tray commands, the debug window and the message boxes, wired to one Driver.
#include <memory>
#include <string>

#include "app/tray.h"
#include "platform/desktop.h"

namespace zarn {

class Driver;
namespace platform {
class MainLoop;
}

class DesktopUi {
 public:
  // Wires the desktop's handlers, the tooltip and the window lines of the log. Call on the
  // main thread before any thread logs or changes the shell state.
  DesktopUi(Driver& driver, platform::MainLoop& loop, platform::Desktop& desktop);
  ~DesktopUi();
  DesktopUi(const DesktopUi&) = delete;
  DesktopUi& operator=(const DesktopUi&) = delete;

  // Adds the tray icon with the current tooltip; false when the desktop has no tray.
  bool add_tray();
  // After the driver has stopped: the debug window goes, then the tray icon; no tooltip or
  // window line reaches the desktop afterwards.
  void close();

  // Shows the debug window (created on first use) or hides it; "=== Debug window opened ==="
  // is its first line each time it opens.
  void toggle_debug_window();
  // The debug window's close button: hide, keep the text.
  void on_debug_window_closed();
  // A message box, also written to the log file (headless: the text goes to stderr).
  void message_box(const std::string& text, const std::string& caption, platform::BoxIcon icon);

  TrayCommands& tray() { return *tray_; }

 private:
  Driver& driver_;
  platform::Desktop& desktop_;
  std::unique_ptr<TrayCommands> tray_;
  bool closed_ = false;
};

}  // namespace zarn
