// Fuzz target: what a device may send to an attached slot. The identity parsers, the probe's
// reply handling, role by data and the reply forwarding on arbitrary text, each from a
// buffer of exactly the input's size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/probe.h"
#include "device/replies.h"
#include "device/slots.h"

namespace {

// No connection is ever opened: the probe and role by data only look at the slot fields.
zarn::DeviceSlots& table() {
  static zarn::ReplyForwarder replies(nullptr, nullptr);
  static zarn::DeviceSlots slots;
  static const bool wired = (slots.router.set_listeners({&replies}), true);
  (void)wired;
  return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Devices send payloads, not NUL-terminated; the parsers get terminated copies.
  std::vector<char> text(size + 1);
  if (size) std::memcpy(text.data(), data, size);
  text[size] = '\0';

  int32_t vid = 0, pid = 0;
  char product[zarn::kSlotProductSize];
  if (zarn::parse_device_info(text.data(), &vid, &pid, product)) {
    if (std::strlen(product) > zarn::kProductTextMax) __builtin_trap();
  }
  int32_t mask = 0;
  if (zarn::parse_config_descriptor(text.data(), &mask)) {
    if (mask < 0 || mask > (zarn::kIfaceBootKeyboard | zarn::kIfaceBootMouse)) __builtin_trap();
  }

  zarn::DeviceSlots& slots = table();
  zarn::DeviceSlot& s = slots.slot[0];
  // A running probe on a connected slot, so every step is reachable.
  s.connected.store(true);
  s.manual.store(false);
  s.probe_done.store(false);
  s.got_info.store(false);
  s.got_config.store(false);
  (void)zarn::probe_handle_reply(slots, 0, text.data());
  (void)zarn::probe_handle_reply(slots, 0, text.data());  // the other half of a probe
  if (s.product().size() > zarn::kProductTextMax) __builtin_trap();
  const int32_t role = s.role.load();
  if (role < zarn::ROLE_NONE || role > zarn::ROLE_KBD) __builtin_trap();

  // The payload as received: a block of its own size, no terminator.
  auto* block = new uint8_t[size ? size : 1];
  if (size) std::memcpy(block, data, size);
  const int n = static_cast<int>(size > 100000 ? 100000 : size);
  s.probe_done.store(false);
  slots.router.slot_frame(0, block, n);
  zarn::role_by_data(slots, 0, block, n);
  zarn::handle_device_reply(nullptr, nullptr, block, n);
  slots.router.inject(0, block, n);
  delete[] block;

  // The device list stays within its buffer whatever the probe stored.
  if (zarn::slot_list_json(slots).size() >= zarn::kSlotListSize) __builtin_trap();
  return 0;
}
