/*
 * Frames JSON payloads for the wire and splits an incoming byte stream back into frames and raw
 * runs, and holds small text helpers used around them: integer lookup by key, JSON escaping, UTF-8
 * checking and hex conversion. FrameDecoder is a three-state machine (hunt, length, body) fed one
 * byte at a time. In hunt, every byte is also kept in pending_, so anything that never becomes a
 * valid frame can still be reported as raw.
 */
#include "codec.h"

#include <cstdio>

namespace devsim {

namespace {

// A runaway stream of unframed bytes is reported in pieces of this size.
constexpr std::size_t kRawChunk = 4096;

// Returns -1 for any non-hex character, which from_hex treats as malformed input.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Example: a 3-byte payload gives total 17, written as bytes 0x00 0x11, so the length field counts
// both markers and itself. kMaxTxPayload keeps total within 16 bits.
std::vector<std::uint8_t> encode_frame(std::string_view payload) {
  if (payload.size() > kMaxTxPayload) return {};
  const std::size_t total = payload.size() + kFrameOverhead;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), kStartMarker.begin(), kStartMarker.end());
  out.push_back(static_cast<std::uint8_t>(total >> 8));
  out.push_back(static_cast<std::uint8_t>(total & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), kEndMarker.begin(), kEndMarker.end());
  return out;
}

void FrameDecoder::feed(const std::uint8_t* data, std::size_t n, std::vector<Decoded>& out) {
  for (std::size_t i = 0; i < n; ++i) take_byte(data[i], out);
}

void FrameDecoder::take_byte(std::uint8_t b, std::vector<Decoded>& out) {
  const char c = static_cast<char>(b);
  switch (state_) {
    case State::hunt:
      pending_.push_back(c);
      // The matched marker bytes stay at the tail of pending_ until the marker completes, so a
      // partial marker followed by a mismatch is still reported as raw.
      if (c == kStartMarker[marker_pos_]) {
        if (++marker_pos_ == kStartMarker.size()) {
          // Removes the 7 marker bytes. Only the raw bytes before them are emitted, and only when
          // there are any.
          pending_.resize(pending_.size() - kStartMarker.size());
          if (!pending_.empty()) {
            out.push_back({Decoded::Kind::raw, std::move(pending_)});
            pending_.clear();
          }
          frame_.assign(kStartMarker);
          marker_pos_ = 0;
          state_ = State::length;
        }
      } else if (marker_pos_ > 0) {
        // A '<' that breaks a partial marker may itself open the real one.
        marker_pos_ = (c == kStartMarker[0]) ? 1 : 0;
      }
      // Flushes in pieces of about kRawChunk bytes but keeps a partial marker's bytes back, since
      // it may still complete.
      if (state_ == State::hunt && pending_.size() >= kRawChunk + marker_pos_) flush_raw(out);
      return;
    case State::length:
      frame_.push_back(c);
      // Nine bytes means the marker plus both length bytes, which sit at offsets 7 and 8.
      if (frame_.size() == kStartMarker.size() + 2) {
        const auto hi = static_cast<std::uint8_t>(frame_[7]);
        const auto lo = static_cast<std::uint8_t>(frame_[8]);
        frame_len_ = static_cast<std::size_t>(hi) << 8 | lo;
        // Lengths below 14 cannot hold the markers. Above kMaxRxFrame the frame is refused before
        // its body is read.
        if (frame_len_ < kFrameOverhead || frame_len_ > kMaxRxFrame) {
          abandon_frame();
        } else {
          state_ = State::body;
        }
      }
      return;
    case State::body:
      frame_.push_back(c);
      // The frame ends exactly at the declared length. For total 17, the payload is offsets 9 to
      // 11 and "<END>" must fill offsets 12 to 16.
      if (frame_.size() == frame_len_) {
        const std::string_view whole(frame_);
        if (whole.substr(frame_len_ - kEndMarker.size()) == kEndMarker) {
          out.push_back({Decoded::Kind::frame,
                         std::string(whole.substr(9, frame_len_ - kFrameOverhead))});
          frame_.clear();
          state_ = State::hunt;
        } else {
          abandon_frame();
        }
      }
      return;
  }
}

void FrameDecoder::abandon_frame() {
  // Firmware does not rescan a rejected frame; its bytes are only reported as raw.
  pending_ += frame_;
  frame_.clear();
  marker_pos_ = 0;
  state_ = State::hunt;
}

void FrameDecoder::flush_raw(std::vector<Decoded>& out) {
  // Only the partial-marker tail remains, so there is nothing to report.
  if (pending_.size() <= marker_pos_) return;
  const std::size_t n = pending_.size() - marker_pos_;
  out.push_back({Decoded::Kind::raw, pending_.substr(0, n)});
  pending_.erase(0, n);
}

void FrameDecoder::reset() {
  state_ = State::hunt;
  marker_pos_ = 0;
  frame_len_ = 0;
  frame_.clear();
  pending_.clear();
}

std::optional<long long> find_int_field(std::string_view json, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  std::size_t from = 0;
  while (true) {
    const std::size_t at = json.find(quoted, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + quoted.size();
    // The next search starts one past this match, so a key that is not followed by ':' leads on to
    // its next occurrence.
    from = at + 1;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
    if (i >= json.size() || json[i] != ':') continue;  // a string value, not a key
    ++i;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
    bool negative = false;
    if (i < json.size() && json[i] == '-') {
      negative = true;
      ++i;
    }
    // A non-numeric value such as a string or "-x" ends the search with nullopt rather than trying
    // later matches.
    if (i >= json.size() || json[i] < '0' || json[i] > '9') return std::nullopt;
    long long value = 0;
    // Only the integer part is read: "1.5" yields 1.
    for (; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
      // Stops before value * 10 could overflow long long. A value already above 2^53 is rejected
      // before it takes another digit.
      if (value > (1LL << 53)) return std::nullopt;
      value = value * 10 + (json[i] - '0');
    }
    return negative ? -value : value;
  }
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so a sequence cut off at the end of
    // the text is rejected.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as overlong.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0xF]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char ch : hex) {
    // Separators are accepted only between byte pairs: "0a:1b" parses, but "0 a" fails because a
    // digit is waiting. Empty input gives an empty string.
    if (ch == ' ' || ch == '\t' || ch == ':') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    const int v = hex_value(ch);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace devsim
