// The Linux desktop: a tray with notifications in a desktop session (a display and a
// session bus), otherwise none: no tray icon or windows, a message box is a line on stderr.
#include <memory>

#include "platform/desktop.h"
#include "platform/headless_desktop.h"
#include "platform/linux/main_loop_linux.h"
#include "platform/linux/sni_desktop_linux.h"
#include "platform/linux/syscall_linux.h"

namespace zarn::platform {

std::unique_ptr<Desktop> create_desktop(MainLoop& loop, bool headless) {
  if (!headless) {
    if (auto* fd_loop = dynamic_cast<FdMainLoop*>(&loop)) {
      if (std::unique_ptr<Desktop> desktop = create_sni_desktop(*fd_loop)) return desktop;
    }
  }
  return std::make_unique<HeadlessDesktop>(
      [](const std::string& line) { detail::write_stderr_line(line); });
}

}  // namespace zarn::platform
