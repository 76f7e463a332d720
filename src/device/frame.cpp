/*
 * Encodes and decodes the serial frame, and keeps the keys of keyboard reports out of the file
 * log. encode_frame writes the start marker, the big-endian length, the text and the end marker in
 * one pass. FrameDecoder is a byte-at-a-time state machine: it hunts the start marker, reads two
 * length bytes, collects the body, then lets finish_frame check the frame and hand it on.
 * scan_ok_reply looks through a raw block for a success reply and keeps none of the decoder's
 * state.
 */
#include "device/frame.h"

#include <cstring>

#include "diag/log.h"

namespace zarn {
namespace {

constexpr char kStartMarker[] = "<START>";
constexpr char kEndMarker[] = "<END>";
constexpr size_t kStartLen = 7;
constexpr size_t kEndLen = 5;
constexpr size_t kLengthEnd = kStartLen + 2;  // offset of the text

constexpr char kMessageKey[] = "\"message\":\"";
constexpr size_t kMessageKeyLen = sizeof kMessageKey - 1;

}  // namespace

// Only the first "message" key counts: strstr stops at its first match, so a later "kbd" value is
// not seen.
bool is_keyboard_report(const char* text) {
  const char* p = std::strstr(text, kMessageKey);
  if (p == nullptr) return false;
  p += kMessageKeyLen;
  return std::strncmp(p, "kbd\"", 4) == 0;
}

namespace {

// The one place where received payload text reaches the file log. A keyboard report carries
// the user's keys: only its length is written.
void log_rx_payload(DiagLog* log, const uint8_t* payload, int n) {
  char text[kEchoPayloadMax + 1];
  // n is at most kEchoPayloadMax here, as finish_frame checks, so the copy and its NUL fit in
  // text.
  std::memcpy(text, payload, static_cast<size_t>(n));
  text[n] = '\0';
  if (is_keyboard_report(text)) {
    log_file(log, "SERIAL RX data: {\"message\":\"kbd\",...} (redacted, %d bytes)", n);
  } else {
    log_file(log, "SERIAL RX data: %s", text);
  }
}

}  // namespace

size_t encode_frame(const char* text, size_t n, uint8_t* out, size_t cap) {
  // Example: 20 bytes of text give L = 34, written as the bytes 0x00 0x22 after the start marker.
  const size_t total = n + kFrameOverhead;
  if (n == 0 || n > kFrameTextMax || total > cap) return 0;
  std::memcpy(out, kStartMarker, kStartLen);
  out[kStartLen] = static_cast<uint8_t>(total >> 8);
  out[kStartLen + 1] = static_cast<uint8_t>(total & 0xFF);
  std::memcpy(out + kLengthEnd, text, n);
  std::memcpy(out + kLengthEnd + n, kEndMarker, kEndLen);
  return total;
}

void FrameDecoder::reset() {
  state_ = kHunting;
  marker_pos_ = 0;
  count_ = 0;
}

void FrameDecoder::feed(const uint8_t* bytes, size_t n, const FrameHandler& handler) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case kHunting:
        if (b == static_cast<uint8_t>(kStartMarker[marker_pos_])) {
          if (++marker_pos_ == static_cast<int>(kStartLen)) {
            state_ = kLength;
            count_ = 0;
            marker_pos_ = 0;
          }
        } else if (marker_pos_ > 0) {
          // A '<' that breaks a partial marker may itself begin the real one.
          marker_pos_ = b == '<' ? 1 : 0;
        }
        break;
      case kLength:
        len_bytes_[count_++] = b;
        if (count_ == 2) {
          frame_len_ = len_bytes_[0] * 256 + len_bytes_[1];
          count_ = 0;
          // An L under 14 wraps the unsigned difference to a huge value. Lengths that are too
          // short and lengths whose body would not fit buf_ both drop back to hunting.
          const unsigned payload = static_cast<unsigned>(frame_len_ - static_cast<int>(kFrameOverhead));
          state_ = payload > kRxFrameMax - kFrameOverhead ? kHunting : kBody;
        }
        break;
      case kBody:
        buf_[count_++] = b;
        // The body is everything after the length field: L - 9 bytes, "<END>" included. L = 14
        // gives a five-byte body and an empty payload.
        if (count_ == frame_len_ - static_cast<int>(kLengthEnd)) {
          finish_frame(handler);
          state_ = kHunting;
          count_ = 0;
        }
        break;
    }
  }
}

void FrameDecoder::finish_frame(const FrameHandler& handler) {
  // The length alone decides where a frame ends; a wrong end marker drops it silently.
  if (std::memcmp(buf_ + count_ - kEndLen, kEndMarker, kEndLen) != 0) return;
  const int n = frame_len_ - static_cast<int>(kFrameOverhead);
  log_file(log_, "SERIAL RX frame: %d bytes payload", n);
  // Payloads of up to kEchoPayloadMax bytes are echoed, with keyboard reports redacted; longer
  // ones get only the size line above.
  if (n >= 1 && n <= static_cast<int>(kEchoPayloadMax)) log_rx_payload(log_, buf_, n);
  if (n >= 1 && handler) handler(buf_, n);
}

bool scan_ok_reply(const uint8_t* bytes, size_t count) {
  if (count < kFrameOverhead) return false;
  // Each offset where a whole minimal frame could still start is tried. A candidate that fails any
  // check moves the search on by one byte, so noise before the reply is skipped.
  for (size_t i = 0; i + kFrameOverhead <= count; ++i) {
    if (i + kLengthEnd > count || std::memcmp(bytes + i, kStartMarker, kStartLen) != 0) continue;
    const size_t len = static_cast<size_t>(bytes[i + kStartLen]) * 256 + bytes[i + kStartLen + 1];
    // The length is checked before anything is read at an offset derived from it.
    if (len < kFrameOverhead + 1 || len > kFrameOverhead + kEchoPayloadMax) continue;
    if (i + len > count) continue;
    if (std::memcmp(bytes + i + len - kEndLen, kEndMarker, kEndLen) != 0) continue;
    char text[kEchoPayloadMax + 1];
    const size_t n = len - kFrameOverhead;
    std::memcpy(text, bytes + i + kLengthEnd, n);
    text[n] = '\0';
    if (std::strstr(text, "\"code\":200") != nullptr || std::strstr(text, "\"code\": 200") != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace zarn
