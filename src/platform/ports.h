#pragma once
// The serial ports present on the machine, as names (COM3 on Windows; ttyUSB0, or the
// entries of the configured port directory, on Linux). Unsorted: the core orders them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine_paths.h"

namespace zarn::platform {

// Windows: the REG_SZ values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Linux: with a port
// directory other than /dev, its entries that resolve to character devices; otherwise
// /dev's ttyUSB*, ttyACM* and the ttyS* that have real hardware.
// An empty list when nothing can be read.
std::vector<std::string> list_serial_ports(const MachinePaths& paths);

// The USB device a port belongs to. `serial` is the device's serial-number string as the
// device reported it (bytes, cut at kUsbSerialMax UTF-16 units, the most a USB string
// holds, never inside a character); empty when it has none.
struct UsbIdentity {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;
};
inline constexpr size_t kUsbSerialMax = 126;

// Linux: from sysfs under paths.sysfs_root: class/tty/PORT/device leads to the port's USB
// interface, whose parent USB device holds idVendor, idProduct and serial. false when the
// port has no USB identity, and always on Windows, where ports are followed by name only.
bool port_usb_identity(const MachinePaths& paths, const std::string& port, UsbIdentity* out);

}  // namespace zarn::platform
