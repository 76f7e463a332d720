#pragma once
// Command line of zarn8k-driver (same options on both platforms where they apply).
#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

struct DriverOptions {
  std::string pipe;        // empty: the platform default
  std::string port_dir;    // empty: the machine's real serial ports
  std::string sysfs_root;  // empty: /sys
  std::string log_dir;     // empty: beside the executable
  uint32_t net_id = 1;
  std::string net_allow;   // empty: every sender may drive the devices over the network
  bool headless = false;
  bool reconnect = false;  // follow lost devices from the start
  bool help = false;
  bool version = false;
};

// Parses args (args[0] is the program). false with a message in *error on bad input.
bool parse_driver_options(const std::vector<std::string>& args, DriverOptions* out,
                          std::string* error);

const char* driver_usage();

// Empty when the control pipe `pipe` and the tools endpoint beside it
// (platform::tools_pipe_name, a longer name) can both be made on this system; else the
// reason, for stderr. Checked before the driver makes anything.
std::string pipe_name_error(const std::string& pipe);

}  // namespace zarn
