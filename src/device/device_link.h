#pragma once
// The one owner of the device link: the main serial connection, the two device slots, the
// route of every connection (frames, batches, losses: slots.router) and what following a
// device needs of them: whether following is on, which ports are there, and who they are.
//
// Threads: built and wired once; following is switched from any thread; the port queries
// read the machine (the port directory, sysfs) on the calling thread.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "device/baud.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "platform/event.h"
#include "platform/ports.h"

namespace zarn {

// A device as following remembers it: the port it was on and, where the port had one, its
// USB identity.
struct FollowedDevice {
  std::string port;
  bool has_usb = false;
  platform::UsbIdentity usb;
};

class DeviceLink {
 public:
  // env: of every connection (its stop is `shutdown` unless set); shutdown also ends the
  // slots' readers.
  DeviceLink(const platform::Event* shutdown, SerialEnv env, BaudTiming timing = {},
             platform::Clock* clock = nullptr);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  SerialConnection main;
  DeviceSlots slots;

  // Following lost devices; off until switched on.
  bool following() const { return following_.load(std::memory_order_acquire); }
  void set_following(bool on) { following_.store(on, std::memory_order_release); }

  // The USB identity of `port` now; false when it has none (or none can be read).
  bool identify(const std::string& port, platform::UsbIdentity* out) const;
  // Where `device` is now, or empty while it is not back. Its own port name when present,
  // unless that port now belongs to another USB device; else (a device with a serial
  // number) a present port of the same vendor, product and serial number. A port of another
  // identity is never the answer; a device without a serial number is found by name only.
  std::string find(const FollowedDevice& device) const;

  // Replaceable for tests; empty means the machine's.
  std::function<std::vector<std::string>()> list_ports;
  std::function<bool(const std::string& port, platform::UsbIdentity* out)> usb_identity;

 private:
  std::atomic<bool> following_{false};
};

// The same device: vendor and product, and the serial number (both may be empty).
bool same_usb_device(const platform::UsbIdentity& a, const platform::UsbIdentity& b);

}  // namespace zarn
