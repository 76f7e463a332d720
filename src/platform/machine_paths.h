#pragma once
// Where the machine keeps what the driver looks up by path. Bound once at start-up (from
// --port-dir and --sysfs-root) and passed to whatever opens ports, lists them or reads the
// device tree; tests pass their own directories. Windows reaches COM ports and the device
// tree by name and uses neither.
#include <string>

namespace zarn::platform {

struct MachinePaths {
  std::string port_dir = "/dev";    // plain port names live here
  std::string sysfs_root = "/sys";  // root of the device tree
};

}  // namespace zarn::platform
