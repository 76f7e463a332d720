#include "usb_sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace devsim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHub = "devices/pci0000:00/0000:00:14.0/usb1";
// From an interface directory (six levels below the root) back to the root.
constexpr const char* kInterfaceToRoot = "../../../../../../";
// From class/tty/NAME and from bus/usb/devices back to the root.
constexpr const char* kThreeUp = "../../../";
// The USB core drives every hub and device; only the interfaces can be left unbound.
constexpr const char* kHubToRoot = "../../../../";
constexpr const char* kDeviceToRoot = "../../../../../";

std::string device_dir(unsigned n) { return std::string(kHub) + "/1-" + std::to_string(n); }

std::string interface_name(unsigned n) { return "1-" + std::to_string(n) + ":1.0"; }

std::string interface_dir(unsigned n) { return device_dir(n) + "/" + interface_name(n); }

bool write_text(const fs::path& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) error = "write " + path.string();
  return ok;
}

bool make_dirs(const fs::path& path, std::string& error) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) error = "mkdir " + path.string() + ": " + ec.message();
  return !ec;
}

bool make_link(const std::string& target, const fs::path& at, std::string& error) {
  std::error_code ec;
  fs::remove(at, ec);
  if (::symlink(target.c_str(), at.c_str()) != 0) {
    error = "symlink " + at.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x\n", v & 0xFFFFu);
  return buf;
}

}  // namespace

bool valid_usb_serial(std::string_view serial) {
  if (serial.size() > 126) return false;
  for (const char c : serial) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool sysfs_prepare(const std::string& root, std::string& error) {
  const fs::path r(root);
  if (!make_dirs(r / kHub, error) || !make_dirs(r / "bus/usb/drivers/cdc_acm", error) ||
      !make_dirs(r / "bus/usb/drivers/usb", error) ||
      !make_dirs(r / "bus/usb/devices", error) || !make_dirs(r / "class/tty", error)) {
    return false;
  }
  const fs::path hub = r / kHub;
  return write_text(hub / "idVendor", "1d6b\n", error) &&
         write_text(hub / "idProduct", "0002\n", error) &&
         write_text(hub / "manufacturer", "Linux xhci-hcd\n", error) &&
         write_text(hub / "product", "xHCI Host Controller\n", error) &&
         make_link(std::string(kHubToRoot) + "bus/usb/drivers/usb", hub / "driver", error) &&
         make_link(std::string(kThreeUp) + kHub, r / "bus/usb/devices/usb1", error);
}

bool sysfs_add_port(const std::string& root, const std::string& port, const UsbIdentity& usb,
                    bool bound, std::string& error) {
  const fs::path r(root);
  const fs::path dev = r / device_dir(usb.number);
  const fs::path intf = r / interface_dir(usb.number);
  if (!make_dirs(intf, error) || !write_text(dev / "idVendor", hex4(usb.vid), error) ||
      !write_text(dev / "idProduct", hex4(usb.pid), error) ||
      !write_text(dev / "bcdDevice", "0100\n", error) ||
      (usb.has_serial && !write_text(dev / "serial", usb.serial + "\n", error)) ||
      !write_text(dev / "product", usb.product + "\n", error) ||
      !write_text(dev / "manufacturer", usb.manufacturer + "\n", error) ||
      !write_text(intf / "bInterfaceNumber", "00\n", error) ||
      !write_text(intf / "interface", usb.interface_text + "\n", error) ||
      !make_link(std::string(kDeviceToRoot) + "bus/usb/drivers/usb", dev / "driver", error)) {
    return false;
  }
  if (bound &&
      !make_link(std::string(kInterfaceToRoot) + "bus/usb/drivers/cdc_acm", intf / "driver", error)) {
    return false;
  }
  const fs::path bus = r / "bus/usb/devices";
  if (!make_link(kThreeUp + device_dir(usb.number), bus / ("1-" + std::to_string(usb.number)), error) ||
      !make_link(kThreeUp + interface_dir(usb.number), bus / interface_name(usb.number), error)) {
    return false;
  }
  // Last: whoever finds the tty entry finds everything behind it.
  const fs::path tty = r / "class/tty" / port;
  return make_dirs(tty, error) && make_link(kThreeUp + interface_dir(usb.number), tty / "device", error);
}

void sysfs_remove_port(const std::string& root, const std::string& port, const UsbIdentity& usb) {
  const fs::path r(root);
  std::error_code ec;
  fs::remove_all(r / "class/tty" / port, ec);
  fs::remove(r / "bus/usb/devices" / interface_name(usb.number), ec);
  fs::remove(r / "bus/usb/devices" / ("1-" + std::to_string(usb.number)), ec);
  fs::remove_all(r / device_dir(usb.number), ec);
}

void sysfs_set_bound(const std::string& root, const UsbIdentity& usb, bool bound) {
  const fs::path intf = fs::path(root) / interface_dir(usb.number);
  std::error_code ec;
  if (!fs::is_directory(intf, ec)) return;
  if (bound) {
    std::string ignored;
    make_link(std::string(kInterfaceToRoot) + "bus/usb/drivers/cdc_acm", intf / "driver", ignored);
  } else {
    fs::remove(intf / "driver", ec);
  }
}

}  // namespace devsim
