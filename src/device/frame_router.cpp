#include "device/frame_router.h"

#include <cstddef>
#include <cstring>

#include "device/probe.h"
#include "device/slots.h"

namespace zarn {

void FrameRouter::set_listeners(std::initializer_list<FrameListener*> listeners) {
  listeners_.clear();
  for (FrameListener* l : listeners) {
    if (l != nullptr) listeners_.push_back(l);
  }
}

void FrameRouter::tell(int slot, const uint8_t* payload, int length) {
  for (FrameListener* l : listeners_) l->on_frame(slot, payload, length);
}

void FrameRouter::slot_frame(int slot, const uint8_t* payload, int length) {
  if (slot < 0 || slot >= kSlotCount) return;
  // Once the probe is done, reports skip the copy.
  if (length >= 1 && static_cast<size_t>(length) < kProbeReplyCopySize &&
      !slots_.slot[slot].probe_done.load()) {
    char copy[kProbeReplyCopySize];
    std::memcpy(copy, payload, static_cast<size_t>(length));
    copy[length] = '\0';
    if (probe_handle_reply(slots_, slot, copy)) return;
  }
  slot_data(slot, payload, length);
}

void FrameRouter::slot_data(int slot, const uint8_t* payload, int length) {
  role_by_data(slots_, slot, payload, length);
  tell(slot, payload, length);
}

void FrameRouter::main_frame(const uint8_t* payload, int length) {
  tell(kMainConnectionSlot, payload, length);
}

void FrameRouter::batch_end(int slot) {
  for (FrameListener* l : listeners_) l->on_batch_end(slot);
}

void FrameRouter::device_lost(int slot) {
  const int role = slot >= 0 && slot < kSlotCount ? slots_.slot[slot].role.load() : ROLE_NONE;
  for (FrameListener* l : listeners_) l->on_device_lost(slot, role);
}

}  // namespace zarn
