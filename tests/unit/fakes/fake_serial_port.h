#pragma once
// A fake of the serial port interface: named ports on a bus, each optionally wired to a
// scripted device that answers like the hardware does (only at its own rate).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "device/serial_connection.h"
#include "fakes/fake_clock.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace zarn::fakes {

// Error codes the fake reports (the Win32 values).
constexpr uint32_t kFakeMissing = 2;     // ERROR_FILE_NOT_FOUND
constexpr uint32_t kFakeHeld = 5;        // ERROR_ACCESS_DENIED
constexpr uint32_t kFakeBadRate = 87;    // ERROR_INVALID_PARAMETER
constexpr uint32_t kFakeLost = 109;      // ERROR_BROKEN_PIPE
constexpr uint32_t kFakeCancelled = 995; // ERROR_OPERATION_ABORTED

// What the device understood: a payload and the rate it came at.
struct HeardFrame {
  std::string payload;
  uint32_t rate = 0;
  bool operator==(const HeardFrame&) const = default;
};
inline void PrintTo(const HeardFrame& f, std::ostream* os) { *os << f.payload << " @" << f.rate; }

// One write as the port saw it.
struct PortWrite {
  std::vector<uint8_t> bytes;
  uint32_t rate = 0;
};

struct OpenAttempt {
  std::string name;
  uint32_t baud = 0;
  bool ok = false;
  platform::SerialTimeouts timeouts;
};

// Settings of a device; change them before the device is used by a thread.
struct DeviceScript {
  uint32_t rate = 115200;
  bool answer_probe = true;   // {"cmd":132} -> probe_reply
  bool follow_switch = true;  // {"cmd":133,"baud":N} -> moves to N
  std::string probe_reply = "{\"code\":200}";
  size_t split_reply_at = 0;  // > 0: each reply arrives in two reads, split here
  uint32_t reply_delay_ms = 0;  // replies become readable this long (fake time) after the write
  uint32_t probe_reply_lost_at = 0;  // its answers to {"cmd":132} at this rate never arrive

  // Boot loader mode: binary update frames (erase, program, verify, end) are answered with a
  // 16-byte reply "<START>" 00 10 OPCODE STATUS "<END>". Frames are counted from 1 across the
  // whole update, retries included.
  bool update_mode = false;
  std::map<int, uint8_t> update_status;  // frame n carried out but answered with this status
  // Frame n is lost on the way in: nothing happens, these bytes come back instead (may be none).
  std::map<int, std::vector<uint8_t>> update_lost;
  size_t flash_fault_at = SIZE_MAX;  // this image byte lands in flash inverted
  uint8_t mismatch_status = 0x03;    // verify block differs from the flash
  // Called under the bus lock for every update frame the device takes (opcode, n): it must
  // not call the bus.
  std::function<void(uint8_t opcode, int n)> on_update_frame;
};

// Builds a frame the way the wire format says, independently of the code under test.
std::vector<uint8_t> wire_frame(const std::string& payload);

class FakeSerialPort;

class FakeSerialBus {
 public:
  // Connections built from env() log to `log` (may be null).
  explicit FakeSerialBus(FakeClock& clock, DiagLog* log = nullptr);
  ~FakeSerialBus();

  // A port that exists; with a device when `with_device`.
  DeviceScript& add_port(const std::string& name, bool with_device = true);
  // A port without a device, and a connection open on it at 115200 whose threads run until
  // `stop` is set (a test failure when it cannot be opened or started).
  std::shared_ptr<SerialConnection> add_started_port(const std::string& name,
                                                     const platform::Event* stop);
  platform::SerialPortOpener opener();
  // Connection environment: this bus, the fake clock, sleeps that advance it, the log.
  SerialEnv env();

  // Failure injection.
  void hold(const std::string& name, bool held);       // held by another owner
  void fail_configure(const std::string& name, bool fail);
  void fail_next_opens(const std::string& name, int count);
  void unplug(const std::string& name);                // the port is gone
  void set_write_limit(const std::string& name, size_t limit);  // short writes
  void hold_writes(bool hold);                         // writes block until released
  // How an idle read passes: wait this long for real (0: not at all) before the port
  // time-out ends it, which advances the fake clock by the read's total time-out.
  void set_idle_real_wait_ms(uint32_t ms);
  // Reads with a bounded wait never complete: they advance the clock by the wait and time out.
  void set_stuck_reads(bool stuck);
  // The port waits for the next byte (wait_readable) as the real ones do, instead of sending
  // the reader straight back to read: bytes, a cancel, the stop or the port's loss end the
  // wait; a bounded wait with none of them passes its time on the fake clock at once and
  // times out. Off: every wait answers kData at once.
  void set_idle_waits(bool on);
  void set_error_state(const platform::SerialErrorState& st);
  void fail_error_queries_after(int successes);
  // The connection thread started after `successes` more starts cannot be created (once).
  void fail_thread_start_after(int successes);

  // The device pushes bytes toward the host (one read each chunk).
  void push_rx(const std::string& name, const std::vector<uint8_t>& chunk);

  // Observations.
  std::vector<OpenAttempt> opens() const;
  std::vector<HeardFrame> heard(const std::string& name) const;
  std::vector<PortWrite> writes(const std::string& name) const;
  uint32_t device_rate(const std::string& name) const;
  int ports_closed() const;
  int purges() const;
  int rx_purges() const;
  // What the boot loader holds: the flash written by program frames, the opcodes heard.
  std::vector<uint8_t> flash(const std::string& name) const;
  std::vector<uint8_t> update_opcodes(const std::string& name) const;
  int cancels() const;  // cancel_io and halt_io calls
  int error_queries() const;
  std::vector<uint32_t> read_waits() const;
  std::vector<uint32_t> idle_waits() const;  // the wait_ms of every wait_readable, in order
  platform::SerialTimeouts current_timeouts(const std::string& name) const;

  // Waits (bounded, for failures only) until cond holds; cond runs under the bus lock and
  // must not call the bus's own accessors.
  bool wait_for(const std::function<bool()>& cond, uint32_t bound_ms = 10000);
  // Blocks until the port has seen at least n writes.
  bool wait_writes(const std::string& name, size_t n);
  // Blocks until a write is held by hold_writes.
  bool wait_write_blocked();
  // Blocks until the port's reader has taken every pushed chunk and waits for more.
  bool wait_reader_idle(const std::string& name);
  // The writes the port saw since the previous call. `conn` is the connection open on it (may
  // be null or closed): a marker queued behind on it tells when its writer has passed
  // everything queued before; the marker itself is not returned. A test failure when the
  // marker does not come.
  std::vector<PortWrite> take_wire(const std::string& name, SerialConnection* conn);

 private:
  friend class FakeSerialPort;

  struct Chunk {
    std::vector<uint8_t> bytes;
    uint64_t ready_at = 0;
    uint32_t rate = 0;  // rate it was sent at; 0: readable at any rate
  };
  struct PortState {
    DeviceScript device;
    bool has_device = true;
    bool held = false;
    bool fail_configure = false;
    int fail_opens = 0;
    bool gone = false;
    size_t write_limit = SIZE_MAX;
    FakeSerialPort* open = nullptr;
    std::deque<Chunk> rx;
    std::vector<HeardFrame> heard;
    std::vector<PortWrite> writes;
    size_t taken = 0;  // writes handed out by take_wire, its markers included
    platform::SerialTimeouts timeouts;
    bool in_idle = false;
    std::vector<uint8_t> flash;
    size_t verify_pos = 0;
    int update_frames = 0;
    std::vector<uint8_t> update_opcodes;
  };

  std::unique_ptr<platform::SerialPort> open_port(const std::string& name, uint32_t baud,
                                                  const platform::SerialTimeouts& t,
                                                  platform::SerialOpenError* err);
  void device_receive(PortState& ps, const uint8_t* data, size_t len, uint32_t port_rate);
  void device_reply(PortState& ps, const std::string& payload);
  void device_update_frame(PortState& ps, const uint8_t* frame, size_t total);
  void device_send(PortState& ps, const std::vector<uint8_t>& bytes);

  FakeClock& clock_;
  DiagLog* log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, PortState> ports_;
  std::vector<OpenAttempt> opens_;
  int ports_closed_ = 0;
  int purges_ = 0;
  int rx_purges_ = 0;
  int cancels_ = 0;
  int error_queries_ = 0;
  int error_query_limit_ = -1;
  platform::SerialErrorState error_state_;
  std::vector<uint32_t> read_waits_;
  std::vector<uint32_t> idle_waits_;
  bool idle_waits_on_ = false;
  bool hold_writes_ = false;
  bool write_blocked_ = false;
  uint32_t idle_real_wait_ms_ = 2;
  bool stuck_reads_ = false;
  int thread_starts_before_failure_ = -1;  // -1: every start succeeds
};


}  // namespace zarn::fakes
