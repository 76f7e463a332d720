#pragma once
// The Linux desktop: a StatusNotifierItem tray icon whose menu is served over
// com.canonical.dbusmenu, and message boxes as desktop notifications, all spoken directly
// over the session bus on the main loop's thread (no toolkit).
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace zarn::platform {

class FdMainLoop;

// The bus name the tray registers: org.kde.StatusNotifierItem-PID-1.
std::string sni_bus_name();

// nullptr when there is no session bus (or the tray's objects cannot be exported).
std::unique_ptr<Desktop> create_sni_desktop(FdMainLoop& loop);

// One notification sent and waited for (at most about a second): for errors before the
// main loop exists. false when no notification service answered.
bool notify_once(const std::string& caption, const std::string& text);

}  // namespace zarn::platform
