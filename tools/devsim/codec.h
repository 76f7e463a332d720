#pragma once

// Wire format of the simulated devices: "<START>", a 16-bit big-endian total length,
// the JSON text, "<END>". The simulator is separate "hardware", so it carries its own
// codec instead of borrowing the driver's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

inline constexpr std::string_view kStartMarker = "<START>";
inline constexpr std::string_view kEndMarker = "<END>";
inline constexpr std::size_t kFrameOverhead = 14;      // markers plus length field
inline constexpr std::size_t kMaxRxFrame = 4105;       // largest total length accepted
inline constexpr std::size_t kMaxTxPayload = 0xFFFF - kFrameOverhead;

// Frames a payload. Returns an empty vector when the payload cannot be framed.
std::vector<std::uint8_t> encode_frame(std::string_view payload);

// One thing the decoder found in the byte stream.
struct Decoded {
  enum class Kind { frame, raw };
  Kind kind;
  std::string bytes;  // payload of a frame, or bytes that belong to no valid frame
};

// Byte-wise decoder. Bytes outside valid frames are kept as "raw" so that unframed
// commands and broken frames can be shown to whoever drives the simulator.
class FrameDecoder {
 public:
  // Feeds bytes; completed frames and raw runs that precede them are appended to out.
  void feed(const std::uint8_t* data, std::size_t n, std::vector<Decoded>& out);

  // Emits pending raw bytes, except a partial start marker that may still complete.
  void flush_raw(std::vector<Decoded>& out);

  // True when raw bytes are waiting for flush_raw.
  bool raw_pending() const { return pending_.size() > marker_pos_; }

  // Forgets everything, including a partial frame and pending raw bytes.
  void reset();

 private:
  void take_byte(std::uint8_t b, std::vector<Decoded>& out);
  void abandon_frame();

  enum class State { hunt, length, body };
  State state_ = State::hunt;
  std::size_t marker_pos_ = 0;  // matched prefix of the start marker (tail of pending_)
  std::size_t frame_len_ = 0;   // total length L of the current frame
  std::string frame_;           // bytes of the current frame so far, marker included
  std::string pending_;         // raw bytes not yet reported
};

// Reads the integer value of a top-level-looking key ("key" : number). Devices in this
// family read their commands by key search too.
std::optional<long long> find_int_field(std::string_view json, std::string_view key);

// JSON string escaping (quotes not included).
std::string json_escape(std::string_view text);

// True when text is valid UTF-8.
bool valid_utf8(std::string_view text);

std::string to_hex(std::string_view bytes);

// Parses hex digits (whitespace allowed between byte pairs); nullopt when malformed.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace devsim
