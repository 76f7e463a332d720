#pragma once

// The update loader of the simulated firmware: the binary update frames ("<START>", total
// length, opcode, n, four zero bytes for erase and verify, data, 16-bit sum low byte first,
// "<END>"), the image they build, and the faults a test can inject into the exchange.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devsim {

inline constexpr std::uint8_t kOpProgram = 0x80;
inline constexpr std::uint8_t kOpErase = 0x81;
inline constexpr std::uint8_t kOpVerify = 0x82;
inline constexpr std::uint8_t kOpEnd = 0x83;

inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusMismatch = 0x01;
inline constexpr std::uint8_t kStatusChecksum = 0x02;
inline constexpr std::uint8_t kStatusBadFrame = 0x03;  // lengths do not add up

inline constexpr std::uint32_t kDefaultRestartMs = 500;

// A frame payload whose first byte is an update opcode (0x80..0x83).
bool is_update_payload(std::string_view payload);

// The loader's answer to one update frame, for the port that received it to carry out.
struct FlashAnswer {
  bool reply = false;  // false: the frame goes unanswered
  std::uint8_t opcode = 0;
  std::uint8_t status = kStatusOk;
  std::string extra;           // bytes the reply carries after opcode and status
  std::uint32_t delay_ms = 0;  // wait this long before the reply
  bool unplug = false;         // the port is pulled right after (the reply, if any)
  bool end = false;            // the loader jumps to the application: the port restarts
};

// Image and loader state of one device or board. Frames arrive on a port's reader thread,
// control commands on the control thread: everything is under one lock.
class Flash {
 public:
  FlashAnswer handle(std::string_view payload);

  // "none", "drop N", "dropall OP", "status OP CODE", "delay MS", "late N MS",
  // "unplug-after N", "mismatch K", "replydata HEX". Faults add up; "none" clears them all.
  bool set_fault(std::string_view fault, std::string& error);

  std::string image() const;
  std::size_t image_size() const;
  std::uint64_t frames() const { return frames_.load(); }

  void set_restart_ms(std::uint32_t ms) { restart_ms_.store(ms); }
  std::uint32_t restart_ms() const { return restart_ms_.load(); }

 private:
  static constexpr std::size_t kOps = 3;  // erase, program, verify: the answered opcodes

  mutable std::mutex mu_;
  std::string image_;
  std::size_t verify_at_ = 0;        // image offset of the next verify block
  bool verify_from_start_ = true;    // the next verify block starts a new pass
  std::uint64_t verify_block_ = 0;   // blocks verified in this pass
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint32_t> restart_ms_{kDefaultRestartMs};

  // Faults. Frame numbers are absolute (frames_ after that frame arrived); 0: none.
  std::uint64_t drop_frame_ = 0;
  std::uint64_t unplug_frame_ = 0;
  std::array<bool, kOps> drop_all_{};
  std::array<std::optional<std::uint8_t>, kOps> forced_status_{};
  std::uint32_t delay_ms_ = 0;
  std::uint64_t late_frame_ = 0;
  std::uint32_t late_ms_ = 0;
  std::uint64_t mismatch_block_ = 0;
  std::string reply_extra_;
};

}  // namespace devsim
