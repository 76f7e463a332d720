#pragma once
// The shell state that the user sees: the main serial connection and the Net service, with the
// tray tooltip built from them. Only the ShellOwner (shell_owner.h) changes it, one
// operation at a time under lock(); everyone else reads it under that lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zarn {

struct MainConnectionState {
  bool connected = false;
  std::string port;  // full name (the tooltip shows at most 15 characters of it)
  uint32_t baud = 0; // keeps its last value after a disconnect
  bool awaiting = false;  // following waits for a lost device (main connection or slot)
};

struct NetServiceState {
  bool running = false;
  uint16_t port = 5251;
};

class ShellState {
 public:
  static constexpr size_t kPortNameMax = 15;  // of the port name in the tooltip
  static constexpr size_t kTooltipMax = 127;  // UTF-16 units

  // Held for the whole of every change of the state below (one writer at a time).
  std::mutex& lock() { return mu_; }

  MainConnectionState main;
  NetServiceState net;

  // Stores the port name whole: the update jobs reopen and compare it.
  void set_main_port(const std::string& name);

  // Rebuilds the tooltip from the state and hands it to the tray (if any).
  void update_tray_tooltip();
  std::string tooltip() const;
  // Wiring: where the tooltip goes (the tray, when one exists).
  void set_tray_sink(std::function<void(const std::string&)> sink) { tray_sink_ = std::move(sink); }

 private:
  std::mutex mu_;
  mutable std::mutex tip_mu_;
  std::string tooltip_ = "ZARN 8K Driver - 未连接";
  std::function<void(const std::string&)> tray_sink_;
};

// "ZARN 8K Driver", then " - PORT @ BAUD" (PORT cut at 15 characters) or " - 未连接", then
// " | 等待设备重新连接" while following waits for a device, then " | Net:PORT" while the Net
// service runs; cut at 127 UTF-16 units.
std::string build_tooltip(const MainConnectionState& main, const NetServiceState& net);

}  // namespace zarn
