/*
 * Sends each frame received on the main connection or on a slot through that connection's route:
 * batch bookkeeping, then the identity stage (slots only), then the listeners. connect installs
 * callbacks on a connection, so its reader calls main_frame or slot_frame for each frame and
 * batch_end after each read. deliver opens the batch on its first frame, so begin always comes
 * before that frame.
 */
#include "device/frame_router.h"

#include "device/serial_connection.h"

namespace zarn {

void FrameRouter::set_listeners(std::initializer_list<FrameListener*> listeners) {
  listeners_.clear();
  for (FrameListener* l : listeners) {
    if (l != nullptr) listeners_.push_back(l);
  }
}

FrameRouter::Route* FrameRouter::route(int slot) {
  if (slot < kMainConnectionSlot || slot > 1) return nullptr;
  // Slots -1, 0 and 1 map to routes_[0], routes_[1] and routes_[2].
  return &routes_[slot + 1];
}

void FrameRouter::connect(SerialConnection& c, int slot) {
  Route* r = route(slot);
  if (r == nullptr) return;
  // A rewired connection starts with no batch open on its route.
  r->open = false;
  if (slot == kMainConnectionSlot) {
    c.set_frame_handler([this](const uint8_t* payload, int length) { main_frame(payload, length); });
  } else {
    c.set_frame_handler(
        [this, slot](const uint8_t* payload, int length) { slot_frame(slot, payload, length); });
  }
  c.set_batch_end([this, slot] { batch_end(slot); });
  c.set_loss_notice([this, slot](int generation) {
    if (loss_) loss_(slot, generation);
  });
}

void FrameRouter::begin(int slot) {
  for (FrameListener* l : listeners_) l->on_batch_begin(slot);
}

void FrameRouter::end(int slot) {
  for (FrameListener* l : listeners_) l->on_batch_end(slot);
}

void FrameRouter::deliver(int slot, const uint8_t* payload, int length, bool through_stage) {
  Route* r = route(slot);
  if (r == nullptr) return;
  if (!r->open) {
    r->open = true;
    begin(slot);
  }
  try {
    if (slot != kMainConnectionSlot && stage_ != nullptr) {
      // A frame the stage takes leaves the batch open; batch_end still closes it after the read.
      if (through_stage && stage_->take(slot, payload, length)) return;
      stage_->look(slot, payload, length);
    }
    for (FrameListener* l : listeners_) l->on_frame(slot, payload, length);
  } catch (...) {
    // The batch is a scope: whatever a listener throws, its end is heard.
    r->open = false;
    end(slot);
    throw;
  }
}

void FrameRouter::slot_frame(int slot, const uint8_t* payload, int length) {
  if (slot < 0 || slot > 1) return;
  deliver(slot, payload, length, true);
}

void FrameRouter::main_frame(const uint8_t* payload, int length) {
  deliver(kMainConnectionSlot, payload, length, true);
}

void FrameRouter::batch_end(int slot) {
  Route* r = route(slot);
  if (r == nullptr || !r->open) return;
  r->open = false;
  end(slot);
}

void FrameRouter::inject(int slot, const uint8_t* payload, int length) {
  if (slot < 0 || slot > 1) return;
  // Its own batch on the calling thread, apart from the slot reader's.
  struct Scope {
    FrameRouter& router;
    int slot;
    ~Scope() { router.end(slot); }
  } scope{*this, slot};
  begin(slot);
  // Injected frames skip take: they never reach the probe, only role by data.
  if (stage_ != nullptr) stage_->look(slot, payload, length);
  for (FrameListener* l : listeners_) l->on_frame(slot, payload, length);
}

void FrameRouter::device_lost(int slot, int role) {
  for (FrameListener* l : listeners_) l->on_device_lost(slot, role);
}

}  // namespace zarn
