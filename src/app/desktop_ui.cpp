/*
 * Connects one Driver to the platform desktop. The constructor builds the tray commands with
 * callbacks into this object and the main loop, registers the desktop's event handlers, and routes
 * the shell's tooltip and the log's window lines to the desktop. toggle_debug_window and
 * on_debug_window_closed keep the log's window-visible flag in step with the window. close undoes
 * the wiring only once, so the destructor does nothing more after an explicit close.
 */
#include "app/desktop_ui.h"

#include <mutex>

#include "app/driver.h"
#include "diag/log.h"
#include "platform/main_loop.h"

namespace zarn {

DesktopUi::DesktopUi(Driver& driver, platform::MainLoop& loop, platform::Desktop& desktop)
    : driver_(driver), desktop_(desktop) {
  TrayEnv env;
  env.parts = &driver.parts;
  // Error boxes go through message_box, so each one is also written to the log file.
  env.error_box = [this](const std::string& text) {
    message_box(text, "错误", platform::BoxIcon::kError);
  };
  env.debug_visible = [&driver] { return driver.log.window_visible(); };
  env.toggle_debug_window = [this] { toggle_debug_window(); };
  env.exit = [&loop] { loop.quit(); };
  tray_ = std::make_unique<TrayCommands>(std::move(env));

  platform::DesktopHandlers handlers;
  handlers.tray_menu = [this] { desktop_.show_menu(tray_->menu()); };
  handlers.command = [this](unsigned id) { tray_->run(id); };
  handlers.debug_window_closed = [this] { on_debug_window_closed(); };
  desktop_.set_handlers(std::move(handlers));
  driver.shell.set_tray_sink([this](const std::string& tip) { desktop_.tray_set_tooltip(tip); });
  driver.log.set_window_poster(
      [this](std::string line) { desktop_.post_debug_line(std::move(line)); });
}

DesktopUi::~DesktopUi() { close(); }

bool DesktopUi::add_tray() {
  std::string tip;
  {
    // The tooltip is built under the shell's lock so main and net are read together; tray_add runs
    // after the lock is released.
    std::lock_guard<std::mutex> g(driver_.shell.lock());
    tip = build_tooltip(driver_.shell.main, driver_.shell.net);
  }
  return desktop_.tray_add(tip);
}

void DesktopUi::close() {
  // The destructor also calls close, so this flag makes a second call return at once.
  if (closed_) return;
  closed_ = true;
  // Nothing may reach the desktop once its windows are gone.
  driver_.log.set_window_visible(false);
  driver_.shell.set_tray_sink(nullptr);
  desktop_.debug_window_destroy();
  desktop_.tray_remove();
  desktop_.set_handlers({});
}

void DesktopUi::toggle_debug_window() {
  DiagLog& log = driver_.log;
  if (log.window_visible()) {
    log.set_window_visible(false);
    log_debug_window_state(&log, false);
    desktop_.debug_window_hide();
    return;
  }
  // If the desktop cannot show a window, the flag is reverted and no window state or opening line
  // is logged.
  log.set_window_visible(true);
  if (!desktop_.debug_window_show()) {
    log.set_window_visible(false);  // no window on this desktop
    return;
  }
  log_debug_window_state(&log, true);
  log_window(&log, "=== Debug window opened ===");
}

void DesktopUi::on_debug_window_closed() {
  DiagLog& log = driver_.log;
  log.set_window_visible(false);
  log_debug_window_state(&log, false);
  desktop_.debug_window_hide();
}

void DesktopUi::message_box(const std::string& text, const std::string& caption,
                           platform::BoxIcon icon) {
  // One log line per box: its line breaks are written as "\n".
  std::string flat;
  // Each newline becomes the two characters backslash and n, so "a\nb" is logged as the four
  // characters a, \, n, b.
  for (char c : text) flat += c == '\n' ? std::string("\\n") : std::string(1, c);
  log_file(&driver_.log, "MESSAGE BOX %s: %s", caption.c_str(), flat.c_str());
  desktop_.message_box(text, caption, icon);
}

}  // namespace zarn
