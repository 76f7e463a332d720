// No desktop shell on Linux: no tray icon or windows; a message box is a line on stderr.
#include <string>

#include "platform/desktop.h"
#include "platform/linux/util_linux.h"

namespace zarn::platform {
namespace {

class HeadlessDesktop final : public Desktop {
 public:
  void set_handlers(DesktopHandlers) override {}
  bool tray_add(const std::string&) override { return false; }
  void tray_set_tooltip(const std::string&) override {}
  void tray_remove() override {}
  void show_menu(const std::vector<MenuItem>&) override {}
  void message_box(const std::string& text, const std::string& caption, BoxIcon) override {
    detail::write_stderr_line(caption + ": " + text);
  }
  bool debug_window_show() override { return false; }
  void debug_window_hide() override {}
  void post_debug_line(std::string) override {}
  void debug_window_destroy() override {}
};

}  // namespace

std::unique_ptr<Desktop> create_desktop(MainLoop&, bool) {
  return std::make_unique<HeadlessDesktop>();
}

}  // namespace zarn::platform
