/*
 * Keeps the shell's connection and Net service state and turns it into the tray tooltip, which is
 * stored under its own mutex and pushed to the tray sink when one is wired.
 */
#include "shell/shell_state.h"

#include "common/utf8.h"

namespace zarn {

void ShellState::set_main_port(const std::string& name) {
  main.port = name;
}

std::string build_tooltip(const MainConnectionState& main, const NetServiceState& net) {
  std::string t = "ZARN 8K Driver";
  if (main.connected) {
    t += " - " + std::string(utf8_cut_chars(main.port, ShellState::kPortNameMax)) + " @ " + std::to_string(main.baud);
  } else {
    t += " - 未连接";
  }
  if (main.awaiting) t += " | 等待设备重新连接";
  if (net.running) t += " | Net:" + std::to_string(net.port);
  return std::string(utf8_cut_utf16_units(t, ShellState::kTooltipMax));
}

void ShellState::update_tray_tooltip() {
  // Built before tip_mu_ is taken, and the sink is called after it is released, so tooltip()
  // readers never wait on the tray.
  const std::string t = build_tooltip(main, net);
  {
    std::lock_guard<std::mutex> g(tip_mu_);
    tooltip_ = t;
  }
  if (tray_sink_) tray_sink_(t);
}

std::string ShellState::tooltip() const {
  std::lock_guard<std::mutex> g(tip_mu_);
  return tooltip_;
}

}  // namespace zarn
