#pragma once
// Reading the USB part of a sysfs tree (under the configured root, "/sys" by default). The
// files are outside input: every read is bounded and numbers are checked before use.
#include <cstddef>
#include <optional>
#include <string>

namespace zarn::platform::sysfs {

// A sysfs attribute is at most one page.
inline constexpr size_t kAttrMax = 4096;

std::optional<std::string> real_path(const std::string& path);
bool exists(const std::string& path);  // without following a final symlink
// An attribute's first kAttrMax bytes without the final line feed; nullopt when the file
// cannot be read.
std::optional<std::string> read_attr(const std::string& dir, const char* name);
// A hex attribute of 1 to 4 hex digits (and nothing else: no sign, prefix or space).
std::optional<unsigned> read_hex16(const std::string& dir, const char* name);
std::string parent_dir(const std::string& path);
std::string base_name(const std::string& path);

bool is_usb_device_dir(const std::string& dir);     // has idVendor and idProduct
bool is_usb_interface_dir(const std::string& dir);  // has bInterfaceNumber, parent a device

// Where ROOT/class/tty/NAME/device leads, for a port on USB: the interface dir itself
// (cdc_acm), or a port dir inside it (usb-serial drivers such as ttyUSB).
struct UsbPortNode {
  std::string node;       // the resolved target
  std::string interface;  // the USB interface dir: node, or node's parent
  bool port_dir = false;  // node is a port dir inside the interface
};
std::optional<UsbPortNode> usb_port_node(const std::string& root, const std::string& name);

}  // namespace zarn::platform::sysfs
