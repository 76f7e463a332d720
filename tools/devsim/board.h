#pragma once

// The two-MCU board: two application ports ("TOWMCULEFT", "TOWMCURIGHT") and, while the
// board waits for firmware, a loader port ("TOWMCUIAP") that appears some time after the
// enter-download command and goes away when the loader hands over to the application.
// All three are Devices of the simulator, fixed at 115200, whose frames come here.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device.h"
#include "flash.h"

namespace devsim {

inline constexpr std::uint32_t kBoardBaud = 115200;
inline constexpr std::uint32_t kDefaultAppearMs = 800;
inline constexpr const char* kSerialLeft = "TOWMCULEFT";
inline constexpr const char* kSerialRight = "TOWMCURIGHT";
inline constexpr const char* kSerialIap = "TOWMCUIAP";
inline constexpr const char* kAppVersion = "ZARN-2MCU-APP v2.3.0";
inline constexpr const char* kIapVersion = "ZARN-2MCU-IAP v1.0.0";

// Shared by the reader threads of the board's ports and the control thread: the mode and
// settings are under mu_, the image under the Flash's own lock.
class Board {
 public:
  // loader_on_left: the board starts in its loader, which answers on the left port.
  Board(Context& ctx, std::string name, std::string left, std::string right, bool loader_on_left);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& name() const { return name_; }
  Flash& flash() { return flash_; }

  // Settings (control thread). appear: nullopt means the loader port never appears.
  void set_appear_ms(std::optional<std::uint32_t> ms);
  void set_bound(bool bound) { bound_.store(bound); }
  bool bound() const { return bound_.load(); }
  std::string iap_name() const;
  void set_iap_name(std::string name);
  // True while the loader port is due or present (it cannot be renamed then).
  bool download_started() const;

  // A frame on one of the board's ports (that port's reader thread).
  void on_frame(Device& port, const std::string& payload);
  // END went through on a loader port: after the restart delay the application runs.
  void loader_ended(Device& port);

  // Deferred work on the control thread. take_appear: true once per enter-download whose
  // loader port is now to be plugged. restarted: back in the application.
  bool take_appear();
  void restarted();

  std::string describe_json() const;

 private:
  enum class Download { none, pending, present };

  void enter_download();

  Context& ctx_;
  const std::string name_;
  const std::string left_;
  const std::string right_;
  Flash flash_;
  std::atomic<bool> bound_{true};

  mutable std::mutex mu_;
  std::string iap_name_;
  std::optional<std::uint32_t> appear_ms_ = kDefaultAppearMs;
  bool loader_on_left_;
  Download download_ = Download::none;
};

}  // namespace devsim
