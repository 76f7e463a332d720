#include "platform/ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.h"
#include "platform/linux/sysfs_linux.h"
#include "platform/serial_port.h"

namespace zarn::platform {
namespace {

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The 8250 driver registers ttyS ports whether or not a UART sits behind them; only those
// that report a known UART type are real.
bool ttys_has_hardware(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct ss{};
  const bool real = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
  ::close(fd);
  return real;
}

// Whether a character device is a terminal, without opening it (an open would reset boards
// that watch DTR, and disturb a port another program holds): pseudo-terminal slaves by their
// major numbers, everything else by its sysfs class.
bool is_terminal_device(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj >= 136 && maj <= 143) return true;  // Unix98 pty slaves
  const std::string link =
      "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(minor(rdev)) + "/subsystem";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  return std::strcmp(base ? base + 1 : target, "tty") == 0;
}

}  // namespace

std::vector<std::string> list_serial_ports(const MachinePaths& paths) {
  std::vector<std::string> out;
  const std::string& dir = paths.port_dir;
  const bool real_dev = (dir == "/dev");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    if (real_dev && !starts_with(name, "ttyUSB") && !starts_with(name, "ttyACM") &&
        !starts_with(name, "ttyS")) {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (!is_terminal_device(st.st_rdev)) continue;
    if (real_dev && starts_with(name, "ttyS") && !ttys_has_hardware(path)) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

bool port_usb_identity(const MachinePaths& paths, const std::string& port, UsbIdentity* out) {
  const std::optional<sysfs::UsbPortNode> node = sysfs::usb_port_node(paths.sysfs_root, port);
  if (!node) return false;
  const std::string device = sysfs::parent_dir(node->interface);
  const std::optional<unsigned> vid = sysfs::read_hex16(device, "idVendor");
  const std::optional<unsigned> pid = sysfs::read_hex16(device, "idProduct");
  if (!vid || !pid) return false;
  UsbIdentity id;
  id.vid = static_cast<uint16_t>(*vid);
  id.pid = static_cast<uint16_t>(*pid);
  // A USB string holds at most 126 UTF-16 units; anything longer is cut the same way each
  // time, so one device keeps one identity.
  if (const std::optional<std::string> serial = sysfs::read_attr(device, "serial")) {
    id.serial = std::string(utf8_cut_utf16_units(*serial, kUsbSerialMax));
  }
  *out = std::move(id);
  return true;
}

}  // namespace zarn::platform
