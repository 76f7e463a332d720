#pragma once
// The one route of a received frame, one per connection (the main connection and each
// slot): a slot's frames pass the identity stage first, which may take a frame and stop it
// there (the probe's replies) and otherwise looks at it (role by data); then every listener
// hears the frame in the order it was registered. The frames of one read (or one injection)
// form a batch: listeners hear its begin before its first frame and its end after its last,
// also when a listener throws. A slot that lets its device go is told to the same listeners.
//
// Threads: frames on the reader thread of the connection that received them (and on the pipe
// thread for injected frames); a lost device on the thread that detaches. Stage and listeners
// are set once, before the first frame; the route itself takes no lock and allocates nothing.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace zarn {

class SerialConnection;

// The slot number of frames from the main serial connection.
inline constexpr int kMainConnectionSlot = -1;

class FrameListener {
 public:
  // slot: 0 or 1, or kMainConnectionSlot.
  virtual void on_frame(int slot, const uint8_t* payload, int length) = 0;
  // role: the slot's role when its device went (ROLE_NONE for an index outside the table).
  virtual void on_device_lost(int slot, int role) = 0;
  // A batch of frames begins (before its first frame) and ends (after its last): work a
  // listener held back to do once per batch goes at the end. Same thread as those frames.
  virtual void on_batch_begin(int /*slot*/) {}
  virtual void on_batch_end(int /*slot*/) {}

 protected:
  ~FrameListener() = default;
};

// The first stage of a slot's route: the identity probe and role by data.
class SlotStage {
 public:
  // true: the frame was the probe's and goes no further.
  virtual bool take(int slot, const uint8_t* payload, int length) = 0;
  // A frame that goes on to the listeners.
  virtual void look(int slot, const uint8_t* payload, int length) = 0;
  virtual ~SlotStage() = default;
};

class FrameRouter {
 public:
  FrameRouter() = default;
  FrameRouter(const FrameRouter&) = delete;
  FrameRouter& operator=(const FrameRouter&) = delete;

  // Wiring, before the first frame: replaces the list (nulls are skipped).
  void set_listeners(std::initializer_list<FrameListener*> listeners);
  // Wiring, once (the slot table sets its identity stage): null leaves slots without one.
  void set_slot_stage(SlotStage* stage) { stage_ = stage; }

  // Wiring, before the first connection starts: who hears that a connection's reader ended
  // unexpectedly (slot, generation), on that reader's thread; it posts the work elsewhere.
  using LossNotice = std::function<void(int slot, int generation)>;
  void set_loss_notice(LossNotice notice) { loss_ = std::move(notice); }

  // The one place a connection is wired: its frames, batch ends and loss go to the route of
  // `slot` (kMainConnectionSlot, 0 or 1). While no reader runs.
  void connect(SerialConnection& c, int slot);

  // A frame of a slot connection: the identity stage, then the listeners (one-frame batch
  // unless a read's batch is open on this route).
  void slot_frame(int slot, const uint8_t* payload, int length);
  // Frames handed to a slot past its probe (the test aid's injection): one batch of role by
  // data and the listeners, on the calling thread.
  void inject(int slot, const uint8_t* payload, int length);
  // A frame of the main serial connection: the listeners only (no probe, no role).
  void main_frame(const uint8_t* payload, int length);
  // The frames of the read in progress have all been handed over: an open batch ends.
  void batch_end(int slot);
  // The slot released its device.
  void device_lost(int slot, int role);

 private:
  // One per connection; touched only by that connection's reader thread.
  struct Route {
    bool open = false;  // a batch has begun and not ended
  };
  Route* route(int slot);
  void deliver(int slot, const uint8_t* payload, int length, bool through_stage);
  void begin(int slot);
  void end(int slot);

  SlotStage* stage_ = nullptr;
  LossNotice loss_;
  std::vector<FrameListener*> listeners_;
  Route routes_[3];  // main connection, slot 0, slot 1
};

}  // namespace zarn
