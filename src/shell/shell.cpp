/*
 * Builds the tray tooltip text from the main connection and Net service state, stores it under
 * tip_mu_ for tooltip() readers, and hands it to the tray sink.
 */
#include "shell/shell.h"

#include "common/utf8.h"

namespace zarn {

void Shell::set_main_port(const std::string& name) {
  main.port = name;
}

std::string build_tooltip(const MainConnectionState& main, const NetServiceState& net) {
  std::string t = "ZARN 8K Driver";
  if (main.connected) {
    // The port name is cut to kPortNameMax characters, and the whole text is cut to kTooltipMax
    // UTF-16 units at the end.
    t += " - " + std::string(utf8_cut_chars(main.port, Shell::kPortNameMax)) + " @ " + std::to_string(main.baud);
  } else {
    t += " - 未连接";
  }
  if (net.running) t += " | Net:" + std::to_string(net.port);
  return std::string(utf8_cut_utf16_units(t, Shell::kTooltipMax));
}

void Shell::update_tray_tooltip() {
  const std::string t = build_tooltip(main, net);
  {
    std::lock_guard<std::mutex> g(tip_mu_);
    tooltip_ = t;
  }
  // The sink gets the local copy after the lock is released.
  if (tray_sink_) tray_sink_(t);
}

std::string Shell::tooltip() const {
  std::lock_guard<std::mutex> g(tip_mu_);
  return tooltip_;
}

}  // namespace zarn
