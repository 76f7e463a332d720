#pragma once

// A fake sysfs tree (--sysfs-root) that gives ports their USB identity (the board's ports,
// and devices given one), laid out like the kernel's: a root hub under
// devices/pci0000:00/0000:00:14.0/usb1, per port a USB device 1-N with its interface 1-N:1.0
// (bound to cdc_acm unless told otherwise), class/tty/NAME/device leading to the interface,
// bus/usb/devices links to both.

#include <string>
#include <string_view>

namespace devsim {

// The defaults are the board's USB serial chip.
struct UsbIdentity {
  std::string serial;   // the USB serial-number string, e.g. TOWMCULEFT
  unsigned number = 0;  // N of the device directory 1-N
  bool has_serial = true;  // false: the device has no serial string (no serial file)
  unsigned vid = 0x1a86;
  unsigned pid = 0xfe0c;
  std::string product = "USB Dual_Serial";
  std::string manufacturer = "wch.cn";
  std::string interface_text = "CH343 Serial";
};

// A serial string a device may be given: up to 126 visible ASCII characters (0x21..0x7E).
bool valid_usb_serial(std::string_view serial);

// Creates the root hub, the cdc_acm driver directory and the class and bus directories.
bool sysfs_prepare(const std::string& root, std::string& error);

// Entries of one port, created before its pty entry appears.
bool sysfs_add_port(const std::string& root, const std::string& port, const UsbIdentity& usb,
                    bool bound, std::string& error);

// Removes what sysfs_add_port made, after the pty entry is gone.
void sysfs_remove_port(const std::string& root, const std::string& port, const UsbIdentity& usb);

// Binds (driver link present) or unbinds the interface of a present port.
void sysfs_set_bound(const std::string& root, const UsbIdentity& usb, bool bound);

}  // namespace devsim
