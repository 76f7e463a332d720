#pragma once

// A fake sysfs tree (--sysfs-root) that gives the board's ports their USB identity, laid
// out like the kernel's: a root hub under devices/pci0000:00/0000:00:14.0/usb1, per port a
// USB device 1-N with its interface 1-N:1.0 (bound to cdc_acm unless told otherwise),
// class/tty/NAME/device leading to the interface, bus/usb/devices links to both.

#include <string>

namespace devsim {

struct UsbIdentity {
  std::string serial;   // the USB serial-number string, e.g. TOWMCULEFT
  unsigned number = 0;  // N of the device directory 1-N
};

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
