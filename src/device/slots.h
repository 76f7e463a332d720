#pragma once
// The two device slots beside the main serial connection, and routing of device commands by
// role. The table has no lock: single-value writes, flags written after the data they
// describe. Connections are shared, so one stays alive while a sender still holds it after
// a detach.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/serial_connection.h"

namespace zarn {

inline constexpr int ROLE_NONE = 0;
inline constexpr int ROLE_MOUSE = 1;
inline constexpr int ROLE_KBD = 2;

// "mouse", "kbd", anything else "none".
const char* role_word(int role);

struct DeviceSlot {
  std::atomic<std::shared_ptr<SerialConnection>> connection;  // null when nothing attached
  // The rest is filled in by attach and the identity probe (see slots.cpp / probe.cpp).
};

// Owner of the slot table; the driver wires one with the main serial connection, tests
// build their own.
class DeviceSlots;

// The connection that serves `role` (ROLE_MOUSE, ROLE_KBD, or 0 for any), or null. Holds
// the connection alive for as long as the caller keeps the pointer.
std::shared_ptr<SerialConnection> device_for_role(DeviceSlots& slots, int role);

}  // namespace zarn
