/*
 * Lists the board's serial ports from the device tree and checks the vendor's USB-serial driver.
 * For each COM-port device, towmcu_usb_serial climbs from the device through at most five
 * ancestors, looking for an instance ID that carries the board's vendor and product strings and a
 * plain serial segment; the port name, the side taken from that serial and a display name complete
 * the entry, and the list is sorted by COM number. ch343_driver_check instead scans every device
 * for a vendor hardware ID and reports each one that has a problem code. The MachinePaths
 * overloads open the tree and return an empty result when it cannot be opened.
 */
#include "update/towmcu_ports.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "platform/device_tree.h"

namespace zarn {
namespace {

constexpr int kSerialWalkInstances = 6;
// UI texts are converted into 256-byte buffers with their terminator.
constexpr size_t kNameBytes = 256;
constexpr size_t kPidDigits = 7;

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Keeps at most 255 bytes, so the text and its terminator fit one of the 256-byte buffers.
std::string cut_name(const std::string& utf8) {
  return std::string(utf8_cut_bytes(utf8, kNameBytes - 1));
}

// Friendly name, else device description; false when the device has neither.
bool device_name(platform::DeviceTree& tree, platform::DevInst d, std::string* out) {
  std::string text;
  if (tree.text(d, platform::DeviceText::kFriendlyName, &text) ||
      tree.text(d, platform::DeviceText::kDescription, &text)) {
    *out = cut_name(text);
    return true;
  }
  return false;
}

// The serial part of a board instance ID, or empty: after the last backslash, no "&", cut
// before the first character outside 7-bit ASCII.
std::string serial_from_id(std::string_view id) {
  // Both strings may appear anywhere in the ID, and case matters.
  if (!contains(id, "VID_1A86") || !contains(id, "PID_FE0C")) return {};
  const size_t slash = id.rfind('\\');
  if (slash == std::string_view::npos) return {};
  const std::string_view tail = id.substr(slash + 1);
  // For example "USB\VID_1A86&PID_FE0C\TOWMCULEFT" gives "TOWMCULEFT", while an ID whose tail is
  // "6&ABC&0" gives empty.
  if (tail.empty() || contains(tail, "&")) return {};
  std::string out;
  for (const char c : tail) {
    if (static_cast<unsigned char>(c) >= 0x80) break;
    out.push_back(c);
  }
  return out;
}

// "COMn" -> n; any other name counts as 0.
unsigned long com_number(const std::string& port) {
  // "COM12" gives 12; "ttyACM0", "COM" and "COMX" give 0.
  if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return 0;
  unsigned long n = 0;
  // Nine digits at most: no real port number comes near, and the value cannot overflow.
  for (size_t i = 3; i < port.size() && i < 12 && port[i] >= '0' && port[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned long>(port[i] - '0');
  }
  return n;
}

std::string pid_after(std::string_view hwid) {
  const size_t at = hwid.find("PID_");
  if (at == std::string_view::npos) return {};
  std::string pid;
  // Stops at the first non-hex character or after 7 digits, so "PID_FE0C&REV_0100" gives "FE0C".
  for (size_t i = at + 4; i < hwid.size() && pid.size() < kPidDigits; ++i) {
    const char c = hwid[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) break;
    pid.push_back(c);
  }
  return pid;
}

}  // namespace

const char* towmcu_side(const std::string& serial) {
  if (serial == "TOWMCULEFT") return "Left";
  if (serial == "TOWMCURIGHT") return "Right";
  if (serial == "TOWMCUIAP") return "IAP";
  return "";
}

bool towmcu_usb_serial(platform::DeviceTree& tree, uint32_t devinst, std::string* serial) {
  platform::DevInst d = devinst;
  // `examined` counts the instances checked, starting instance included; the first one with a
  // board serial wins.
  for (int examined = 1;; ++examined) {
    std::string id;
    if (tree.device_id(d, &id)) {
      std::string found = serial_from_id(id);
      if (!found.empty()) {
        *serial = std::move(found);
        return true;
      }
    }
    platform::DevInst up = 0;
    // Once the sixth instance has been checked, the walk ends without climbing further.
    if (examined >= kSerialWalkInstances || !tree.parent(d, &up)) return false;
    d = up;
  }
}

std::vector<TowmcuPort> towmcu_enumerate_ports(platform::DeviceTree& tree) {
  std::vector<TowmcuPort> ports;
  std::vector<platform::DevInst> devices;
  if (!tree.com_port_devices(&devices)) return ports;
  for (const platform::DevInst d : devices) {
    TowmcuPort p;
    // Devices with no board serial anywhere up the walk are left out, as are those with an empty
    // or unreadable port name.
    if (!towmcu_usb_serial(tree, d, &p.serial)) continue;
    if (!tree.port_name(d, &p.port) || p.port.empty()) continue;
    p.side = towmcu_side(p.serial);
    // Without a friendly name or description, the serial string is shown.
    if (!device_name(tree, d, &p.desc)) p.desc = p.serial;
    ports.push_back(std::move(p));
  }
  // The stable sort keeps tree order among equal numbers, such as two names that are not COMn and
  // both count as 0.
  std::stable_sort(ports.begin(), ports.end(), [](const TowmcuPort& a, const TowmcuPort& b) {
    return com_number(a.port) < com_number(b.port);
  });
  return ports;
}

std::vector<TowmcuPort> towmcu_enumerate_ports(const platform::MachinePaths& paths) {
  const std::unique_ptr<platform::DeviceTree> tree = platform::open_device_tree(paths);
  if (!tree) return {};
  return towmcu_enumerate_ports(*tree);
}

Ch343DriverStatus ch343_driver_check(platform::DeviceTree& tree) {
  Ch343DriverStatus status;
  std::vector<platform::DevInst> devices;
  // When the device list cannot be read, the result says nothing present and no problem.
  if (!tree.all_devices(&devices)) return status;
  for (const platform::DevInst d : devices) {
    std::vector<std::string> ids;
    if (!tree.hardware_ids(d, &ids)) continue;
    // The first hardware ID containing the vendor string supplies the PID digits.
    const auto vendor = std::find_if(ids.begin(), ids.end(),
                                     [](const std::string& id) { return contains(id, "VID_1A86"); });
    if (vendor == ids.end()) continue;
    status.present = true;
    uint32_t code = 0;
    // An unreadable problem state counts as a problem, with code 0xFFFFFFFF.
    if (!tree.problem(d, &code)) code = 0xFFFFFFFFu;
    if (code == 0) continue;
    status.problem = true;
    Ch343Problem p;
    p.pid = pid_after(*vendor);
    // The name stays empty when the device has neither text.
    device_name(tree, d, &p.name);
    p.code = code;
    status.problems.push_back(std::move(p));
  }
  return status;
}

Ch343DriverStatus ch343_driver_check(const platform::MachinePaths& paths) {
  const std::unique_ptr<platform::DeviceTree> tree = platform::open_device_tree(paths);
  if (!tree) return {};
  return ch343_driver_check(*tree);
}

}  // namespace zarn
