#pragma once
// Where every frame a device sends ends up: role by data (slots), the input monitor, the
// human guard and the UI ("debug_response"); and what is told when a slot's device is gone
// ("device_lost").
//
// Runs on the reader thread of the connection that received the frame (and on the pipe
// thread for injected frames); report_device_lost on the thread that detaches.
#include <cstddef>
#include <cstdint>

#include "device/slots.h"

namespace zarn {

// Device replies of this many bytes are looked at; the rest are not forwarded.
inline constexpr int kDeviceReplyMin = 8;
inline constexpr int kDeviceReplyMax = 7999;

// Forwards a device reply as "debug_response" when its code is 700..718 or 100..104, or 200
// with a non-empty "message"; the body is the reply without its outer braces, unchanged. A
// reply that would not make one whole, valid event line (a raw line break or NUL inside) is
// dropped like any other malformed reply.
// A reply dropped for that reason gets one line in `log`.
void handle_device_reply(EventSink* events, DiagLog* log, const uint8_t* payload, int length);

// The slot data handler: role by data, then the monitor, the guard and handle_device_reply.
void slot_data_dispatch(DeviceSlots& slots, int slot, const uint8_t* payload, int length);

// The main serial connection's frame handler (no probe, no role): monitor, guard,
// handle_device_reply.
void main_rx_dispatch(DeviceSlots& slots, const uint8_t* payload, int length);

// The device-lost handler: clears the lost role's half of the monitor, ends a guard session
// unless the device was the keyboard, sends "device_lost" and logs it.
void report_device_lost(DeviceSlots& slots, int slot);

// Installs slot_data_dispatch and report_device_lost as the table's handlers.
void install_reply_handlers(DeviceSlots& slots);

}  // namespace zarn
