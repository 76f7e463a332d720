// The real machine's defaults for the two-MCU jobs. Kept apart from the link and the jobs so
// that they, and their tests, do not pull in the machine's device tree.
#include "update/towmcu_link.h"
#include "update/towmcu_ports.h"

namespace zarn {

UpdateEnv resolve_towmcu_env(UpdateEnv env) {
  if (!env.open_port) env.open_port = platform::serial_port_opener(env.paths);
  if (env.clock == nullptr) env.clock = &platform::system_clock();
  if (!env.enumerate_ports) {
    env.enumerate_ports = [paths = env.paths] { return towmcu_enumerate_ports(paths); };
  }
  return env;
}

}  // namespace zarn
