/*
 * Carries out the binary update protocol of the simulated loader. handle() checks one frame
 * payload and turns it into a FlashAnswer for the port that received it, and set_fault() arms the
 * faults that handle() then applies. Both take mu_, so frame numbers and fault settings stay
 * consistent between a reader thread and the control thread. Erase clears the image and program
 * blocks append to it in arrival order. Verify blocks are compared with the image from offset 0,
 * in passes that start again after any erase or program.
 */
#include "flash.h"
#include "codec.h"
#include "sim.h"

namespace devsim {

namespace {

// Upper bound in milliseconds for the "delay" and "late" faults.
constexpr std::uint32_t kMaxDelayMs = 600'000;
// Most bytes a "replydata" fault may append to each reply.
constexpr std::size_t kMaxReplyExtra = 64;

// A whole word as a number of at most max.
bool parse_number(std::string_view text, unsigned long long max, unsigned long long& value) {
  return parse_uint(text, value) && value <= max;
}

// Index into the per-opcode fault tables; nullopt for END and unknown names.
std::optional<std::size_t> op_index(std::string_view name) {
  // Offsets from kOpProgram: program gives 0, erase 1 and verify 2, the same index handle() takes
  // as opcode minus kOpProgram.
  if (name == "erase") return kOpErase - kOpProgram;
  if (name == "program") return kOpProgram - kOpProgram;
  if (name == "verify") return kOpVerify - kOpProgram;
  return std::nullopt;
}

}  // namespace

bool is_update_payload(std::string_view payload) {
  if (payload.empty()) return false;
  const auto op = static_cast<std::uint8_t>(payload[0]);
  // END (0x83) counts as an update payload too, though handle() never answers it.
  return op >= kOpProgram && op <= kOpEnd;
}

// Precondition: the payload passes is_update_payload. Its first byte is read unchecked and, for
// any opcode but END, indexes the three-entry fault tables. Frame numbers start at 1 and count
// every frame, dropped and malformed ones included.
FlashAnswer Flash::handle(std::string_view payload) {
  std::lock_guard lock(mu_);
  const std::uint64_t number = ++frames_;
  FlashAnswer a;
  a.opcode = static_cast<std::uint8_t>(payload[0]);
  a.delay_ms = delay_ms_;
  // One-shot faults match the absolute frame number and disarm themselves by going back to 0.
  if (late_frame_ == number) {
    late_frame_ = 0;
    a.delay_ms += late_ms_;
  }
  a.extra = reply_extra_;
  if (unplug_frame_ == number) {
    unplug_frame_ = 0;
    a.unplug = true;
  }
  if (drop_frame_ == number) {
    // Lost on the way in: neither carried out nor answered.
    drop_frame_ = 0;
    // reply is still false here, but delay and unplug already apply to the lost frame.
    return a;
  }
  const std::size_t op = a.opcode - kOpProgram;
  // dropall acts before any length or checksum test, so even malformed frames of that opcode go
  // unanswered. END is never answered.
  if (a.opcode != kOpEnd && drop_all_[op]) return a;
  a.reply = a.opcode != kOpEnd;

  // opcode, n, [4 reserved], data, checksum (2)
  const std::size_t header = (a.opcode == kOpErase || a.opcode == kOpVerify) ? 6 : 2;
  if (payload.size() < 2) {
    a.status = kStatusBadFrame;
    return a;
  }
  const std::size_t n = static_cast<std::uint8_t>(payload[1]);
  if (payload.size() != header + n + 2) {
    a.status = kStatusBadFrame;
    return a;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < header + n; ++i) sum += static_cast<std::uint8_t>(payload[i]);
  const unsigned stored = static_cast<std::uint8_t>(payload[header + n]) |
                          static_cast<unsigned>(static_cast<std::uint8_t>(payload[header + n + 1])) << 8;
  // Only the low 16 bits of the byte sum are compared, so the sum wraps.
  if ((sum & 0xFFFF) != stored) {
    a.status = kStatusChecksum;
    return a;
  }
  // A forced status needs a well-formed frame, and it skips the operation itself, so the image and
  // verify position stay as they were.
  if (a.opcode != kOpEnd && forced_status_[op]) {
    a.status = *forced_status_[op];
    return a;
  }
  const std::string_view data = payload.substr(header, n);
  switch (a.opcode) {
    case kOpErase:
      image_.clear();
      verify_at_ = 0;
      verify_from_start_ = true;
      break;
    case kOpProgram:
      // No address: blocks arrive in image order.
      image_.append(data);
      verify_from_start_ = true;
      break;
    case kOpVerify: {
      // Erase and program set this flag, so the first verify after any write compares from offset
      // 0 and counts as block 1.
      if (verify_from_start_) {
        verify_at_ = 0;
        verify_block_ = 0;
        verify_from_start_ = false;
      }
      ++verify_block_;
      // A block reaching past the image end is a mismatch. verify_at_ advances anyway, so later
      // blocks still compare at their own offsets.
      const bool equal = verify_at_ + n <= image_.size() && image_.compare(verify_at_, n, data) == 0;
      verify_at_ += n;
      // mismatch_block_ counts from 1 within a pass: "mismatch 2" fails the second verify block
      // after each erase or program.
      if (!equal || verify_block_ == mismatch_block_) a.status = kStatusMismatch;
      break;
    }
    case kOpEnd:
      a.end = true;
      break;
  }
  return a;
}

bool Flash::set_fault(std::string_view fault, std::string& error) {
  std::string_view rest = fault;
  const std::string_view what = next_word(rest);
  const std::string_view arg1 = next_word(rest);
  const std::string_view arg2 = next_word(rest);
  // A fourth word means more than one fault in one command.
  if (!next_word(rest).empty()) {
    error = "usage: iapfault NAME FAULT (one fault per command)";
    return false;
  }
  unsigned long long v = 0;
  unsigned long long code = 0;
  std::lock_guard lock(mu_);
  // Resets every fault but leaves the image, the verify position and the frame count.
  if (what == "none" && arg1.empty()) {
    drop_frame_ = unplug_frame_ = mismatch_block_ = late_frame_ = 0;
    drop_all_ = {};
    forced_status_ = {};
    delay_ms_ = late_ms_ = 0;
    reply_extra_.clear();
    return true;
  }
  if (what == "late" && parse_number(arg1, 1'000'000'000, v) && v > 0 &&
      parse_number(arg2, kMaxDelayMs, code)) {
    // The relative N becomes absolute. With 10 frames seen, "late 3 500" adds 500 ms to frame 13
    // only.
    late_frame_ = frames_.load() + v;
    late_ms_ = static_cast<std::uint32_t>(code);
    return true;
  }
  // Bad hex, empty bytes or more than 64 bytes fall through to the usage error at the end.
  if (what == "replydata" && arg2.empty()) {
    const std::optional<std::string> bytes = from_hex(arg1);
    if (bytes && !bytes->empty() && bytes->size() <= kMaxReplyExtra) {
      reply_extra_ = *bytes;
      return true;
    }
  }
  if (what == "drop" && arg2.empty() && parse_number(arg1, 1'000'000'000, v) && v > 0) {
    drop_frame_ = frames_.load() + v;
    return true;
  }
  if (what == "unplug-after" && arg2.empty() && parse_number(arg1, 1'000'000'000, v) && v > 0) {
    unplug_frame_ = frames_.load() + v;
    return true;
  }
  if (what == "mismatch" && arg2.empty() && parse_number(arg1, 1'000'000'000, v) && v > 0) {
    // Unlike drop, unplug-after and late, this is a block number within a verify pass, not a frame
    // number.
    mismatch_block_ = v;
    return true;
  }
  if (what == "delay" && arg2.empty() && parse_number(arg1, kMaxDelayMs, v)) {
    delay_ms_ = static_cast<std::uint32_t>(v);
    return true;
  }
  const std::optional<std::size_t> op = op_index(arg1);
  if (what == "dropall" && op && arg2.empty()) {
    drop_all_[*op] = true;
    return true;
  }
  // op_index accepts only the three answered opcodes, so END can be neither dropped nor given a
  // status.
  if (what == "status" && op && parse_number(arg2, 255, code)) {
    forced_status_[*op] = static_cast<std::uint8_t>(code);
    return true;
  }
  error =
      "usage: iapfault NAME none | drop N | dropall erase|program|verify | "
      "status erase|program|verify CODE | delay MS | late N MS | unplug-after N | mismatch K | "
      "replydata HEX";
  return false;
}

std::string Flash::image() const {
  std::lock_guard lock(mu_);
  return image_;
}

std::size_t Flash::image_size() const {
  std::lock_guard lock(mu_);
  return image_.size();
}

}  // namespace devsim
