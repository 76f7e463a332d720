#pragma once
// The serial frame: "<START>", a 16-bit big-endian total length L, the JSON text, "<END>".
// L counts the whole frame, so the text is L - 14 bytes.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zarn {

class DiagLog;

constexpr size_t kFrameOverhead = 14;       // 7 + 2 + 5
constexpr size_t kFrameMax = 4096;          // one transmit queue entry
constexpr size_t kFrameTextMax = kFrameMax - kFrameOverhead;  // 4082
constexpr size_t kRxBufferSize = 4096;      // holds everything after the length field
constexpr size_t kRxFrameMax = kRxBufferSize + 9;             // 4105
constexpr size_t kEchoPayloadMax = 255;     // longest payload echoed to the log file

// Receives each decoded payload (not NUL-terminated; valid only during the call) on the
// reader thread.
using FrameHandler = std::function<void(const uint8_t* payload, int n)>;

// Frames `n` bytes of `text` into out[cap]. Returns the frame length L, or 0 when n is 0, the
// frame would pass kFrameMax or does not fit cap. Writes no log line.
size_t encode_frame(const char* text, size_t n, uint8_t* out, size_t cap);

// Streaming decoder of received bytes. A frame may be split across feeds at any byte.
// One thread at a time (the connection's reader).
class FrameDecoder {
 public:
  // Frame lines go to `log` (may be null).
  explicit FrameDecoder(DiagLog* log = nullptr) : log_(log) {}

  // Back to hunting for "<START>".
  void reset();
  // Decodes `n` bytes; logs each complete frame and hands payloads of 1 byte or more to
  // `handler` (when not null).
  void feed(const uint8_t* bytes, size_t n, const FrameHandler& handler);

 private:
  enum State : uint8_t { kHunting, kLength, kBody };

  void finish_frame(const FrameHandler& handler);

  DiagLog* log_;
  State state_ = kHunting;
  int marker_pos_ = 0;  // position reached inside "<START>" while hunting
  int count_ = 0;       // bytes stored in the current step
  int frame_len_ = 0;   // L of the frame being read
  uint8_t len_bytes_[2] = {0, 0};
  uint8_t buf_[kRxBufferSize];
};

// Whether a received payload (NUL-terminated) is a keyboard input report: its first
// "message" is exactly "kbd".
bool is_keyboard_report(const char* text);

// True when the block holds a complete frame of 1..255 payload bytes whose text contains
// "code":200 or "code": 200. Reads nothing outside bytes[0, count).
bool scan_ok_reply(const uint8_t* bytes, size_t count);

}  // namespace zarn
