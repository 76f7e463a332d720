#pragma once
// Builds the part of a sysfs tree that the Linux device tree reads, under a directory of the
// caller's (the --sysfs-root of a test):
//
//   devices/pci0000:00/0000:00:14.0/usbN           root hub (USB device dir)
//   devices/.../usbN/N-1                           USB device dir (idVendor, idProduct, ...)
//   devices/.../N-1/N-1:1.M                        interface dir (bInterfaceNumber, driver)
//   devices/.../N-1:1.M/ttyUSBk                    usb-serial port dir
//   bus/usb/devices/<dir name>                     symlink to every device and interface dir
//   bus/usb/drivers/<driver>                       target of the driver links
//   class/tty/NAME/device                          symlink to the port's node
//   devices/platform/serial8250                    a node that is not USB (for ttyS ports)
//
// Linux only (symlinks); the same layout is what the simulator presents.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zarn::fakes {

struct UsbDeviceFiles {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<uint16_t> bcd = std::nullopt;
  std::optional<std::string> serial = std::nullopt;
  std::optional<std::string> product = std::nullopt;
  std::optional<std::string> manufacturer = std::nullopt;
  std::string driver = "usb";  // empty: no driver link
};

class SysfsFixture {
 public:
  using Path = std::filesystem::path;

  explicit SysfsFixture(Path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "bus/usb/devices");
    std::filesystem::create_directories(root_ / "class/tty");
    std::filesystem::create_directories(root_ / "devices/platform/serial8250");
  }

  const Path& root() const { return root_; }

  // Root hub "usbN" of bus N under a host controller (which is no USB device).
  Path root_hub(int bus) {
    const Path dir = root_ / "devices/pci0000:00/0000:00:14.0" / ("usb" + std::to_string(bus));
    make_device(dir, {.vid = 0x1d6b, .pid = 0x0002, .bcd = 0x0606, .product = "xHCI Host Controller"});
    return dir;
  }

  // A device on a hub: `name` as the kernel names it, e.g. "1-1" or "1-1.2".
  Path device(const Path& hub, const std::string& name, const UsbDeviceFiles& files) {
    const Path dir = hub / name;
    make_device(dir, files);
    return dir;
  }

  // Interface M of a device ("<device>:1.M"); driver empty: not bound.
  Path interface(const Path& dev, unsigned number, const std::string& driver,
                 const std::optional<std::string>& text = std::nullopt) {
    char num[8];
    std::snprintf(num, sizeof num, "%02x", number & 0xFFu);
    const Path dir = dev / (dev.filename().string() + ":1." + std::to_string(number));
    std::filesystem::create_directories(dir);
    write(dir / "bInterfaceNumber", std::string(num) + "\n");
    if (text) write(dir / "interface", *text + "\n");
    bind(dir, driver);
    link_bus(dir);
    return dir;
  }

  // A tty whose device is the interface itself (cdc_acm).
  void acm_tty(const std::string& name, const Path& iface) { tty(name, iface); }

  // A tty of a usb-serial driver: its device is a port dir inside the interface.
  Path usb_serial_tty(const std::string& name, const Path& iface) {
    const Path port = iface / name;
    std::filesystem::create_directories(port);
    tty(name, port);
    return port;
  }

  // A tty on no USB device (a built-in UART).
  void platform_tty(const std::string& name) { tty(name, root_ / "devices/platform/serial8250"); }

  static void write(const Path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

 private:
  void make_device(const Path& dir, const UsbDeviceFiles& f) {
    std::filesystem::create_directories(dir);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04x\n", f.vid);
    write(dir / "idVendor", hex);
    std::snprintf(hex, sizeof hex, "%04x\n", f.pid);
    write(dir / "idProduct", hex);
    if (f.bcd) {
      std::snprintf(hex, sizeof hex, "%04x\n", *f.bcd);
      write(dir / "bcdDevice", hex);
    }
    if (f.serial) write(dir / "serial", *f.serial + "\n");
    if (f.product) write(dir / "product", *f.product + "\n");
    if (f.manufacturer) write(dir / "manufacturer", *f.manufacturer + "\n");
    bind(dir, f.driver);
    link_bus(dir);
  }

  void bind(const Path& dir, const std::string& driver) {
    if (driver.empty()) return;
    const Path target = root_ / "bus/usb/drivers" / driver;
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, dir / "driver");
  }

  void link_bus(const Path& dir) {
    std::filesystem::create_directory_symlink(dir, root_ / "bus/usb/devices" / dir.filename());
  }

  void tty(const std::string& name, const Path& node) {
    const Path dir = root_ / "class/tty" / name;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(node, dir / "device");
  }

  Path root_;
};

}  // namespace zarn::fakes
