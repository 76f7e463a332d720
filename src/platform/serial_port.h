#pragma once
// Serial ports as the device link uses them: COM ports on Windows, terminals on Linux.
// Implemented in linux/serial_port_linux.cpp (termios, poll) and win32/serial_port_win32.cpp
// (DCB, COMMTIMEOUTS, overlapped I/O).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/event.h"
#include "platform/machine_paths.h"

namespace zarn::platform {

// Port time-outs with the meaning of Win32 COMMTIMEOUTS; the Linux backend emulates them.
// A read ends when its buffer is full, when read_interval_ms passes after a byte without the
// next one (0: no interval limit), or when read_total_multiplier_ms * bytes asked +
// read_total_constant_ms have passed (both 0: no total limit). Interval kSerialNoWait with
// both totals 0 makes a read return at once with what has arrived. Interval and multiplier
// both kSerialNoWait with a constant C (0 < C < kSerialNoWait) return at once with what is
// there, else with the first bytes that arrive within C. A write gives up after
// write_total_multiplier_ms * bytes + write_total_constant_ms (both 0: no limit).
struct SerialTimeouts {
  uint32_t read_interval_ms = 0;
  uint32_t read_total_multiplier_ms = 0;
  uint32_t read_total_constant_ms = 0;
  uint32_t write_total_multiplier_ms = 0;
  uint32_t write_total_constant_ms = 0;
};

constexpr uint32_t kSerialNoWait = 0xFFFFFFFFu;

// The profiles of the device link. Every write is bounded by 100 ms, also while a rate is
// detected or probed, so a stalled port can never hold a thread.
inline constexpr SerialTimeouts kConnectionTimeouts{1, 0, 10, 0, 100};
inline constexpr SerialTimeouts kDetectTimeouts{1, 0, 50, 0, 100};
inline constexpr SerialTimeouts kSwitchProbeTimeouts{1, 0, 200, 0, 100};

// Largest read the backends take in one call.
constexpr size_t kSerialReadMax = 512;

// Error flags of query_errors, with the values of the Win32 CE_* bits.
constexpr uint32_t kSerialRxOverflow = 0x1;  // input queue overflow
constexpr uint32_t kSerialOverrun = 0x2;     // hardware buffer overrun
constexpr uint32_t kSerialParity = 0x4;
constexpr uint32_t kSerialFraming = 0x8;

struct SerialErrorState {
  uint32_t flags = 0;         // kSerial* bits raised since the previous query
  uint32_t bytes_queued = 0;  // bytes waiting in the input queue
};

enum class SerialReadStatus {
  kData,      // the read completed: `bytes` (possibly 0 when the port time-out ended it)
  kTimedOut,  // wait_ms passed first; the read stays pending and the next read() resumes it
  kStopped,   // the stop event was set; the read was cancelled
  kFailed,    // the port is gone or the read was cancelled (cancel_io); `error` says why
};

struct SerialReadResult {
  SerialReadStatus status = SerialReadStatus::kFailed;
  size_t bytes = 0;
  uint32_t error = 0;  // system error code (errno / GetLastError) when kFailed
};

struct SerialWriteResult {
  bool ok = false;      // all bytes written
  size_t written = 0;   // bytes the port took
  uint32_t error = 0;   // system error code when not ok
  // write_now only: the port took every byte but is still sending them; finish_write() must
  // run before the port's next write.
  bool in_flight = false;
};

// One open port, configured 8N1 with DTR and RTS on and binary in full: no software or
// hardware flow control, no NUL stripping, parity check, character translation or abort on
// error, whatever an earlier program left on the port. Destroying it closes the port (a pending
// read is cancelled and retired first).
// Threads: read() on one thread at a time (the reader); write(), write_now() and finish_write()
// on one thread at a time (the caller serialises them);
// cancel_io(), halt_io() and query_errors() from any thread; set_timeouts() and purge() while no read or
// write is in progress. The owner destroys it only after every thread using it has ended.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  virtual bool set_timeouts(const SerialTimeouts& t) = 0;
  // Discards both the transmit and the receive queue, and with them whatever a read left
  // pending (kTimedOut) had taken: nothing received before the purge reaches a later read.
  // Called on the reading thread, or while no thread reads.
  virtual bool purge() = 0;
  // Discards the receive side only, as purge() does (bytes still being sent go out).
  virtual bool purge_rx() { return purge(); }
  // Reads at most min(cap, kSerialReadMax) bytes, completing by the port time-outs. Waits at
  // most wait_ms (kWaitForever: until completion) and is cut short by `stop` when given.
  // After kTimedOut, call read() again with the same cap to go on waiting for that read.
  virtual SerialReadResult read(uint8_t* buf, size_t cap, const Event* stop, uint32_t wait_ms) = 0;
  // Waits until a read would find bytes (or the port's loss), at most wait_ms (kWaitForever:
  // no limit), cut short by `stop`: kData when read() should run now, kTimedOut, kStopped,
  // kFailed (halt_io; also cancel_io on Linux, where Windows answers kData and the read
  // reports). An idle reader waits here instead of ending an empty read every
  // read_total_constant_ms. Windows may answer kData without bytes every 100 ms (a look by
  // one read). A port without it answers kData at once (the read waits). Same thread rule as
  // read().
  virtual SerialReadStatus wait_readable(const Event* stop, uint32_t wait_ms) {
    (void)stop;
    (void)wait_ms;
    return SerialReadStatus::kData;
  }
  // Writes within the write time-out; never waits beyond it. Finishes a write left in flight
  // by write_now() first.
  virtual SerialWriteResult write(const uint8_t* data, size_t len) = 0;
  // Never waits: the port takes what it can at once (`written`, possibly 0) and the caller
  // hands the rest to write(). Linux: non-blocking write(). Windows: an overlapped write that
  // either completes at once or stays in flight (`in_flight`, every byte taken). A port
  // without it takes nothing.
  virtual SerialWriteResult write_now(const uint8_t* data, size_t len) {
    (void)data;
    (void)len;
    return {false, 0, 0, false};
  }
  // Waits for the write write_now() left in flight, within the write time-out of its length
  // (it is cancelled beyond); ok with nothing in flight. Call it on the thread that called
  // write_now(), before that thread may end: Windows cancels the I/O a thread began when the
  // thread exits.
  virtual SerialWriteResult finish_write() { return {true, 0, 0, false}; }
  // Any thread: cancels the read and write in progress (they end kFailed / short). Like
  // CancelIoEx it does not affect I/O started afterwards.
  virtual void cancel_io() = 0;
  // Any thread: a cancel that sticks. What is in progress ends as after cancel_io(), and every
  // read, wait and write begun afterwards fails at once (kFailed, a write with nothing
  // written) until resume_io(). A stop made this way reaches a thread that is just about to
  // begin its next wait, which a cancel_io() would miss. A port that cannot hold it cancels.
  virtual void halt_io() { cancel_io(); }
  // Ends halt_io(); while no thread uses the port.
  virtual void resume_io() {}
  // Receive errors and input queue state. false: the port cannot be queried (lost).
  virtual bool query_errors(SerialErrorState* out) = 0;
};

enum class SerialOpenStage {
  kOpen,       // the port could not be opened (missing, held, bad name)
  kConfigure,  // it opened but refused the rate or line settings
};

struct SerialOpenError {
  SerialOpenStage stage = SerialOpenStage::kOpen;
  uint32_t code = 0;  // errno on Linux, GetLastError on Windows
};

// Opens port `name` exclusively at `baud` (8N1 binary, DTR and RTS on) and sets `timeouts` (a failure
// to set them is ignored). nullptr on failure, with *error filled when error is not null.
// Windows: "\\.\NAME", no sharing; a name with a path separator fails like a missing port.
// Linux: a plain name is opened under paths.port_dir, an absolute path only when it is a
// terminal; TIOCEXCL plus flock(LOCK_EX|LOCK_NB); anything else fails like a missing port.
std::unique_ptr<SerialPort> open_serial_port(const MachinePaths& paths, const std::string& name,
                                             uint32_t baud, const SerialTimeouts& timeouts,
                                             SerialOpenError* error);

// The same signature, so that tests can substitute a fake port.
using SerialPortOpener = std::function<std::unique_ptr<SerialPort>(
    const std::string& name, uint32_t baud, const SerialTimeouts& timeouts,
    SerialOpenError* error)>;

// open_serial_port bound to `paths`.
inline SerialPortOpener serial_port_opener(MachinePaths paths) {
  return [paths = std::move(paths)](const std::string& name, uint32_t baud,
                                    const SerialTimeouts& timeouts, SerialOpenError* error) {
    return open_serial_port(paths, name, baud, timeouts, error);
  };
}

// Raises the calling thread above normal priority (best effort; a refusal is ignored).
void raise_thread_priority();

}  // namespace zarn::platform
