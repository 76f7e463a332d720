#pragma once
// A fake two-MCU board behind fake serial ports. Its ports answer the version probe, take the
// enter-download command (the IAP port then appears in the port list after a delay), answer
// update frames with [opcode, status], keep the programmed image and compare verify blocks.
//
// Time: the board moves the test's clock. A frame it leaves unanswered arms a jump of
// `silence_ms` that happens at the first empty read after everything it sent has been read,
// so a waiting link sees its time-out pass with exact tick values.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "platform/serial_port.h"
#include "update/towmcu_ports.h"

namespace zarn::fakes {

// "<START>", big-endian total length (payload + 14), payload, "<END>".
std::vector<uint8_t> board_frame(const std::vector<uint8_t>& payload);
std::vector<uint8_t> board_frame(const std::string& payload);

// How the board treats some update frames. Occurrences count every frame of the opcode
// received, retries included, from 1.
struct BoardFault {
  uint8_t opcode = 0;
  int first = 1;                // first occurrence affected
  int count = 1;                // occurrences affected; -1: all from `first` on
  uint8_t status = 0;           // non-zero: answered with this status; 0: not answered
  std::vector<uint8_t> noise;   // sent instead of the reply when not answered
  bool silence = true;          // false: no time passes (for noise the link must refuse at once)
};

// Occurrences first .. first + count - 1 (count -1: all from first on) go unanswered; the
// board sends `noise` instead.
inline BoardFault board_drop(uint8_t opcode, int first, int count,
                             std::vector<uint8_t> noise = {}) {
  BoardFault f;
  f.opcode = opcode;
  f.first = first;
  f.count = count;
  f.noise = std::move(noise);
  return f;
}
// Occurrence `first` is answered with `status`.
inline BoardFault board_refuse(uint8_t opcode, int first, uint8_t status) {
  BoardFault f;
  f.opcode = opcode;
  f.first = first;
  f.status = status;
  return f;
}

struct BoardOpen {
  std::string name;
  uint32_t baud = 0;
  bool ok = false;
};

class FakeBoardPort;

class FakeBoard {
 public:
  enum class Role { kApp, kIap, kSilent };

  explicit FakeBoard(fakes::FakeClock& clock);
  ~FakeBoard();

  // A port of the board. kApp: the application answers the probe with app_version and
  // takes cmd 50; kIap: the loader answers with iap_version and takes update frames;
  // kSilent: a port that exists but never answers. An IAP port added with `hidden` is
  // neither listed nor openable until an enter-download command makes it appear.
  void add_port(const std::string& name, Role role, bool hidden = false);

  // Settings; change them before a thread uses the board.
  std::string app_version = "ZARN-TWIN APP v2.3";
  std::string iap_version = "ZARN-TWIN-IAP v1.1";
  std::string probe_reply;  // not empty: the whole text answering the probe
  uint32_t appear_delay_ms = 800;  // cmd 50 -> IAP port listed this long after
  bool iap_appears = true;         // false: the loader never shows its port
  uint32_t silence_ms = 5000;      // time that passes while a frame goes unanswered
  std::vector<BoardFault> faults;
  // Called on the writing thread (outside the board's lock) for each update frame.
  std::function<void(uint8_t opcode, int occurrence)> on_update_frame;
  // Program frames at this occurrence store a corrupted block (0: none).
  int corrupt_program_at = 0;

  platform::SerialPortOpener opener();
  std::vector<TowmcuPort> enumerate_ports();
  // Bytes the board sends toward the host on `name` without being asked.
  void push(const std::string& name, const std::vector<uint8_t>& bytes);
  // A port that another owner holds.
  void hold(const std::string& name, bool held);

  // Observations.
  std::vector<uint8_t> image() const;
  std::vector<std::vector<uint8_t>> writes(const std::string& name) const;
  std::vector<BoardOpen> opens() const;
  int count(uint8_t opcode) const;
  bool ended() const;
  bool is_open(const std::string& name) const;

 private:
  friend class FakeBoardPort;
  struct PortState {
    Role role = Role::kSilent;
    bool hidden = false;
    bool held = false;
    FakeBoardPort* open = nullptr;
    std::vector<std::vector<uint8_t>> rx;  // chunks toward the host, one per read
    uint32_t pending_jump = 0;
    std::vector<std::vector<uint8_t>> writes;
  };

  std::unique_ptr<platform::SerialPort> open_port(const std::string& name, uint32_t baud);
  // Under mu_: the board's answer to one written frame. Returns the opcode of an update
  // frame (0 otherwise) and its occurrence.
  uint8_t receive_locked(PortState& ps, const uint8_t* data, size_t len, int* occurrence);
  void reply_locked(PortState& ps, const std::vector<uint8_t>& payload);

  fakes::FakeClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, PortState> ports_;
  std::vector<BoardOpen> opens_;
  std::map<uint8_t, int> occurrences_;
  std::vector<uint8_t> image_;
  size_t verify_pos_ = 0;
  bool ended_ = false;
  bool enter_download_ = false;
  uint64_t appear_at_ = 0;
};

}  // namespace zarn::fakes
