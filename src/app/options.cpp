/*
 * Turns the driver's command line into a DriverOptions, and checks the control pipe name before
 * anything is made. parse_driver_options walks the arguments once, left to right, and fills a
 * local copy. It writes *out only when every argument was accepted, so a failed parse leaves the
 * caller's options as they were. The --net-id text goes through parse_net_id, and --net-allow is
 * parsed here only so that a bad list is rejected early. pipe_name_error measures the longer tools
 * endpoint name against the platform limit.
 */
#include "app/options.h"

#include <cstdlib>

#include "net/net_service.h"
#include "platform/pipe_transport.h"

namespace zarn {

namespace {

// Decimal digits, or 0x/0X and hex digits; nothing else (no sign, no blanks, no octal: a
// leading zero is still decimal, so "010" is ten).
bool parse_net_id(const std::string& v, uint32_t* out) {
  // A bare "0x" has size 2, so it is not taken as hex; it then fails as decimal on the 'x'.
  const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  const size_t from = hex ? 2 : 0;
  // Since hex needs more than two characters, this only rejects an empty string.
  if (v.size() <= from) return false;
  uint64_t n = 0;
  for (size_t i = from; i < v.size(); ++i) {
    const char c = v[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    n = n * (hex ? 16 : 10) + d;
    // Checked after every digit, so n stays below 2^36 and the uint64 never overflows.
    // "4294967296" fails here, while "0xFFFFFFFF" is accepted.
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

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
         "  --reconnect        connect lost devices again when they are back\n"
         "  --version          print the version and exit\n"
         "  --help             print this text and exit\n";
}

std::string pipe_name_error(const std::string& pipe) {
  const platform::EndpointNameLimit limit = platform::endpoint_name_limit();
  const std::string tools = platform::tools_pipe_name(pipe);
  const size_t added = tools.size() - pipe.size();  // ASCII: the same in every unit
  // Only the tools name is measured, since it is the longer one. In the message, the pipe's room
  // is the limit minus the extra length of the tools name.
  if (platform::endpoint_name_length(tools) <= limit.longest) return {};
  return "the control pipe name is too long: " + pipe + " has " +
         std::to_string(platform::endpoint_name_length(pipe)) + " " + limit.unit + ", at most " +
         std::to_string(limit.longest - added) + " fit, as the tools endpoint beside it (" +
         tools + ") is " + std::to_string(added) + " longer";
}

bool parse_driver_options(const std::vector<std::string>& args, DriverOptions* out,
                          std::string* error) {
  DriverOptions o;
  // A repeated option overwrites the earlier value, so the last one wins.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and moves i past it. A missing or empty next argument
    // is an error, so "--pipe ''" fails instead of falling back to the default.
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
      if (!parse_net_id(v, &o.net_id)) {
        *error = "--net-id needs a 32-bit number, decimal or 0x-hex, got " + v;
        return false;
      }
    } else if (a == "--net-allow") {
      if (!value(&o.net_allow)) return false;
      // This throwaway list only checks the text; o.net_allow keeps the raw string.
      NetAllowList check;
      std::string why;
      if (!check.parse(o.net_allow, &why)) {
        *error = "--net-allow: " + why;
        return false;
      }
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--reconnect") {
      o.reconnect = true;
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
