#pragma once
// The one route of a received frame: the identity probe takes its replies, role by data
// looks at the slot's reports, then every listener hears the frame in the order it was
// registered. A slot that lets its device go is told to the same listeners.
//
// Threads: frames on the reader thread of the connection that received them (and on the pipe
// thread for injected frames); a lost device on the thread that detaches. Listeners are set
// once, before the first frame; the route itself takes no lock and allocates nothing.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zarn {

class DeviceSlots;

// The slot number of frames from the main serial connection.
inline constexpr int kMainConnectionSlot = -1;

class FrameListener {
 public:
  // slot: 0 or 1, or kMainConnectionSlot.
  virtual void on_frame(int slot, const uint8_t* payload, int length) = 0;
  // role: the slot's role when its device went (ROLE_NONE for an index outside the table).
  virtual void on_device_lost(int slot, int role) = 0;
  // The frames of one read (or one injection) have all been told: work a listener held
  // back to do once per batch goes now. Same thread as those frames.
  virtual void on_batch_end(int /*slot*/) {}

 protected:
  ~FrameListener() = default;
};

class FrameRouter {
 public:
  explicit FrameRouter(DeviceSlots& slots) : slots_(slots) {}
  FrameRouter(const FrameRouter&) = delete;
  FrameRouter& operator=(const FrameRouter&) = delete;

  // Wiring, before the first attach: replaces the list (nulls are skipped).
  void set_listeners(std::initializer_list<FrameListener*> listeners);

  // A frame of a slot connection: the probe, then role by data and the listeners.
  void slot_frame(int slot, const uint8_t* payload, int length);
  // A frame handed to a slot past its probe (the test aid's injection): role by data and
  // the listeners.
  void slot_data(int slot, const uint8_t* payload, int length);
  // A frame of the main serial connection: the listeners only (no probe, no role).
  void main_frame(const uint8_t* payload, int length);
  // The frames handed over since the last call are all there is for now (the reader read
  // them in one piece): listeners finish the batch.
  void batch_end(int slot);
  // The slot released its device.
  void device_lost(int slot);

 private:
  void tell(int slot, const uint8_t* payload, int length);

  DeviceSlots& slots_;
  std::vector<FrameListener*> listeners_;
};

}  // namespace zarn
