/*
 * Simulates a board's serial ports in memory for update and probe tests. The opener hands out
 * FakeBoardPort handles that share the board's mutex and per-port state. A write is parsed by
 * receive_locked, which queues framed replies as chunks for later reads and records update frames,
 * faults and the programmed image. When a frame goes unanswered, a read moves the shared fake
 * clock forward once everything queued has been read. Ports must be added, and settings changed,
 * before other threads use the board.
 */
#include "fakes/fake_board.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zarn::fakes {
namespace {

constexpr uint32_t kHeld = 5;     // ERROR_ACCESS_DENIED
constexpr uint32_t kMissing = 2;  // ERROR_FILE_NOT_FOUND
// The error a read returns after cancel_io.
constexpr uint32_t kCancelled = 995;

bool is_frame(const uint8_t* d, size_t n) {
  // 14 bytes is the smallest frame: 7 for "<START>", 2 length bytes and 5 for "<END>". The length
  // field itself isn't checked.
  return n >= 14 && std::memcmp(d, "<START>", 7) == 0 && std::memcmp(d + n - 5, "<END>", 5) == 0;
}

}  // namespace

std::vector<uint8_t> board_frame(const std::vector<uint8_t>& payload) {
  // The total counts the markers and the length field too; e.g. a 2-byte payload gives 16, sent as
  // 0x00 0x10.
  const size_t total = payload.size() + 14;
  std::vector<uint8_t> f;
  f.reserve(total);
  for (char c : std::string("<START>")) f.push_back(static_cast<uint8_t>(c));
  f.push_back(static_cast<uint8_t>(total >> 8));
  f.push_back(static_cast<uint8_t>(total & 0xFF));
  for (uint8_t c : payload) f.push_back(c);
  for (char c : std::string("<END>")) f.push_back(static_cast<uint8_t>(c));
  return f;
}

std::vector<uint8_t> board_frame(const std::string& payload) {
  return board_frame(std::vector<uint8_t>(payload.begin(), payload.end()));
}

class FakeBoardPort final : public platform::SerialPort {
 public:
  // Each open handle registers itself in ports_[name].open; the destructor clears that entry so
  // the port can be opened again.
  FakeBoardPort(FakeBoard& board, std::string name) : board_(board), name_(std::move(name)) {}
  ~FakeBoardPort() override {
    std::lock_guard<std::mutex> g(board_.mu_);
    board_.ports_[name_].open = nullptr;
  }

  // Timeouts are ignored; how long a read waits comes only from its wait_ms.
  bool set_timeouts(const platform::SerialTimeouts&) override { return true; }
  // Drops the bytes waiting for the host; recorded writes and any armed clock jump stay.
  bool purge() override {
    std::lock_guard<std::mutex> g(board_.mu_);
    board_.ports_[name_].rx.clear();
    return true;
  }

  // Each pass checks, in order: a pending cancel, then queued data, then the armed clock jump,
  // then polling, the stop event and the real-time timeout. A read returns at most one chunk; a
  // 20-byte chunk read with cap 8 yields 8 bytes and leaves 12 at the front.
  platform::SerialReadResult read(uint8_t* buf, size_t cap, const platform::Event* stop,
                                  uint32_t wait_ms) override {
    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(board_.mu_);
    FakeBoard::PortState& ps = board_.ports_[name_];
    for (;;) {
      if (cancelled_) {
        cancelled_ = false;
        return {platform::SerialReadStatus::kFailed, 0, kCancelled};
      }
      if (!ps.rx.empty()) {
        std::vector<uint8_t>& chunk = ps.rx.front();
        const size_t n = std::min({chunk.size(), cap, platform::kSerialReadMax});
        std::memcpy(buf, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) ps.rx.erase(ps.rx.begin());
        return {platform::SerialReadStatus::kData, n, 0};
      }
      // The jump waits until the queue is empty, so the host reads all replies before the silent
      // stretch passes.
      if (ps.pending_jump > 0) {
        // Everything sent has been read: now the silence passes.
        board_.clock_.advance(ps.pending_jump);
        ps.pending_jump = 0;
      }
      // wait_ms 0 is a poll: it returns kData with no bytes, after any jump has been applied.
      if (wait_ms == 0) return {platform::SerialReadStatus::kData, 0, 0};
      if (stop != nullptr && stop->is_set()) return {platform::SerialReadStatus::kStopped, 0, 0};
      // The timeout is measured on the real steady clock, not on the fake clock the board
      // advances.
      if (wait_ms != platform::kWaitForever &&
          std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(wait_ms)) {
        return {platform::SerialReadStatus::kTimedOut, 0, 0};
      }
      // A short wait so the stop event and the timeout are rechecked even without a notify.
      board_.cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  // The bytes are recorded and answered under the lock, and readers are woken. The hook is called
  // after the lock is released, because the mutex isn't recursive and the hook may call back into
  // the board. The full length is always reported as written.
  platform::SerialWriteResult write(const uint8_t* data, size_t len) override {
    uint8_t opcode = 0;
    int occurrence = 0;
    {
      std::lock_guard<std::mutex> g(board_.mu_);
      FakeBoard::PortState& ps = board_.ports_[name_];
      ps.writes.emplace_back(data, data + len);
      opcode = board_.receive_locked(ps, data, len, &occurrence);
    }
    board_.cv_.notify_all();
    if (opcode != 0 && board_.on_update_frame) board_.on_update_frame(opcode, occurrence);
    return {true, len, 0};
  }

  // Only the next read fails with kCancelled, and it clears the flag; one cancel costs one read.
  void cancel_io() override {
    std::lock_guard<std::mutex> g(board_.mu_);
    cancelled_ = true;
    board_.cv_.notify_all();
  }
  bool query_errors(platform::SerialErrorState* out) override {
    if (out) *out = {};
    return true;
  }

 private:
  FakeBoard& board_;
  std::string name_;
  bool cancelled_ = false;  // under board_.mu_
};

FakeBoard::FakeBoard(fakes::FakeClock& clock) : clock_(clock) {}
FakeBoard::~FakeBoard() = default;

// Adding a port again changes its role and visibility but keeps its queued bytes and recorded
// writes.
void FakeBoard::add_port(const std::string& name, Role role, bool hidden) {
  std::lock_guard<std::mutex> g(mu_);
  PortState& ps = ports_[name];
  ps.role = role;
  ps.hidden = hidden;
}

platform::SerialPortOpener FakeBoard::opener() {
  return [this](const std::string& name, uint32_t baud, const platform::SerialTimeouts&,
                platform::SerialOpenError* err) -> std::unique_ptr<platform::SerialPort> {
    std::unique_ptr<platform::SerialPort> p = open_port(name, baud);
    // is_open runs after open_port has released the lock. A held or already-open port reports
    // kHeld; an unknown port, or a hidden one that hasn't appeared yet, reports kMissing.
    if (!p && err) *err = {platform::SerialOpenStage::kOpen, is_open(name) ? kHeld : kMissing};
    return p;
  };
}

std::unique_ptr<platform::SerialPort> FakeBoard::open_port(const std::string& name, uint32_t baud) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ports_.find(name);
  // A hidden port becomes visible only after cmd 50, while iap_appears is set, and once the fake
  // clock reaches appear_at_.
  const bool visible = it != ports_.end() &&
                       (!it->second.hidden || (enter_download_ && iap_appears &&
                                               clock_.tick64() >= appear_at_));
  if (!visible || it->second.held || it->second.open != nullptr) {
    // Refused attempts are recorded in opens_ as well, with ok false.
    opens_.push_back({name, baud, false});
    return nullptr;
  }
  auto port = std::make_unique<FakeBoardPort>(*this, name);
  it->second.open = port.get();
  // Opening starts with an empty queue and no armed jump, so nothing sent before the open reaches
  // the new handle.
  it->second.rx.clear();
  it->second.pending_jump = 0;
  opens_.push_back({name, baud, true});
  return port;
}

std::vector<TowmcuPort> FakeBoard::enumerate_ports() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<TowmcuPort> out;
  // Ports come out in name order, since ports_ is a std::map. App ports are always listed, IAP
  // ports follow the same visibility rule as opening, and silent ports are never listed.
  for (const auto& [name, ps] : ports_) {
    if (ps.role == Role::kApp) out.push_back({name, "TOWMCULEFT", "USB-SERIAL CH343", "Left"});
    if (ps.role != Role::kIap) continue;
    if (ps.hidden && !(enter_download_ && iap_appears && clock_.tick64() >= appear_at_)) continue;
    out.push_back({name, "TOWMCUIAP", "USB-SERIAL CH343", "IAP"});
  }
  return out;
}

void FakeBoard::push(const std::string& name, const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Kept as one chunk; a reader gets it whole unless its buffer is smaller.
    ports_[name].rx.push_back(bytes);
  }
  cv_.notify_all();
}

void FakeBoard::hold(const std::string& name, bool held) {
  std::lock_guard<std::mutex> g(mu_);
  ports_[name].held = held;
}

void FakeBoard::reply_locked(PortState& ps, const std::vector<uint8_t>& payload) {
  ps.rx.push_back(board_frame(payload));
}

uint8_t FakeBoard::receive_locked(PortState& ps, const uint8_t* data, size_t len, int* occurrence) {
  // Silent ports and anything that isn't a frame get no answer; only the clock jump is armed.
  if (ps.role == Role::kSilent || !is_frame(data, len)) {
    ps.pending_jump = silence_ms;
    return 0;
  }
  // The payload starts after the 7-byte marker and the 2 length bytes and is len - 14 bytes long.
  const std::string text(reinterpret_cast<const char*>(data) + 9, len - 14);
  if (!text.empty() && text[0] == '{') {
    if (text == "{\"cmd\":132}") {
      const std::string& v = ps.role == Role::kApp ? app_version : iap_version;
      const std::string reply =
          probe_reply.empty() ? "{\"code\":200,\"data\":\"" + v + "\"}" : probe_reply;
      ps.rx.push_back(board_frame(reply));
    } else if (text == "{\"cmd\":50}" && ps.role == Role::kApp) {
      // cmd 50 gets no reply and arms no jump; it only starts the timer after which the hidden IAP
      // port appears.
      enter_download_ = true;
      appear_at_ = clock_.tick64() + appear_delay_ms;
    } else {
      ps.pending_jump = silence_ms;
    }
    return 0;
  }
  if (ps.role != Role::kIap) {
    ps.pending_jump = silence_ms;
    return 0;
  }
  // Update frames: opcode at byte 9 and block length at byte 10. The block follows a 6-byte header
  // for 0x81 and 0x82 and a 2-byte header otherwise; e.g. an 0x80 frame with n=4 has its block at
  // bytes 11 to 14.
  const uint8_t opcode = data[9];
  const size_t n = data[10];
  const size_t header = (opcode == 0x81 || opcode == 0x82) ? 6 : 2;
  const uint8_t* block = data + 9 + header;
  // The counter is bumped before faults are checked, so retries count as new occurrences.
  const int occ = ++occurrences_[opcode];
  *occurrence = occ;
  for (const BoardFault& f : faults) {
    // The first matching fault wins. first=2 with count=2 hits occurrences 2 and 3; count -1 hits
    // every occurrence from first on.
    if (f.opcode != opcode || occ < f.first || (f.count >= 0 && occ >= f.first + f.count)) continue;
    if (f.status != 0) {
      reply_locked(ps, {opcode, f.status});
    } else {
      if (!f.noise.empty()) ps.rx.push_back(f.noise);
      if (f.silence) ps.pending_jump = silence_ms;
    }
    // A faulted frame still returns its opcode, so on_update_frame fires for it too.
    return opcode;
  }
  uint8_t status = 0;
  switch (opcode) {
    case 0x81:
      // Starts a new image: the image is emptied and verification starts again from offset 0.
      image_.clear();
      verify_pos_ = 0;
      break;
    case 0x80:
      image_.insert(image_.end(), block, block + n);
      // Flips bits in the last stored byte at the configured occurrence, so a later verify of that
      // block fails.
      if (occ == corrupt_program_at && n > 0) image_[image_.size() - 1] ^= 0x5A;
      // Any program frame restarts verification from the start of the image.
      verify_pos_ = 0;
      break;
    case 0x82:
      // A verify block must match the image at the current position; on a mismatch or overrun it
      // answers status 1 and the position stays put.
      if (verify_pos_ + n > image_.size() || std::memcmp(image_.data() + verify_pos_, block, n) != 0) {
        status = 0x01;
      } else {
        verify_pos_ += n;
      }
      break;
    case 0x83:
      ended_ = true;
      return opcode;  // no reply to the end
    default:
      // Unknown opcodes are answered with status 0xFF.
      status = 0xFF;
  }
  reply_locked(ps, {opcode, status});
  return opcode;
}

std::vector<uint8_t> FakeBoard::image() const {
  std::lock_guard<std::mutex> g(mu_);
  return image_;
}

std::vector<std::vector<uint8_t>> FakeBoard::writes(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ports_.find(name);
  // An unknown port yields an empty list rather than creating an entry.
  return it == ports_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.writes;
}

std::vector<BoardOpen> FakeBoard::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

int FakeBoard::count(uint8_t opcode) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = occurrences_.find(opcode);
  return it == occurrences_.end() ? 0 : it->second;
}

bool FakeBoard::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

bool FakeBoard::is_open(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ports_.find(name);
  // Counts as open while a handle exists or while another owner holds the port.
  return it != ports_.end() && (it->second.open != nullptr || it->second.held);
}

}  // namespace zarn::fakes
