#pragma once
// The machine's device tree as the two-MCU discovery reads it: device instances with
// Windows-style instance IDs, parents, COM port names, names and hardware IDs, and problem
// numbers. Win32: SetupAPI and the configuration manager (win32/device_tree_win32.cpp).
// Linux: sysfs under the configured root (linux/device_tree_linux.cpp), presented the same
// way: a USB device is USB\VID_vvvv&PID_pppp\SERIAL, a USB interface
// USB\VID_vvvv&PID_pppp&MI_nn\<generated id with "&">, its parent the USB device; a port's
// own instance is the node that class/tty/NAME/device leads to; problem 28 when no driver is
// bound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine_paths.h"

namespace zarn::platform {

using DevInst = uint32_t;

enum class DeviceText {
  kFriendlyName,  // SPDRP_FRIENDLYNAME
  kDescription,   // SPDRP_DEVICEDESC
};

// One snapshot of the tree, taken when it is opened; instances are valid while it lives.
class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // Present devices that expose the COM-port interface. false: the list cannot be obtained.
  virtual bool com_port_devices(std::vector<DevInst>* out) = 0;
  // All present devices of all classes. false: the list cannot be obtained.
  virtual bool all_devices(std::vector<DevInst>* out) = 0;

  // Instance ID (at most 512 characters). false when it cannot be read.
  virtual bool device_id(DevInst d, std::string* id) = 0;
  // false when there is no parent.
  virtual bool parent(DevInst d, DevInst* out) = 0;
  // The "PortName" value (REG_SZ within 128 bytes). false when missing.
  virtual bool port_name(DevInst d, std::string* name) = 0;
  // A name property as UTF-8 (from a 512-byte buffer). false when the device has none.
  virtual bool text(DevInst d, DeviceText which, std::string* utf8) = 0;
  // The hardware ID list (read into 1024 bytes). false when it cannot be read.
  virtual bool hardware_ids(DevInst d, std::vector<std::string>* ids) = 0;
  // The problem number (0: working). false when the status cannot be read.
  virtual bool problem(DevInst d, uint32_t* code) = 0;
};

// The machine's tree. Linux: under paths.sysfs_root.
std::unique_ptr<DeviceTree> open_device_tree(const MachinePaths& paths);

}  // namespace zarn::platform
