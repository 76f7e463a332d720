#pragma once
// Attaching a device to a slot, changing a slot's rate, and the identity probe that finds
// out whether the device is a mouse or a keyboard.
//
// The probe asks {"cmd":715} (vendor, product, name) and {"cmd":711} (configuration
// descriptor, as hex) on consecutive timer steps after attach, reads the replies on the
// slot's reader thread and decides the role from the HID boot interfaces. Without both
// replies within the probe window it decides with what it has.
#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "device/slots.h"

namespace zarn {

// The attach check: one read of up to this many bytes, waited for at most this long.
inline constexpr size_t kAttachCheckReadMax = 256;
inline constexpr uint32_t kAttachCheckWaitMs = 400;
// The main window's timer step; a tick sooner than this after the last handled one is
// ignored.
inline constexpr uint32_t kProbeTimerStepMs = 100;
// Received payloads of 1..1023 bytes are offered to the probe; 1..511 to role by data.
inline constexpr size_t kProbeReplyCopySize = 1024;
inline constexpr size_t kRoleDataCopySize = 512;
// A configuration descriptor is decoded up to this many bytes.
inline constexpr size_t kConfigDescriptorMax = 512;
inline constexpr size_t kProductTextMax = kSlotProductSize - 1;

// Opens `name` for `slot` at `baud`, checks that the device answers there (detecting the
// rate when it does not), starts the connection and arms the probe. Detaches the slot first
// when it holds a connection (reporting that device lost). Returns the slot, or -1 (also
// when the connection's threads cannot be started; the slot is then left empty). baud 0
// skips the check.
int slot_attach(DeviceSlots& slots, int slot, const std::string& name, uint32_t baud);

enum class SlotBaudOutcome {
  kNotConnected,  // no connection, or the slot is not connected
  kInvalidRate,   // not one of BAUD_TABLE
  kUnchanged,     // already at that rate; nothing sent
  kSwitched,
  kReverted,      // the new rate failed; back at the old one
  kFailed,        // the old rate failed too, or the connection's threads did not start
                  // again (its port is then closed); the slot is no longer connected
};

// The slot index must already be 0 or 1.
SlotBaudOutcome slot_switch_baud(DeviceSlots& slots, int slot, uint32_t rate);

// One probe step of one slot (main thread).
void probe_tick(DeviceSlots& slots, int slot);
// The main window's TIMER_TICK: unless less than kProbeTimerStepMs passed since *last
// (unsigned difference), remembers `now` and runs probe_tick for slot 0, then slot 1.
// Returns whether the tick was handled.
bool probe_timer_tick(DeviceSlots& slots, uint32_t now, uint32_t* last);

// Takes a 715 or 711 reply while the slot's probe runs (true), also when it cannot be
// parsed; anything else, or any reply after the probe is done, is left alone (false).
bool probe_handle_reply(DeviceSlots& slots, int slot, const char* text);

// The 715 reply carries its values as keys of an escaped JSON text: each key is found as
// its name followed by a backslash. product gets at most 47 bytes (whole characters) and
// is empty when absent.
bool parse_device_info(const char* text, int32_t* vid, int32_t* pid,
                       char (&product)[kSlotProductSize]);
// The interface mask of a configuration descriptor given as "hex":"0902...".
bool parse_config_descriptor(const char* text, int32_t* mask);

// The slot route's first stage: takes the probe's replies (probe_handle_reply) and looks at
// every other frame for its role (role_by_data). The slot table makes its own.
std::unique_ptr<SlotStage> make_identity_stage(DeviceSlots& slots);

// Sets the role from the device's own input reports ("message":"mouse" / "kbd") unless the
// role was set by hand. The frame router's step after the probe.
void role_by_data(DeviceSlots& slots, int slot, const uint8_t* payload, int length);

}  // namespace zarn
