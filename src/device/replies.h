#pragma once
// What the UI hears of the devices: their replies ("debug_response") and a slot's device
// that is gone ("device_lost").
//
// Runs on the reader thread of the connection that received the frame (and on the pipe
// thread for injected frames); a lost device on the thread that detaches.
#include <cstddef>
#include <cstdint>

#include "common/event_sink.h"
#include "device/frame_router.h"

namespace zarn {

class DiagLog;

// Device replies of this many bytes are looked at; the rest are not forwarded.
inline constexpr int kDeviceReplyMin = 8;
inline constexpr int kDeviceReplyMax = 7999;

// Forwards a device reply as "debug_response" when its code is 700..718 or 100..104, or 200
// with a non-empty "message"; the body is the reply without its outer braces, unchanged. A
// reply that would not make one whole, valid event line (a raw line break or NUL inside) is
// dropped like any other malformed reply.
// A reply dropped for that reason gets one line in `log`.
void handle_device_reply(EventSink* events, DiagLog* log, const uint8_t* payload, int length);

// The UI's listener on the frame route: forwards each frame with handle_device_reply, and
// tells "device_lost" (and logs it) when a slot's device is gone.
class ReplyForwarder final : public FrameListener {
 public:
  // events: where the events go (may be null); log: where losses and dropped replies are
  // logged (may be null).
  ReplyForwarder(EventSink* events, DiagLog* log) : events_(events), log_(log) {}

  void on_frame(int slot, const uint8_t* payload, int length) override;
  void on_device_lost(int slot, int role) override;

 private:
  EventSink* const events_;
  DiagLog* const log_;
};

}  // namespace zarn
