// No desktop shell on Linux: no tray icon or windows; a message box is a line on stderr.
#include <memory>

#include "platform/desktop.h"
#include "platform/headless_desktop.h"
#include "platform/linux/util_linux.h"

namespace zarn::platform {

std::unique_ptr<Desktop> create_desktop(MainLoop&, bool) {
  return std::make_unique<HeadlessDesktop>(
      [](const std::string& line) { detail::write_stderr_line(line); });
}

}  // namespace zarn::platform
