/*
 * Keeps the tray tooltip in step with the shell state. update_tray_tooltip builds the text from
 * the main connection and the Net service, and stores it under tip_mu_ for tooltip() readers. It
 * then passes the text to the tray sink after the lock is released.
 */
#include "app/shell.h"


namespace zarn {
namespace {

// Cuts UTF-8 text after `max_units` UTF-16 units, at a character boundary.
std::string cut_utf16_units(const std::string& s, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. A 4-byte sequence is a surrogate pair, so it counts
    // as two UTF-16 units, and a stray continuation byte counts as one.
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const size_t u = len == 4 ? 2 : 1;
    // Also stops at a sequence cut short by the end of s, so a dangling lead byte is dropped.
    if (units + u > max_units || i + len > s.size()) break;
    units += u;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

void Shell::set_main_port(const std::string& name) {
  main.port = name.size() > kPortNameMax ? name.substr(0, kPortNameMax) : name;
}

std::string build_tooltip(const MainConnectionState& main, const NetServiceState& net) {
  std::string t = "ZARN 8K Driver";
  if (main.connected) {
    t += " - " + main.port + " @ " + std::to_string(main.baud);
  } else {
    t += " - 未连接";
  }
  if (net.running) t += " | Net:" + std::to_string(net.port);
  return cut_utf16_units(t, Shell::kTooltipMax);
}

void Shell::update_tray_tooltip() {
  const std::string t = build_tooltip(main, net);
  {
    std::lock_guard<std::mutex> g(tip_mu_);
    tooltip_ = t;
  }
  if (tray_sink_) tray_sink_(t);
}

std::string Shell::tooltip() const {
  std::lock_guard<std::mutex> g(tip_mu_);
  return tooltip_;
}

}  // namespace zarn
