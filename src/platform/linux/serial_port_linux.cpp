// Serial ports on Linux terminals: termios raw mode, O_NONBLOCK with poll() for every wait,
// VMIN = VTIME = 0 and the Win32 time-out semantics emulated here.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/linux/serial_linux.h"
#include "platform/linux/syscall_linux.h"
#include "platform/serial_port.h"

namespace zarn::platform {
namespace {

constexpr uint64_t kNoDeadline = UINT64_MAX;

speed_t table_speed(uint32_t baud) {
  switch (baud) {
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return 0;
  }
}

void drain_eventfd(int fd) {
  uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

uint32_t ms_until(uint64_t deadline, uint64_t now) {
  if (deadline == kNoDeadline) return kWaitForever;
  const uint64_t left = deadline > now ? deadline - now : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFFu));
}

class LinuxSerialPort final : public SerialPort {
 public:
  LinuxSerialPort(int fd, int read_cancel_fd, int write_cancel_fd, const SerialTimeouts& t)
      : fd_(fd), read_cancel_fd_(read_cancel_fd), write_cancel_fd_(write_cancel_fd), to_(t) {
    serial_icounter_struct ic{};
    have_counters_ = ioctl(fd_, TIOCGICOUNT, &ic) == 0;
    if (have_counters_) last_ = ic;
  }

  ~LinuxSerialPort() override {
    ::close(fd_);  // also drops the flock
    ::close(read_cancel_fd_);
    ::close(write_cancel_fd_);
  }

  bool set_timeouts(const SerialTimeouts& t) override {
    to_ = t;
    return true;
  }

  bool purge() override { return tcflush(fd_, TCIOFLUSH) == 0; }
  bool purge_rx() override { return tcflush(fd_, TCIFLUSH) == 0; }

  SerialReadResult read(uint8_t* buf, size_t cap, const Event* stop, uint32_t wait_ms) override {
    cap = std::min(cap, kSerialReadMax);
    if (cap == 0) return {SerialReadStatus::kData, 0, 0};
    const uint64_t seq = cancel_seq_.load(std::memory_order_acquire);
    if (halted()) return {SerialReadStatus::kFailed, 0, ECANCELED};
    const SerialTimeouts t = to_;
    const uint64_t start = detail::monotonic_ms();
    const bool at_once = t.read_interval_ms == kSerialNoWait && t.read_total_multiplier_ms == 0 &&
                         t.read_total_constant_ms == 0;
    // The Win32 "first byte" form: what is there at once, else the first bytes within C.
    const bool first_bytes = t.read_interval_ms == kSerialNoWait &&
                             t.read_total_multiplier_ms == kSerialNoWait &&
                             t.read_total_constant_ms > 0 && t.read_total_constant_ms != kSerialNoWait;
    const uint64_t total = first_bytes ? uint64_t{t.read_total_constant_ms}
                                       : uint64_t{t.read_total_multiplier_ms} * cap + t.read_total_constant_ms;
    const uint64_t total_end = total > 0 ? start + total : kNoDeadline;
    const bool use_interval = t.read_interval_ms != 0 && t.read_interval_ms != kSerialNoWait;
    const bool early = use_interval || first_bytes;  // bytes in hand end the read
    const uint64_t wait_end = wait_ms == kWaitForever ? kNoDeadline : start + wait_ms;
    size_t got = 0;
    uint64_t last_byte = 0;
    // A read that last came back short emptied the terminal's queue, and a read of an empty
    // queue is not cheap (it flushes the terminal's pending input work and fails): wait in
    // poll() first then. A full buffer last time says more is probably waiting: read at once.
    bool skip_read = drained_;
    drained_ = true;
    for (;;) {
      const bool tried = !skip_read;
      if (!skip_read) {
        const ssize_t n = ::read(fd_, buf + got, cap - got);
        if (n > 0) {
          got += static_cast<size_t>(n);
          last_byte = detail::monotonic_ms();
          if (got == cap) {
            drained_ = false;
            return {SerialReadStatus::kData, got, 0};
          }
          // Short: the queue is empty now. Bytes are here and no more are waiting: hand them
          // over rather than wait out the inter-byte interval (on a pseudo-terminal or USB a
          // reply arrives whole). The frame decoder and the rate probes gather pieces over
          // several reads anyway.
          if (at_once || early) return {SerialReadStatus::kData, got, 0};
          continue;
        }
        // 0 (VMIN = VTIME = 0) or EAGAIN: nothing more for now. A hang-up shows in poll().
        if (n < 0 && errno != EAGAIN && errno != EINTR) return {SerialReadStatus::kFailed, 0, static_cast<uint32_t>(errno)};
        if (at_once) return {SerialReadStatus::kData, got, 0};
        if (got > 0 && early) return {SerialReadStatus::kData, got, 0};
      }
      skip_read = false;
      const uint64_t now = detail::monotonic_ms();
      uint64_t end = total_end;
      if (got > 0 && use_interval) end = std::min(end, last_byte + t.read_interval_ms);
      // Past a deadline without having read yet: the poll below returns at once and the
      // read after it still takes what is there.
      if (tried && now >= end) return {SerialReadStatus::kData, got, 0};
      if (tried && now >= wait_end) {
        // Nothing stays pending on Linux: bytes already taken complete the read.
        if (got > 0) return {SerialReadStatus::kData, got, 0};
        return {SerialReadStatus::kTimedOut, 0, 0};
      }
      const ReadPoll p = poll_read_side(stop, seq, ms_until(std::min(end, wait_end), now));
      if (p.status != SerialReadStatus::kData) return {p.status, 0, p.error};
      const short ev = p.port_events;
      if ((ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN)) {
        if (got > 0) return {SerialReadStatus::kData, got, 0};
        return {SerialReadStatus::kFailed, 0, EIO};
      }
      if (ev & (POLLHUP | POLLERR)) {
        // Readable and hung up: take what is left, then report the loss.
        const ssize_t last = ::read(fd_, buf + got, cap - got);
        if (last > 0) return {SerialReadStatus::kData, got + static_cast<size_t>(last), 0};
        if (got > 0) return {SerialReadStatus::kData, got, 0};
        return {SerialReadStatus::kFailed, 0, EIO};
      }
    }
  }

  SerialReadStatus wait_readable(const Event* stop, uint32_t wait_ms) override {
    const uint64_t seq = cancel_seq_.load(std::memory_order_acquire);
    if (halted()) return SerialReadStatus::kFailed;
    const uint64_t start = detail::monotonic_ms();
    const uint64_t wait_end = wait_ms == kWaitForever ? kNoDeadline : start + wait_ms;
    for (;;) {
      const ReadPoll p = poll_read_side(stop, seq, ms_until(wait_end, detail::monotonic_ms()));
      if (p.status != SerialReadStatus::kData) return p.status;
      // Bytes, or a hang-up the read reports.
      if (p.port_events != 0) return SerialReadStatus::kData;
      if (detail::monotonic_ms() >= wait_end) return SerialReadStatus::kTimedOut;
    }
  }

  SerialWriteResult write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(write_mu_);
    const uint64_t seq = cancel_seq_.load(std::memory_order_acquire);
    if (halted()) return {false, 0, ECANCELED};
    const SerialTimeouts t = to_;
    const uint64_t start = detail::monotonic_ms();
    const uint64_t total = uint64_t{t.write_total_multiplier_ms} * len + t.write_total_constant_ms;
    const uint64_t end = total > 0 ? start + total : kNoDeadline;
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(fd_, data + done, len - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return {false, done, static_cast<uint32_t>(errno)};
      const uint64_t now = detail::monotonic_ms();
      if (now >= end) return {false, done, ETIMEDOUT};
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {write_cancel_fd_, POLLIN, 0}};
      if (detail::poll_for(fds, 2, ms_until(end, now)) < 0) return {false, done, static_cast<uint32_t>(errno)};
      if (fds[1].revents & POLLIN) {
        drain_eventfd(write_cancel_fd_);
        if (halted() || cancel_seq_.load(std::memory_order_acquire) != seq) return {false, done, ECANCELED};
      }
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLOUT)) {
        return {false, done, EIO};
      }
    }
    return {true, done, 0};
  }

  // The descriptor is non-blocking: take what the terminal's output buffer has room for.
  SerialWriteResult write_now(const uint8_t* data, size_t len) override {
    std::unique_lock<std::mutex> g(write_mu_, std::try_to_lock);
    if (!g.owns_lock()) return {false, 0, 0};
    if (halted()) return {false, 0, ECANCELED};
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(fd_, data + done, len - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Full (EAGAIN) or failed: write() gets the rest and reports a failure itself.
      return {false, done, n < 0 ? static_cast<uint32_t>(errno) : 0};
    }
    return {true, done, 0};
  }

  void cancel_io() override {
    // The count first: a read or write that sees the signal but an unchanged count was
    // started after this cancel and goes on.
    cancel_seq_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t one = 1;
    for (int fd : {read_cancel_fd_, write_cancel_fd_}) {
      while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  // The flag before the count: an operation reads the count first and the flag second, so it
  // either sees the flag or took its snapshot before the count moved, and then the signal
  // that follows ends its wait.
  void halt_io() override {
    halted_.store(true, std::memory_order_release);
    cancel_io();
  }

  void resume_io() override {
    halted_.store(false, std::memory_order_release);
    // Signals of the halt nobody took would only wake a later wait for nothing.
    drain_eventfd(read_cancel_fd_);
    drain_eventfd(write_cancel_fd_);
  }

  bool query_errors(SerialErrorState* out) override {
    int queued = 0;
    if (ioctl(fd_, TIOCINQ, &queued) != 0) return false;  // EIO once the terminal hung up
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
    SerialErrorState st;
    st.bytes_queued = queued > 0 ? static_cast<uint32_t>(queued) : 0;
    serial_icounter_struct ic{};
    // Pseudo-terminals keep no counters: they never report receive errors.
    if (have_counters_ && ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
      std::lock_guard<std::mutex> g(counters_mu_);
      if (ic.buf_overrun != last_.buf_overrun) st.flags |= kSerialRxOverflow;
      if (ic.overrun != last_.overrun) st.flags |= kSerialOverrun;
      if (ic.parity != last_.parity) st.flags |= kSerialParity;
      if (ic.frame != last_.frame) st.flags |= kSerialFraming;
      last_ = ic;
    }
    if (out != nullptr) *out = st;
    return true;
  }

 private:
  struct ReadPoll {
    SerialReadStatus status;  // kData: port_events tells what the port showed (0: time passed)
    short port_events;
    uint32_t error;
  };
  // One wait of the read side: the port, the read's cancel signal and the stop event.
  ReadPoll poll_read_side(const Event* stop, uint64_t seq, uint32_t ms) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {read_cancel_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 2;
    if (stop != nullptr) {
      fds[2].fd = static_cast<int>(stop->native());
      count = 3;
    }
    if (detail::poll_for(fds, count, ms) < 0) return {SerialReadStatus::kFailed, 0, static_cast<uint32_t>(errno)};
    if (count == 3 && (fds[2].revents & POLLIN)) return {SerialReadStatus::kStopped, 0, 0};
    if (fds[1].revents & POLLIN) {
      // A signal left by a cancel from before this wait began is not for it; a halt is for
      // every wait.
      drain_eventfd(read_cancel_fd_);
      if (halted() || cancel_seq_.load(std::memory_order_acquire) != seq) {
        return {SerialReadStatus::kFailed, 0, ECANCELED};
      }
    }
    return {SerialReadStatus::kData, fds[0].revents, 0};
  }

  bool halted() const { return halted_.load(std::memory_order_acquire); }

  const int fd_;
  const int read_cancel_fd_;
  const int write_cancel_fd_;
  SerialTimeouts to_;  // changed only while no read or write runs
  std::atomic<uint64_t> cancel_seq_{0};
  std::atomic<bool> halted_{false};  // halt_io() until resume_io()
  std::mutex write_mu_;
  std::mutex counters_mu_;
  bool have_counters_ = false;
  serial_icounter_struct last_{};  // guarded by counters_mu_
  bool drained_ = true;  // the last read() left the queue empty; read() side only
};

// A plain name under the port directory, or an absolute path; the terminal check follows.
// The path is appended in place: GCC 12 reports a false overlap (-Wrestrict) on
// operator+ of two strings here.
bool resolve_port_path(const std::string& dir, const std::string& name, std::string* path) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/') {
    *path = name;
    return true;
  }
  if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
  path->clear();
  path->reserve(dir.size() + 1 + name.size());
  path->append(dir);
  if (path->empty() || path->back() != '/') path->push_back('/');
  path->append(name);
  return true;
}

void fail(SerialOpenError* error, SerialOpenStage stage, int code) {
  if (error != nullptr) {
    error->stage = stage;
    error->code = static_cast<uint32_t>(code);
  }
}

int configure(int fd, uint32_t baud) {
  if (baud == 0) return EINVAL;  // B0 would hang the line up
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return errno;
  // Raw and binary in full, whatever an earlier program left: no flow control characters
  // (0x11/0x13 are data), no stripping, translation or parity marking of received bytes.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = table_speed(baud);
  if (speed != 0) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  if (speed == 0) {
    if (const int err = detail::set_custom_rate(fd, baud); err != 0) return err;
  }
  // DTR and RTS on, as the devices expect; terminals without modem lines refuse, harmlessly.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return 0;
}

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const MachinePaths& paths, const std::string& name,
                                             uint32_t baud, const SerialTimeouts& timeouts,
                                             SerialOpenError* error) {
  std::string path;
  if (!resolve_port_path(paths.port_dir, name, &path)) {
    fail(error, SerialOpenStage::kOpen, ENOENT);
    return nullptr;
  }
  // Refuse anything but a character device before opening it: opening other files can
  // have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail(error, SerialOpenStage::kOpen, errno);
    return nullptr;
  }
  if (!S_ISCHR(st.st_mode)) {
    fail(error, SerialOpenStage::kOpen, ENOTTY);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(error, SerialOpenStage::kOpen, errno);
    return nullptr;
  }
  if (!isatty(fd)) {
    ::close(fd);
    fail(error, SerialOpenStage::kOpen, ENOTTY);
    return nullptr;
  }
  // TIOCEXCL keeps other users out; flock also holds against root and within this process.
  ioctl(fd, TIOCEXCL);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fail(error, SerialOpenStage::kOpen, EBUSY);
    return nullptr;
  }
  if (const int err = configure(fd, baud); err != 0) {
    ::close(fd);
    fail(error, SerialOpenStage::kConfigure, err);
    return nullptr;
  }
  const int read_cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int write_cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (read_cancel < 0 || write_cancel < 0) {
    const int err = errno;
    if (read_cancel >= 0) ::close(read_cancel);
    if (write_cancel >= 0) ::close(write_cancel);
    ::close(fd);
    fail(error, SerialOpenStage::kConfigure, err);
    return nullptr;
  }
  return std::make_unique<LinuxSerialPort>(fd, read_cancel, write_cancel, timeouts);
}

void raise_thread_priority() {
  // Threads have their own nice value on Linux; lowering it needs CAP_SYS_NICE.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
}

}  // namespace zarn::platform
