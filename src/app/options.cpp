#include "app/options.h"

#include <cerrno>
#include <cstdlib>

#include "net/net_service.h"

namespace zarn {

const char* driver_usage() {
  return "Usage: zarn8k-driver [options]\n"
         "  --pipe PATH        control pipe (Linux: socket path; Windows: \\\\.\\pipe\\NAME)\n"
         "  --port-dir DIR     serial ports are the terminal devices in DIR (Linux)\n"
         "  --sysfs-root DIR   root of the sysfs tree for USB identity (Linux)\n"
         "  --log-dir DIR      where zarn_driver_debug.log is written (default: beside the program)\n"
         "  --net-id N         Net service identifier, decimal or 0x-hex (default 1)\n"
         "  --net-allow LIST   only these senders may drive the devices over the network:\n"
         "                     IPv4 addresses and a.b.c.d/n ranges, comma separated\n"
         "                     (default: every sender)\n"
         "  --headless         no tray or windows\n"
         "  --version          print the version and exit\n"
         "  --help             print this text and exit\n";
}

bool parse_driver_options(const std::vector<std::string>& args, DriverOptions* out,
                          std::string* error) {
  DriverOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *dst = args[++i];
      return true;
    };
    if (a == "--pipe") {
      if (!value(&o.pipe)) return false;
    } else if (a == "--port-dir") {
      if (!value(&o.port_dir)) return false;
    } else if (a == "--sysfs-root") {
      if (!value(&o.sysfs_root)) return false;
    } else if (a == "--log-dir") {
      if (!value(&o.log_dir)) return false;
    } else if (a == "--net-id") {
      std::string v;
      if (!value(&v)) return false;
      errno = 0;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
      if (errno || !end || *end || v[0] == '-' || n > 0xFFFFFFFFull) {
        *error = "--net-id needs a 32-bit number, got " + v;
        return false;
      }
      o.net_id = static_cast<uint32_t>(n);
    } else if (a == "--net-allow") {
      if (!value(&o.net_allow)) return false;
      NetAllowList check;
      std::string why;
      if (!check.parse(o.net_allow, &why)) {
        *error = "--net-allow: " + why;
        return false;
      }
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  *out = o;
  return true;
}

}  // namespace zarn
