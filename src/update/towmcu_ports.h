#pragma once
// Ports of the two-MCU board (USB serial 1A86:FE0C, told apart by their USB serial strings)
// and the check of the USB-serial driver of vendor 1A86.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine_paths.h"

namespace zarn {

namespace platform {
class DeviceTree;
}

struct TowmcuPort {
  std::string port;    // COM7 / ttyACM0
  std::string serial;  // 7-bit ASCII
  std::string desc;    // UTF-8
  std::string side;    // "Left", "Right", "IAP" or empty
};

struct Ch343Problem {
  std::string pid;    // hex digits after the first "PID_", up to 7
  std::string name;   // UTF-8
  uint32_t code = 0;  // problem number; 0xFFFFFFFF when it could not be read
};

struct Ch343DriverStatus {
  bool present = false;
  bool problem = false;
  std::vector<Ch343Problem> problems;
};

// Sorted by COM number (names not "COMn" count as 0). Empty when nothing is found.
std::vector<TowmcuPort> towmcu_enumerate_ports(platform::DeviceTree& tree);
// The machine's device tree.
std::vector<TowmcuPort> towmcu_enumerate_ports(const platform::MachinePaths& paths);
// Walks from `devinst` up its parents, at most 6 instances.
bool towmcu_usb_serial(platform::DeviceTree& tree, uint32_t devinst, std::string* serial);
Ch343DriverStatus ch343_driver_check(platform::DeviceTree& tree);
Ch343DriverStatus ch343_driver_check(const platform::MachinePaths& paths);

// "Left" / "Right" / "IAP" / "" for a serial string (exact, case-sensitive).
const char* towmcu_side(const std::string& serial);

}  // namespace zarn
