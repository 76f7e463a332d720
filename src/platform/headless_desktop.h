#pragma once
// The desktop of a driver without a tray or windows (Linux, --headless, a service session):
// a message box becomes one line, "CAPTION: TEXT", handed to the backend's stderr writer.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace zarn::platform {

class HeadlessDesktop final : public Desktop {
 public:
  explicit HeadlessDesktop(std::function<void(const std::string& line)> write_stderr_line)
      : write_line_(std::move(write_stderr_line)) {}

  void set_handlers(DesktopHandlers) override {}
  bool tray_add(const std::string&) override { return false; }
  void tray_set_tooltip(const std::string&) override {}
  void tray_remove() override {}
  void show_menu(const std::vector<MenuItem>&) override {}
  void message_box(const std::string& text, const std::string& caption, BoxIcon) override {
    if (write_line_) write_line_(caption + ": " + text);
  }
  bool debug_window_show() override { return false; }
  void debug_window_hide() override {}
  void post_debug_line(std::string) override {}
  void debug_window_destroy() override {}

 private:
  std::function<void(const std::string&)> write_line_;
};

}  // namespace zarn::platform
