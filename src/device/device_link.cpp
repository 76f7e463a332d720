/*
 * Builds the device link and answers where a followed device is now. The constructor gives each
 * connection the shutdown event as its stop and wires the main connection into the slots' router.
 * find lists the ports and compares USB identities through identify; the list_ports and
 * usb_identity hooks can replace either query.
 */
#include "device/device_link.h"

#include <algorithm>

#include "device/port_list.h"

namespace zarn {
namespace {

SerialEnv with_stop(SerialEnv env, const platform::Event* shutdown) {
  if (env.stop == nullptr) env.stop = shutdown;  // rate probing ends with the driver
  return env;
}

}  // namespace

// main is declared before slots, so it is built first and slots can take its address and its env.
DeviceLink::DeviceLink(const platform::Event* shutdown, SerialEnv env, BaudTiming timing,
                       platform::Clock* clock)
    : main(with_stop(env, shutdown)),
      slots(&main, shutdown, main.env(), timing, clock) {
  slots.router.connect(main, kMainConnectionSlot);
}

bool same_usb_device(const platform::UsbIdentity& a, const platform::UsbIdentity& b) {
  return a.vid == b.vid && a.pid == b.pid && a.serial == b.serial;
}

bool DeviceLink::identify(const std::string& port, platform::UsbIdentity* out) const {
  if (usb_identity) return usb_identity(port, out);
  return platform::port_usb_identity(main.env().paths, port, out);
}

std::string DeviceLink::find(const FollowedDevice& device) const {
  if (device.port.empty()) return {};
  const std::vector<std::string> ports = list_ports ? list_ports() : enum_serial_ports(main.env().paths);
  const bool by_serial = device.has_usb && !device.usb.serial.empty();
  for (const std::string& p : ports) {
    if (p != device.port) continue;
    if (!device.has_usb) return p;  // nothing but the name is known
    platform::UsbIdentity now;
    // The name came back on another device (or on none known): not ours.
    if (identify(p, &now) && same_usb_device(now, device.usb)) return p;
    break;
  }
  // Reached when the name is absent, or present but unidentified or owned by another device. Only
  // a known serial number allows looking on other ports, for example when the device is back under
  // a new name.
  if (!by_serial) return {};
  for (const std::string& p : ports) {
    if (p == device.port) continue;
    platform::UsbIdentity now;
    if (identify(p, &now) && same_usb_device(now, device.usb)) return p;
  }
  return {};
}

}  // namespace zarn
