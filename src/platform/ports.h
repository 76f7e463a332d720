#pragma once
// The serial ports present on the machine, as names (COM3 on Windows; ttyUSB0, or the
// entries of the configured port directory, on Linux). Unsorted: the core orders them.
#include <string>
#include <vector>

#include "platform/machine_paths.h"

namespace zarn::platform {

// Windows: the REG_SZ values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Linux: with a port
// directory other than /dev, its entries that resolve to character devices; otherwise
// /dev's ttyUSB*, ttyACM* and the ttyS* that have real hardware.
// An empty list when nothing can be read.
std::vector<std::string> list_serial_ports(const MachinePaths& paths);

}  // namespace zarn::platform
