// COM ports: opened as files without sharing, DCB and COMMTIMEOUTS, overlapped reads and
// writes, ClearCommError for the error state.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/serial_port.h"
#include "platform/win32/serial_dcb_win32.h"
#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

// Beyond the write time-out, how long a write may stay pending before it is cancelled.
constexpr DWORD kWriteGraceMs = 1000;
// The longest idle wait before the reader reads once anyway (the driver's tick).
constexpr DWORD kIdleLookMs = 100;
// Driver queues asked for at open: 64 KiB is 160 ms of data at 4 Mbaud, where the usual
// 4 KiB default is about 10 ms, less than a busy reader may be away.
constexpr DWORD kInQueueBytes = 65536;
constexpr DWORD kOutQueueBytes = 16384;

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE h, HANDLE read_ev, HANDLE write_ev, HANDLE halt_ev, const SerialTimeouts& t)
      : h_(h), read_ev_(read_ev), write_ev_(write_ev), halt_ev_(halt_ev), to_(t),
        wait_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    waits_supported_ = wait_ev_ != nullptr && SetCommMask(h_, EV_RXCHAR) != FALSE;
  }

  ~Win32SerialPort() override {
    retire_read();
    retire_wait();
    if (tx_in_flight_) {
      CancelIoEx(h_, &tov_);
      DWORD n = 0;
      GetOverlappedResult(h_, &tov_, &n, TRUE);
    }
    CloseHandle(h_);
    CloseHandle(read_ev_);
    CloseHandle(write_ev_);
    CloseHandle(halt_ev_);
    if (wait_ev_ != nullptr) CloseHandle(wait_ev_);
  }

  bool set_timeouts(const SerialTimeouts& t) override {
    to_ = t;
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = t.read_interval_ms;
    ct.ReadTotalTimeoutMultiplier = t.read_total_multiplier_ms;
    ct.ReadTotalTimeoutConstant = t.read_total_constant_ms;
    ct.WriteTotalTimeoutMultiplier = t.write_total_multiplier_ms;
    ct.WriteTotalTimeoutConstant = t.write_total_constant_ms;
    return SetCommTimeouts(h_, &ct) != FALSE;
  }

  // A read left pending by kTimedOut still takes bytes the purge no longer sees, and would
  // hand them to the next read: it is retired first, and its bytes go with the queue.
  bool purge() override {
    drop_received();
    return PurgeComm(h_, PURGE_TXCLEAR | PURGE_RXCLEAR) != FALSE;
  }
  bool purge_rx() override {
    drop_received();
    return PurgeComm(h_, PURGE_RXCLEAR) != FALSE;
  }

  SerialReadResult read(uint8_t* buf, size_t cap, const Event* stop, uint32_t wait_ms) override {
    cap = std::min(cap, kSerialReadMax);
    if (cap == 0) return {SerialReadStatus::kData, 0, 0};
    if (halted()) {
      retire_read();
      return {SerialReadStatus::kFailed, 0, ERROR_OPERATION_ABORTED};
    }
    // Bytes of a resumed read that did not fit the caller's buffer come first.
    if (carry_len_ > carry_off_) {
      const size_t n = std::min(cap, carry_len_ - carry_off_);
      std::memcpy(buf, rx_ + carry_off_, n);
      carry_off_ += n;
      return {SerialReadStatus::kData, n, 0};
    }
    if (!read_pending_) {
      ResetEvent(read_ev_);
      std::memset(&rov_, 0, sizeof rov_);
      rov_.hEvent = read_ev_;
      if (!ReadFile(h_, rx_, static_cast<DWORD>(cap), nullptr, &rov_)) {
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return {SerialReadStatus::kFailed, 0, err};
      }
      read_pending_ = true;
    }
    // A halt from before ReadFile began found nothing to cancel: its event ends the wait.
    HANDLE waits[3] = {read_ev_, halt_ev_, stop != nullptr ? reinterpret_cast<HANDLE>(stop->native()) : nullptr};
    const DWORD w = WaitForMultipleObjects(stop != nullptr ? 3 : 2, waits, FALSE, wait_ms);
    if (w == WAIT_TIMEOUT) return {SerialReadStatus::kTimedOut, 0, 0};
    if (w == WAIT_OBJECT_0 + 1) {
      retire_read();
      return {SerialReadStatus::kFailed, 0, ERROR_OPERATION_ABORTED};
    }
    if (w == WAIT_OBJECT_0 + 2) {
      retire_read();
      return {SerialReadStatus::kStopped, 0, 0};
    }
    if (w != WAIT_OBJECT_0) {
      const DWORD err = GetLastError();
      retire_read();
      return {SerialReadStatus::kFailed, 0, err};
    }
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(h_, &rov_, &n, FALSE);
    const DWORD err = ok ? 0 : GetLastError();
    read_pending_ = false;
    // Wine ends a read that timed out without data with ERROR_TIMEOUT where Windows reports
    // success with 0 bytes: it is an empty read, not a lost port.
    if (!ok && err != ERROR_TIMEOUT) return {SerialReadStatus::kFailed, 0, err};
    const size_t got = std::min<size_t>(n, sizeof rx_);
    const size_t now = std::min(got, cap);
    std::memcpy(buf, rx_, now);
    carry_off_ = now;
    carry_len_ = got;
    return {SerialReadStatus::kData, now, 0};
  }

  // An overlapped WaitCommEvent for EV_RXCHAR. A wait the caller stopped waiting for stays
  // pending for the next call. kFailed only after halt_io (the wait is retired then): a lost
  // port is for the read to report. A port (or an emulation) that cannot wait so answers kData
  // from then on, and the reader's timed read does the waiting as before.
  SerialReadStatus wait_readable(const Event* stop, uint32_t wait_ms) override {
    if (halted()) {
      retire_wait();
      return SerialReadStatus::kFailed;
    }
    if (!waits_supported_ || read_pending_ || carry_len_ > carry_off_ || bytes_queued() > 0) {
      return SerialReadStatus::kData;
    }
    if (!wait_pending_) {
      ResetEvent(wait_ev_);
      std::memset(&wov_, 0, sizeof wov_);
      wov_.hEvent = wait_ev_;
      wait_mask_ = 0;
      if (WaitCommEvent(h_, &wait_mask_, &wov_)) return SerialReadStatus::kData;
      if (GetLastError() != ERROR_IO_PENDING) {
        waits_supported_ = false;
        return SerialReadStatus::kData;
      }
      wait_pending_ = true;
      // A byte that came just before the wait began: the wait may not count it.
      if (bytes_queued() > 0) return SerialReadStatus::kData;
    }
    HANDLE waits[3] = {wait_ev_, halt_ev_, stop != nullptr ? reinterpret_cast<HANDLE>(stop->native()) : nullptr};
    const bool capped = wait_ms > kIdleLookMs;
    const DWORD w = WaitForMultipleObjects(stop != nullptr ? 3 : 2, waits, FALSE,
                                           capped ? kIdleLookMs : wait_ms);
    // At the cap the reader reads once: a port that went away without ending the wait (a
    // driver or an emulation that does not) is still found by a failing read.
    if (w == WAIT_TIMEOUT) return capped ? SerialReadStatus::kData : SerialReadStatus::kTimedOut;
    if (w == WAIT_OBJECT_0 + 1) {
      retire_wait();
      return SerialReadStatus::kFailed;
    }
    if (w == WAIT_OBJECT_0 + 2) return SerialReadStatus::kStopped;
    if (w != WAIT_OBJECT_0) {
      waits_supported_ = false;
      return SerialReadStatus::kData;
    }
    DWORD unused = 0;
    const BOOL ok = GetOverlappedResult(h_, &wov_, &unused, FALSE);
    const DWORD err = ok ? 0 : GetLastError();
    wait_pending_ = false;
    // Cancelled (cancel_io, or the thread that began it ended: a reader before this one):
    // the read shows what holds now. Any other failure is left for the read to meet, and
    // this port waits no more.
    if (!ok && err != ERROR_OPERATION_ABORTED) waits_supported_ = false;
    return SerialReadStatus::kData;
  }

  SerialWriteResult write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(write_mu_);
    if (tx_in_flight_) finish_locked();
    if (halted()) return {false, 0, ERROR_OPERATION_ABORTED};
    OVERLAPPED ov{};
    ov.hEvent = write_ev_;
    ResetEvent(write_ev_);
    if (!WriteFile(h_, data, static_cast<DWORD>(len), nullptr, &ov)) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return {false, 0, err};
      // The write time-out normally ends it; a driver that ignores it is cut off here.
      await_write(&ov, len);
    }
    DWORD n = 0;
    if (!GetOverlappedResult(h_, &ov, &n, TRUE)) return {false, n, GetLastError()};
    if (n != len) return {false, n, ERROR_TIMEOUT};
    return {true, n, 0};
  }

  // The bytes go to a buffer of the port's own: an overlapped write reads them until it ends.
  SerialWriteResult write_now(const uint8_t* data, size_t len) override {
    std::unique_lock<std::mutex> g(write_mu_, std::try_to_lock);
    if (!g.owns_lock() || tx_in_flight_ || len == 0) return {len == 0, 0, 0};
    if (halted()) return {false, 0, ERROR_OPERATION_ABORTED};
    tx_.assign(data, data + len);
    std::memset(&tov_, 0, sizeof tov_);
    tov_.hEvent = write_ev_;
    ResetEvent(write_ev_);
    if (!WriteFile(h_, tx_.data(), static_cast<DWORD>(len), nullptr, &tov_)) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return {false, 0, err};
      tx_in_flight_ = true;
      return {true, len, 0, true};
    }
    DWORD n = 0;
    if (!GetOverlappedResult(h_, &tov_, &n, FALSE)) return {false, n, GetLastError()};
    if (n != len) return {false, n, ERROR_TIMEOUT};
    return {true, n, 0};
  }

  SerialWriteResult finish_write() override {
    std::lock_guard<std::mutex> g(write_mu_);
    if (!tx_in_flight_) return {true, 0, 0};
    return finish_locked();
  }

  void cancel_io() override { CancelIoEx(h_, nullptr); }

  // The flag for the checks before an operation begins, the event for the waits of those that
  // began before it was set (CancelIoEx finds only I/O already issued), then the cancel.
  void halt_io() override {
    halted_.store(true, std::memory_order_release);
    SetEvent(halt_ev_);
    CancelIoEx(h_, nullptr);
  }

  void resume_io() override {
    ResetEvent(halt_ev_);
    halted_.store(false, std::memory_order_release);
  }

  bool query_errors(SerialErrorState* out) override {
    DWORD errors = 0;
    COMSTAT cs{};
    if (!ClearCommError(h_, &errors, &cs)) return false;
    errors |= held_errors_.exchange(0, std::memory_order_relaxed);
    if (out != nullptr) {
      out->flags = errors & (CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME);
      out->bytes_queued = cs.cbInQue;
    }
    return true;
  }

 private:
  // A pending read writes into rx_ until it completes: cancel it and wait for that.
  void retire_read() {
    if (!read_pending_) return;
    CancelIoEx(h_, &rov_);
    DWORD n = 0;
    GetOverlappedResult(h_, &rov_, &n, TRUE);
    read_pending_ = false;
  }

  void retire_wait() {
    if (!wait_pending_) return;
    CancelIoEx(h_, &wov_);
    DWORD n = 0;
    GetOverlappedResult(h_, &wov_, &n, TRUE);
    wait_pending_ = false;
  }

  // ClearCommError also clears the error flags: they are kept for query_errors.
  DWORD bytes_queued() {
    DWORD errors = 0;
    COMSTAT cs{};
    if (!ClearCommError(h_, &errors, &cs)) return 0;
    if (errors != 0) held_errors_.fetch_or(errors, std::memory_order_relaxed);
    return cs.cbInQue;
  }

  bool halted() const { return halted_.load(std::memory_order_acquire); }

  // Under write_mu_: waits for the pending write `ov` of `len` bytes, within the write time-out
  // and a grace for drivers that ignore it, or until a halt; cancels it then. The caller
  // collects it with GetOverlappedResult (waiting).
  void await_write(OVERLAPPED* ov, size_t len) {
    const uint64_t bound = uint64_t{to_.write_total_multiplier_ms} * len +
                           to_.write_total_constant_ms + kWriteGraceMs;
    HANDLE waits[2] = {write_ev_, halt_ev_};
    if (WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::min<uint64_t>(bound, 0x7FFFFFFFu))) !=
        WAIT_OBJECT_0) {
      CancelIoEx(h_, ov);
    }
  }

  // Under write_mu_: the write time-out normally ends the write in flight; a driver that
  // ignores it is cut off after the grace.
  SerialWriteResult finish_locked() {
    const size_t len = tx_.size();
    await_write(&tov_, len);
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(h_, &tov_, &n, TRUE);
    tx_in_flight_ = false;
    if (!ok) return {false, n, GetLastError()};
    if (n != len) return {false, n, ERROR_TIMEOUT};
    return {true, n, 0};
  }

  void drop_received() {
    retire_read();
    carry_off_ = 0;
    carry_len_ = 0;
  }

  const HANDLE h_;
  const HANDLE read_ev_;
  const HANDLE write_ev_;
  const HANDLE halt_ev_;  // manual reset: set by halt_io() until resume_io()
  std::atomic<bool> halted_{false};
  SerialTimeouts to_;  // changed only while no read or write runs
  std::mutex write_mu_;
  // The write write_now() started; guarded by write_mu_.
  OVERLAPPED tov_{};
  std::vector<uint8_t> tx_;
  bool tx_in_flight_ = false;
  // Reader thread only.
  OVERLAPPED rov_{};
  bool read_pending_ = false;
  uint8_t rx_[kSerialReadMax];
  size_t carry_off_ = 0;
  size_t carry_len_ = 0;
  // The idle wait; reader thread only.
  const HANDLE wait_ev_;
  bool waits_supported_ = false;
  bool wait_pending_ = false;
  OVERLAPPED wov_{};
  DWORD wait_mask_ = 0;
  std::atomic<DWORD> held_errors_{0};  // flags the idle wait's queue checks cleared
};

void fail(SerialOpenError* error, SerialOpenStage stage, DWORD code) {
  if (error != nullptr) {
    error->stage = stage;
    error->code = code;
  }
}

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const MachinePaths& /*paths*/,
                                             const std::string& name, uint32_t baud,
                                             const SerialTimeouts& timeouts,
                                             SerialOpenError* error) {
  // A name may not leave the device namespace: no separators, nothing that is no name.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    fail(error, SerialOpenStage::kOpen, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const std::wstring path = L"\\\\.\\" + utf8_to_wide(name);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail(error, SerialOpenStage::kOpen, GetLastError());
    return nullptr;
  }
  // A recommendation the driver may round or ignore (Wine's does); never a reason to fail.
  (void)SetupComm(h, kInQueueBytes, kOutQueueBytes);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    fail(error, SerialOpenStage::kConfigure, err);
    return nullptr;
  }
  make_binary_dcb(&dcb, baud);
  if (!SetCommState(h, &dcb)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    fail(error, SerialOpenStage::kConfigure, err);
    return nullptr;
  }
  HANDLE read_ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE halt_ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_ev == nullptr || write_ev == nullptr || halt_ev == nullptr) {
    const DWORD err = GetLastError();
    for (HANDLE ev : {read_ev, write_ev, halt_ev}) {
      if (ev != nullptr) CloseHandle(ev);
    }
    CloseHandle(h);
    fail(error, SerialOpenStage::kConfigure, err);
    return nullptr;
  }
  auto port = std::make_unique<Win32SerialPort>(h, read_ev, write_ev, halt_ev, timeouts);
  port->set_timeouts(timeouts);  // a port that refuses them still works with its defaults
  return port;
}

void raise_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

}  // namespace zarn::platform
