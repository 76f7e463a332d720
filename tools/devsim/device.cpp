#include "device.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <iterator>

#include "board.h"
#include "line_rate.h"
#include "sim.h"

namespace devsim {

namespace {

// The firmware switches only to the rates it was built for.
constexpr std::array<std::uint32_t, 9> kSwitchRates = {
    115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};

// Unframed bytes are reported once the line has been quiet this long.
constexpr int kRawIdleMs = 5;
// Cap on stored items per device, so a forgotten stream cannot eat the memory.
constexpr std::size_t kMaxReceived = 100000;
// A reply that cannot be written within this time is lost, as on a stalled USB pipe.
constexpr std::uint64_t kWriteBudgetNs = 200'000'000;
// The streaming thread never sleeps longer than this, so it notices a stop request.
constexpr std::uint64_t kStreamSliceNs = 50'000'000;
// A streaming thread this far behind its schedule drops reports instead of bursting.
constexpr std::uint64_t kStreamMaxLagNs = 50'000'000;
constexpr unsigned kMaxStreamRate = 8000;
// "iapfault NAME unplug-after N": how long the port stays after answering the N-th frame.
constexpr std::uint32_t kUnplugAfterReplyMs = 50;

// What the firmware reports about the USB device behind it: vendor, product and name (715),
// and the configuration descriptor (711) with one HID boot interface per function.
constexpr unsigned kSimVendor = 0x5A52;
constexpr std::uint8_t kBootKeyboard = 1;
constexpr std::uint8_t kBootMouse = 2;

struct Identity715 {
  unsigned pid;
  const char* product;
};

Identity715 identity_of(Kind kind) {
  switch (kind) {
    case Kind::keyboard: return {0x4B01, "ZARN Sim Keyboard"};
    case Kind::composite: return {0x4301, "ZARN Sim Combo"};
    default: return {0x4D01, "ZARN Sim Mouse"};
  }
}

// A device's own USB identity agrees with what it reports over the line (715).
void fill_device_usb(UsbIdentity& usb, Kind kind) {
  const Identity715 id = identity_of(kind);
  usb.vid = kSimVendor;
  usb.pid = id.pid;
  usb.product = id.product;
  usb.manufacturer = "ZARN";
  usb.interface_text = "ZARN Sim Serial";
}

// Configuration descriptor: the configuration, then per function an interface (class 3 HID,
// subclass 1 boot, the boot protocol), its HID descriptor and one interrupt IN endpoint.
std::vector<std::uint8_t> config_descriptor(Kind kind) {
  std::vector<std::uint8_t> protocols;
  if (kind == Kind::keyboard || kind == Kind::composite) protocols.push_back(kBootKeyboard);
  if (kind == Kind::mouse || kind == Kind::composite) protocols.push_back(kBootMouse);
  const std::size_t total = 9 + protocols.size() * (9 + 9 + 7);
  std::vector<std::uint8_t> d = {9, 2, static_cast<std::uint8_t>(total & 0xFF),
                                 static_cast<std::uint8_t>(total >> 8),
                                 static_cast<std::uint8_t>(protocols.size()), 1, 0, 0xA0, 50};
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    const auto number = static_cast<std::uint8_t>(i);
    const std::uint8_t report_len = protocols[i] == kBootKeyboard ? 63 : 52;
    const std::uint8_t parts[] = {
        9, 4, number, 0, 1, 3, 1, protocols[i], 0,                // interface
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, report_len, 0,           // HID 1.11
        7, 5, static_cast<std::uint8_t>(0x81 + i), 3, 8, 0, 1};  // interrupt IN, 1 ms
    d.insert(d.end(), std::begin(parts), std::end(parts));
  }
  return d;
}

void sleep_until_ns(std::uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000ULL);
  ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000ULL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Line pacing must end on time: a sleep ends up to ~100 us late on a loaded host, twice per
// exchange, so sleep to just before the deadline and spin the rest.
constexpr std::uint64_t kPaceSpinNs = 200'000;

void pace_until_ns(std::uint64_t deadline) {
  if (deadline > kPaceSpinNs) sleep_until_ns(deadline - kPaceSpinNs);
  timespec ts{};
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
                              static_cast<std::uint64_t>(ts.tv_nsec);
    if (now >= deadline) return;
  }
}

// Firmware hears the line and answers within a few milliseconds, whatever the host is doing.
// A simulated device is a thread that a busy host can keep off the processor for tens of
// milliseconds, longer than the host's shortest waits for an answer (an attach check gives
// the device 10 ms); a late answer then looks like a device that does not answer, and its
// probe, read only after the host has moved on to another rate, like noise. So the thread
// that hears and answers the line runs ahead of ordinary work, where that is allowed. It
// sleeps in poll() between chunks, and the kernel's real-time throttling bounds it anyway.
bool hear_ahead_of_host_load(std::thread& reader) {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_FIFO);
  return pthread_setschedparam(reader.native_handle(), SCHED_FIFO, &p) == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string item_json(const std::string& port, std::uint64_t t_ms, bool framed,
                      const std::string& bytes, const char* dir) {
  std::string out = "{\"port\":\"" + json_escape(port) + "\",\"t_ms\":" + std::to_string(t_ms);
  if (dir != nullptr) out += std::string(",\"dir\":\"") + dir + "\"";
  if (!framed) {
    out += ",\"raw\":\"" + to_hex(bytes) + "\"}";
  } else if (valid_utf8(bytes)) {
    out += ",\"frame\":\"" + json_escape(bytes) + "\"}";
  } else {
    out += ",\"frame_hex\":\"" + to_hex(bytes) + "\"}";
  }
  return out;
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "mouse") return Kind::mouse;
  if (text == "keyboard" || text == "kbd") return Kind::keyboard;
  if (text == "composite") return Kind::composite;
  if (text == "silent") return Kind::silent;
  return std::nullopt;
}

std::optional<Identity> parse_identity(std::string_view text) {
  if (text == "all") return Identity::all;
  if (text == "info") return Identity::info;
  if (text == "config") return Identity::config;
  if (text == "none") return Identity::none;
  return std::nullopt;
}

const char* identity_name(Identity identity) {
  switch (identity) {
    case Identity::all: return "all";
    case Identity::info: return "info";
    case Identity::config: return "config";
    case Identity::none: return "none";
  }
  return "?";
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::mouse: return "mouse";
    case Kind::keyboard: return "keyboard";
    case Kind::composite: return "composite";
    case Kind::silent: return "silent";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------
// Context

std::uint64_t Context::mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

Context::~Context() {
  if (record_ != nullptr) std::fclose(record_);
  if (stream_log_ != nullptr) std::fclose(stream_log_);
  close_fd(defer_fd_);
}

int Context::defer_fd() {
  std::lock_guard lock(defer_mu_);
  if (defer_fd_ < 0) defer_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return defer_fd_;
}

void Context::defer(std::uint32_t delay_ms, Deferred fn) {
  const int fd = defer_fd();
  {
    std::lock_guard lock(defer_mu_);
    deferred_.emplace(mono_now() + static_cast<std::uint64_t>(delay_ms) * 1'000'000ULL,
                      std::move(fn));
  }
  // Wakes the control loop so that it recomputes its time-out.
  const std::uint64_t one = 1;
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
    // Counter full: the loop is awake anyway.
  }
}

int Context::next_deferred_ms() {
  std::lock_guard lock(defer_mu_);
  if (defer_fd_ >= 0) {
    std::uint64_t count = 0;
    while (::read(defer_fd_, &count, sizeof count) > 0) {
    }
  }
  if (deferred_.empty()) return -1;
  const std::uint64_t now = mono_now();
  const std::uint64_t due = deferred_.begin()->first;
  if (due <= now) return 0;
  // Rounded up, so that the loop does not wake a little early and spin.
  return static_cast<int>(std::min<std::uint64_t>((due - now + 999'999ULL) / 1'000'000ULL, INT_MAX));
}

std::vector<Context::Deferred> Context::take_due() {
  std::vector<Deferred> out;
  std::lock_guard lock(defer_mu_);
  const std::uint64_t now = mono_now();
  while (!deferred_.empty() && deferred_.begin()->first <= now) {
    out.push_back(std::move(deferred_.begin()->second));
    deferred_.erase(deferred_.begin());
  }
  return out;
}

unsigned Context::next_usb_number() { return ++usb_numbers_; }

bool Context::prepare_sysfs(std::string& error) {
  if (sysfs_prepared_ || sysfs_root.empty()) return true;
  sysfs_prepared_ = sysfs_prepare(sysfs_root, error);
  return sysfs_prepared_;
}

bool Context::open_stream_log(const std::string& path) {
  stream_log_ = std::fopen(path.c_str(), "ae");
  // Large buffer: 16 000 lines a second must not cost the streams a write each.
  if (stream_log_ != nullptr) std::setvbuf(stream_log_, nullptr, _IOFBF, 1 << 20);
  return stream_log_ != nullptr;
}

void Context::stream_log(const std::string& name, long long y, std::uint64_t ns) {
  std::lock_guard lock(mu_);
  if (stream_log_ == nullptr) return;
  std::fprintf(stream_log_, "%s %lld %llu\n", name.c_str(), y, static_cast<unsigned long long>(ns));
}

void Context::flush_stream_log() {
  std::lock_guard lock(mu_);
  if (stream_log_ != nullptr) std::fflush(stream_log_);
}

bool Context::open_record(const std::string& path) {
  record_ = std::fopen(path.c_str(), "ae");
  return record_ != nullptr;
}

void Context::record(const std::string& line) {
  std::lock_guard lock(mu_);
  if (record_ == nullptr) return;
  std::fputs(line.c_str(), record_);
  std::fputc('\n', record_);
  std::fflush(record_);
}

void Context::log(const char* fmt, ...) {
  if (!verbose) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(mu_);
  std::fprintf(stderr, "devsim %8llu ms: %s\n", static_cast<unsigned long long>(ms_since_start()),
               buf);
}

std::uint64_t Context::ms_since_start() const { return (mono_now() - start_ns_) / 1'000'000ULL; }

// ---------------------------------------------------------------------------------------
// Device: plugging

Device::Device(Context& ctx, std::string name, std::uint32_t baud, Kind kind)
    : ctx_(ctx),
      name_(std::move(name)),
      baud_(baud),
      kind_(kind),
      ack_(ctx.default_ack),
      created_ns_(Context::mono_now()) {}

Device::~Device() {
  stop_streams();
  std::string ignored;
  if (plugged()) unplug(ignored);
}

std::string Device::entry_path() const { return ctx_.port_dir + "/" + name_; }

bool Device::plug(std::string& error) {
  if (plugged()) {
    error = "already plugged";
    return false;
  }
  pulling_.store(false);
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char pts[128] = {};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, pts, sizeof pts) != 0) {
    error = std::string("pty setup: ") + std::strerror(errno);
    ::close(master);
    return false;
  }
  // Held for the life of the plug: without it every close by the host would hang the
  // line up, which real hardware does not do.
  int keeper = ::open(pts, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (keeper < 0) {
    error = std::string("open ") + pts + ": " + std::strerror(errno);
    ::close(master);
    return false;
  }
  // A fresh port is raw, like a USB serial port; the host sets the rest.
  termios t{};
  if (tcgetattr(keeper, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(keeper, TCSANOW, &t);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(keeper);
    ::close(master);
    return false;
  }
  // Opens and closes of the slave by the host: needed to behave like a port that the
  // host has released (see watch_host_opens).
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  bool opens_known = false;
  if (ino >= 0) {
    opens_known = inotify_add_watch(ino, pts, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
    if (!opens_known) close_fd(ino);
  }

  // The USB identity is in place before the port appears, as when a device enumerates.
  const bool publish_usb = usb_ && !ctx_.sysfs_root.empty();
  if (usb_ && board_ == nullptr) fill_device_usb(*usb_, kind_.load());
  if (publish_usb && (!ctx_.prepare_sysfs(error) ||
                      !sysfs_add_port(ctx_.sysfs_root, name_, *usb_, usb_bound(), error))) {
    sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);
    close_fd(ino);
    ::close(wake);
    ::close(keeper);
    ::close(master);
    return false;
  }
  const std::string path = entry_path();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // A link left behind by an earlier run is replaced; anything else is not ours.
    if (!S_ISLNK(st.st_mode) || ::unlink(path.c_str()) != 0) {
      error = "entry exists and is not a replaceable link: " + path;
      if (publish_usb) sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);
      close_fd(ino);
      ::close(wake);
      ::close(keeper);
      ::close(master);
      return false;
    }
  }
  if (::symlink(pts, path.c_str()) != 0) {
    error = "symlink " + path + ": " + std::strerror(errno);
    if (publish_usb) sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);
    close_fd(ino);
    ::close(wake);
    ::close(keeper);
    ::close(master);
    return false;
  }

  {
    std::lock_guard lock(tx_mu_);
    master_ = master;
    keeper_ = keeper;
    inotify_ = ino;
    wake_ = wake;
    pts_path_ = pts;
    tx_free_at_ns_ = 0;
  }
  quiet_until_ns_.store(0);
  decoder_.reset();
  rx_free_at_ns_ = 0;
  host_opens_.store(0);
  opens_known_.store(opens_known);
  plugged_.store(true);
  reader_ = std::thread([this] { reader_loop(); });
  // Set before plug returns, so the port is never answered at ordinary priority.
  if (!hear_ahead_of_host_load(reader_)) {
    ctx_.log("%s: no real-time scheduling; under load answers may come late", name_.c_str());
  }
  ctx_.log("%s plugged as %s (baud %u)", name_.c_str(), pts, baud_.load());
  ctx_.record("{\"port\":\"" + json_escape(name_) + "\",\"t_ms\":" +
              std::to_string(ctx_.ms_since_start()) + ",\"event\":\"plug\",\"pts\":\"" +
              json_escape(pts) + "\"}");
  return true;
}

bool Device::unplug(std::string& error) {
  if (!plugged()) {
    error = "not plugged";
    return false;
  }
  plugged_.store(false);
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // The reader also stops on its own once it sees plugged_ cleared.
  }
  if (reader_.joinable()) reader_.join();

  std::string pts;
  {
    std::lock_guard lock(tx_mu_);
    // Closing the master hangs up every descriptor of the slave: the host sees the loss.
    close_fd(master_);
    close_fd(keeper_);
    close_fd(inotify_);
    close_fd(wake_);
    pts.swap(pts_path_);
  }
  const std::string path = entry_path();
  char target[256] = {};
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n > 0 && pts == std::string(target, static_cast<std::size_t>(n))) ::unlink(path.c_str());
  if (usb_ && !ctx_.sysfs_root.empty()) sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);

  std::vector<Decoded> rest;
  decoder_.flush_raw(rest);
  store(rest);
  decoder_.reset();
  ctx_.log("%s unplugged", name_.c_str());
  ctx_.record("{\"port\":\"" + json_escape(name_) + "\",\"t_ms\":" +
              std::to_string(ctx_.ms_since_start()) + ",\"event\":\"unplug\"}");
  return true;
}

void Device::rename(const std::string& name) {
  if (plugged() || name == name_) return;
  // The streaming thread logs under the name: it is stopped while the name changes.
  std::lock_guard lock(stream_mu_);
  stop_stream_thread();
  ctx_.log("%s is now %s", name_.c_str(), name.c_str());
  ctx_.record("{\"port\":\"" + json_escape(name) + "\",\"t_ms\":" +
              std::to_string(ctx_.ms_since_start()) + ",\"event\":\"rename\",\"from\":\"" +
              json_escape(name_) + "\"}");
  name_ = name;
  if (mouse_rate_.load() != 0 || kbd_rate_.load() != 0) {
    stream_stop_.store(false);
    streamer_ = std::thread([this] { stream_loop(); });
  }
}

bool Device::set_usb(bool on, const std::optional<std::string>& serial, std::string& error) {
  if (board_ != nullptr) {
    error = "port of board " + board_->name() + ": its USB identity is the board's";
    return false;
  }
  if (serial && !valid_usb_serial(*serial)) {
    error = "bad USB serial (up to 126 of the characters 0x21..0x7E)";
    return false;
  }
  const bool publish = plugged() && !ctx_.sysfs_root.empty();
  // The device enumerates anew: its old entries go first.
  if (publish && usb_) sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);
  if (!on) {
    usb_.reset();
    return true;
  }
  UsbIdentity usb;
  usb.number = usb_ ? usb_->number : ctx_.next_usb_number();
  usb.has_serial = serial.has_value();
  usb.serial = serial.value_or("");
  fill_device_usb(usb, kind_.load());
  usb_ = usb;
  if (publish && (!ctx_.prepare_sysfs(error) ||
                  !sysfs_add_port(ctx_.sysfs_root, name_, *usb_, usb_bound(), error))) {
    sysfs_remove_port(ctx_.sysfs_root, name_, *usb_);
    return false;
  }
  return true;
}

bool Device::usb_bound() const { return board_ == nullptr || board_->bound(); }

void Device::attach_board(Board* board, BoardPort role, UsbIdentity usb) {
  board_ = board;
  board_role_ = role;
  flash_ = &board->flash();
  usb_ = std::move(usb);
}

void Device::set_baud(std::uint32_t baud) {
  baud_.store(baud);
  ctx_.record("{\"port\":\"" + json_escape(name_) + "\",\"t_ms\":" +
              std::to_string(ctx_.ms_since_start()) + ",\"event\":\"baud\",\"baud\":" +
              std::to_string(baud) + "}");
}

// ---------------------------------------------------------------------------------------
// Device: receiving

void Device::reader_loop() {
  std::array<std::uint8_t, 4096> buf{};
  while (plugged_.load()) {
    pollfd fds[3] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int timeout = decoder_.raw_pending() ? kRawIdleMs : -1;
    const int r = ::poll(fds, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      ctx_.log("%s: poll: %s", name_.c_str(), std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[2].revents & POLLIN) != 0) watch_host_opens();
    if (r == 0) {
      std::vector<Decoded> items;
      decoder_.flush_raw(items);
      store(items);
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) {
        handle_chunk(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      // Only when no slave descriptor is left, which the keeper prevents; avoid spinning.
      ::usleep(5000);
    }
  }
}

void Device::watch_host_opens() {
  alignas(inotify_event) char buf[4096];
  const int before = host_opens_.load();
  int count = before;
  while (true) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if ((ev.mask & IN_OPEN) != 0) ++count;
      if ((ev.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && count > 0) --count;
      if ((ev.mask & IN_IGNORED) != 0) opens_known_.store(false);
    }
  }
  if (before > 0 && count == 0) {
    // On real hardware the host's last close releases the port: an exclusive-open mark
    // goes away and what the device sent meanwhile is not kept. On a pty the keeper holds
    // the terminal alive, so both are done here; otherwise a non-root host could not
    // reopen a port it had opened with TIOCEXCL.
    ::ioctl(keeper_, TIOCNXCL);
    ::tcflush(keeper_, TCIFLUSH);
    ctx_.log("%s: host closed the port", name_.c_str());
  } else if (before == 0 && count > 0) {
    ctx_.log("%s: host opened the port", name_.c_str());
  }
  // Published last: whoever sees the port released may rely on the steps above.
  host_opens_.store(count);
}

bool Device::rate_matches() {
  LineRate r;
  if (!read_line_rate(master_, r)) return false;
  const std::uint32_t own = baud_.load();
  return r.out == own && r.in == own;
}

void Device::handle_chunk(const std::uint8_t* data, std::size_t n) {
  LineRate r;
  const bool have_rate = read_line_rate(master_, r);
  if (ctx_.pace && have_rate) pace(rx_free_at_ns_, n, r.out);
  const std::uint32_t own = baud_.load();
  std::vector<Decoded> items;
  if (!have_rate || r.out != own || r.in != own) {
    // At another rate the UART sees noise: nothing of it can be decoded.
    garbage_bytes_ += n;
    decoder_.flush_raw(items);
    store(items);
    decoder_.reset();
    return;
  }
  decoder_.feed(data, n, items);
  store(items);
  for (const Decoded& d : items) {
    if (d.kind == Decoded::Kind::frame) handle_frame(d.bytes);
  }
}

void Device::store(const std::vector<Decoded>& items) {
  if (items.empty()) return;
  const std::uint64_t t = ctx_.ms_since_start();
  for (const Decoded& d : items) {
    const bool framed = d.kind == Decoded::Kind::frame;
    if (framed) {
      ++rx_frames_;
    } else {
      rx_raw_bytes_ += d.bytes.size();
    }
    ctx_.record(item_json(name_, t, framed, d.bytes, "rx"));
    std::lock_guard lock(rx_mu_);
    if (received_.size() >= kMaxReceived) {
      received_.pop_front();
      ++received_dropped_;
    }
    received_.push_back({t, framed, d.bytes});
  }
}

void Device::handle_frame(const std::string& payload) {
  if (kind_.load() == Kind::silent || payload.empty()) return;
  // A restarting device hears the line but nothing runs to answer it.
  if (restarting()) return;
  if (board_ != nullptr) {
    board_->on_frame(*this, payload);
    return;
  }
  if (is_update_payload(payload)) {
    handle_update(payload);
    return;
  }
  const std::optional<long long> cmd = find_int_field(payload, "cmd");
  if (cmd && *cmd == 132) {
    reply("{\"code\":200,\"message\":\"ok\",\"baud\":" + std::to_string(baud_.load()) + "}");
    return;
  }
  if (cmd && *cmd == 133) {
    const std::optional<long long> want = find_int_field(payload, "baud");
    const bool known =
        want && std::find(kSwitchRates.begin(), kSwitchRates.end(), *want) != kSwitchRates.end();
    if (!known) {
      reply("{\"code\":400,\"message\":\"unsupported baud\"}");
      return;
    }
    // The answer leaves at the old rate; only then does the UART move.
    reply("{\"code\":200,\"message\":\"ok\",\"baud\":" + std::to_string(*want) + "}");
    set_baud(static_cast<std::uint32_t>(*want));
    ctx_.log("%s switched to %lld", name_.c_str(), *want);
    return;
  }
  if (cmd) {
    // Identity requests are the firmware's own business, answered whatever ack says; an
    // empty text means this device leaves the request unanswered.
    if (std::optional<std::string> identity = identity_reply(*cmd)) {
      if (!identity->empty()) reply(*identity);
      return;
    }
  }
  if (!ack_.load()) return;
  if (cmd) {
    reply("{\"code\":200,\"message\":\"ok\",\"cmd\":" + std::to_string(*cmd) + "}");
  } else {
    reply("{\"code\":400,\"message\":\"bad request\"}");
  }
}

void Device::handle_update(std::string_view payload) {
  // On its way out: a frame that arrives before the port goes is neither taken nor answered,
  // so the host meets the loss at the frame after the fault's, whatever its speed.
  if (pulling_.load()) return;
  const FlashAnswer a = flash_->handle(payload);
  if (a.reply) {
    // A slow flash keeps the loader busy: nothing else is read meanwhile.
    if (a.delay_ms != 0 && !pause_reader(a.delay_ms)) return;
    reply(std::string{static_cast<char>(a.opcode), static_cast<char>(a.status)} + a.extra);
  }
  if (a.unplug) {
    // Unplugging joins this thread: the control loop does it, a moment later so that the
    // host can read the reply first (a pty drops unread bytes when its master closes).
    pulling_.store(true);
    ctx_.log("%s: pulled after an update frame", name_.c_str());
    ctx_.defer(kUnplugAfterReplyMs, [name = name_](Simulator& sim) { sim.unplug_port(name); });
  }
  if (a.end) {
    const std::uint32_t ms = flash_->restart_ms();
    quiet_until_ns_.store(Context::mono_now() + static_cast<std::uint64_t>(ms) * 1'000'000ULL);
    ctx_.log("%s: update ended, restarting for %u ms", name_.c_str(), ms);
    ctx_.record("{\"port\":\"" + json_escape(name_) + "\",\"t_ms\":" +
                std::to_string(ctx_.ms_since_start()) + ",\"event\":\"restart\"}");
    if (board_ != nullptr) board_->loader_ended(*this);
  }
}

bool Device::leave_xonxoff(std::string& error) {
  std::lock_guard lock(tx_mu_);
  termios t{};
  if (keeper_ < 0 || tcgetattr(keeper_, &t) != 0) {
    error = "not plugged";
    return false;
  }
  t.c_iflag |= IXON | IXOFF;
  t.c_iflag &= ~static_cast<tcflag_t>(IXANY);
  if (tcsetattr(keeper_, TCSANOW, &t) != 0) {
    error = std::string("tcsetattr: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Device::pause_reader(std::uint32_t ms) {
  // Wakes early when the device is unplugged (the wake descriptor turns readable).
  const std::uint64_t deadline = Context::mono_now() + static_cast<std::uint64_t>(ms) * 1'000'000ULL;
  while (plugged_.load()) {
    const std::uint64_t now = Context::mono_now();
    if (now >= deadline) return true;
    pollfd p{wake_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now) / 1'000'000ULL) + 1);
    if (r > 0) return false;
  }
  return false;
}

std::optional<std::string> Device::identity_reply(long long cmd) const {
  if (cmd != 715 && cmd != 711) return std::nullopt;
  const Identity answers = identity_.load();
  const Kind kind = kind_.load();
  if (cmd == 715) {
    if (answers != Identity::all && answers != Identity::info) return std::string();
    // The values travel as an escaped JSON text inside "data", as the firmware sends them.
    const Identity715 id = identity_of(kind);
    return "{\"code\":715,\"data\":\"{\\\"vid\\\":" + std::to_string(kSimVendor) +
           ",\\\"pid\\\":" + std::to_string(id.pid) + ",\\\"product\\\":\\\"" + id.product +
           "\\\"}\"}";
  }
  if (answers != Identity::all && answers != Identity::config) return std::string();
  std::string hex;
  for (std::uint8_t b : config_descriptor(kind)) {
    static const char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return "{\"code\":711,\"hex\":\"" + hex + "\"}";
}

// ---------------------------------------------------------------------------------------
// Device: sending

bool Device::reply(const std::string& payload) {
  const std::vector<std::uint8_t> frame = encode_frame(payload);
  if (!write_to_host(frame.data(), frame.size(), Busy::wait)) {
    ctx_.log("%s: reply lost: %s", name_.c_str(), payload.c_str());
    return false;
  }
  ++tx_frames_;
  ctx_.record(item_json(name_, ctx_.ms_since_start(), true, payload, "tx"));
  return true;
}

void Device::pace(std::uint64_t& free_at_ns, std::size_t n, std::uint32_t rate) {
  if (rate == 0) return;
  // 8N1: ten bit times per byte. The bytes are complete only at the end of that time.
  const std::uint64_t duration = static_cast<std::uint64_t>(n) * 10ULL * 1'000'000'000ULL / rate;
  const std::uint64_t start = std::max(Context::mono_now(), free_at_ns);
  free_at_ns = start + duration;
  pace_until_ns(free_at_ns);
}

bool Device::write_to_host(const std::uint8_t* data, std::size_t n, Busy busy) {
  std::lock_guard lock(tx_mu_);
  if (master_ < 0) return false;
  if (ctx_.pace) pace(tx_free_at_ns_, n, baud_.load());
  const std::uint64_t deadline = Context::mono_now() + kWriteBudgetNs;
  std::size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(master_, data + off, n - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (off == 0 && busy == Busy::drop) return false;
      const std::uint64_t now = Context::mono_now();
      if (now >= deadline) break;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>((deadline - now) / 1'000'000ULL) + 1);
      continue;
    }
    break;
  }
  if (off != 0 && off < n) ctx_.log("%s: frame cut after %zu of %zu bytes", name_.c_str(), off, n);
  return off == n;
}

bool Device::send_bytes(std::string_view bytes, std::string& error) {
  if (!plugged()) {
    error = "not plugged";
    return false;
  }
  if (opens_known_.load() && host_opens_.load() == 0) {
    error = "port not open";
    return false;
  }
  {
    std::lock_guard lock(tx_mu_);
    if (!rate_matches()) {
      error = "line rate differs";
      return false;
    }
  }
  if (!write_to_host(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                     Busy::wait)) {
    error = "write failed";
    return false;
  }
  return true;
}

bool Device::send_payload(std::string_view payload, std::string& error) {
  const std::vector<std::uint8_t> frame = encode_frame(payload);
  if (frame.empty()) {
    error = "payload too long";
    return false;
  }
  if (!send_bytes(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                  error)) {
    return false;
  }
  ++tx_frames_;
  ctx_.record(item_json(name_, ctx_.ms_since_start(), true, std::string(payload), "tx"));
  return true;
}

// ---------------------------------------------------------------------------------------
// Device: streaming reports

bool Device::set_stream(ReportKind kind, unsigned rate, std::string& error) {
  if (rate > kMaxStreamRate) {
    error = "rate above " + std::to_string(kMaxStreamRate);
    return false;
  }
  std::lock_guard lock(stream_mu_);
  stop_stream_thread();
  if (kind == ReportKind::mouse) counted_.store(false);
  (kind == ReportKind::mouse ? mouse_rate_ : kbd_rate_).store(rate);
  if (mouse_rate_.load() != 0 || kbd_rate_.load() != 0) {
    stream_stop_.store(false);
    streamer_ = std::thread([this] { stream_loop(); });
  }
  return true;
}

bool Device::set_counted_stream(unsigned rate, int x, std::string& error) {
  if (rate > kMaxStreamRate) {
    error = "rate above " + std::to_string(kMaxStreamRate);
    return false;
  }
  std::lock_guard lock(stream_mu_);
  stop_stream_thread();
  counted_.store(rate != 0);
  counted_x_.store(x);
  counted_y_ = 0;
  mouse_rate_.store(rate);
  if (mouse_rate_.load() != 0 || kbd_rate_.load() != 0) {
    stream_stop_.store(false);
    streamer_ = std::thread([this] { stream_loop(); });
  }
  return true;
}

void Device::stop_streams() {
  std::lock_guard lock(stream_mu_);
  stop_stream_thread();
  mouse_rate_.store(0);
  kbd_rate_.store(0);
  counted_.store(false);
}

void Device::stop_stream_thread() {
  stream_stop_.store(true);
  if (streamer_.joinable()) streamer_.join();
  ctx_.flush_stream_log();
}

void Device::stream_loop() {
  struct Schedule {
    ReportKind kind;
    std::uint64_t period = 0;  // 0: off
    std::uint64_t next = 0;
  };
  const std::uint64_t start = Context::mono_now();
  std::array<Schedule, 2> sched = {Schedule{ReportKind::mouse}, Schedule{ReportKind::kbd}};
  const unsigned rates[2] = {mouse_rate_.load(), kbd_rate_.load()};
  for (std::size_t i = 0; i < sched.size(); ++i) {
    if (rates[i] == 0) continue;
    sched[i].period = 1'000'000'000ULL / rates[i];
    sched[i].next = start + sched[i].period;
  }
  while (!stream_stop_.load()) {
    std::uint64_t wake = Context::mono_now() + kStreamSliceNs;
    for (const Schedule& s : sched) {
      if (s.period != 0) wake = std::min(wake, s.next);
    }
    sleep_until_ns(wake);
    if (stream_stop_.load()) break;
    const std::uint64_t now = Context::mono_now();
    for (Schedule& s : sched) {
      if (s.period == 0) continue;
      if (now > s.next + kStreamMaxLagNs) {
        // Far behind (stalled host, pacing at a low rate): a device drops, it does not burst.
        const std::uint64_t missed = (now - s.next) / s.period;
        stream_dropped_ += missed;
        s.next += missed * s.period;
      }
      while (s.next <= now && !stream_stop_.load()) {
        emit_report(s.kind);
        s.next += s.period;
      }
    }
  }
}

void Device::emit_report(ReportKind kind) {
  const bool counted = kind == ReportKind::mouse && counted_.load();
  const long long y_count = counted ? ++counted_y_ : 0;
  if (!plugged() || (opens_known_.load() && host_opens_.load() == 0) || restarting()) {
    ++stream_dropped_;  // nobody on the line, or the firmware is not running
    return;
  }
  const auto t_ms =
      static_cast<std::uint32_t>((Context::mono_now() - created_ns_) / 1'000'000ULL);
  char payload[256];
  if (counted) {
    std::snprintf(payload, sizeof payload,
                  "{\"code\":200,\"message\":\"mouse\",\"data\":"
                  "\"{\\\"b\\\":0,\\\"x\\\":%d,\\\"y\\\":%lld,\\\"wh\\\":0,\\\"t\\\":%u}\"}",
                  counted_x_.load(), y_count, t_ms);
  } else if (kind == ReportKind::mouse) {
    // Small moves that reverse every few tens of milliseconds, like a hand on the mouse.
    const int x = (t_ms / 40) % 2 == 0 ? 2 : -2;
    const int y = (t_ms / 60) % 2 == 0 ? 1 : -1;
    std::snprintf(payload, sizeof payload,
                  "{\"code\":200,\"message\":\"mouse\",\"data\":"
                  "\"{\\\"b\\\":0,\\\"x\\\":%d,\\\"y\\\":%d,\\\"wh\\\":0,\\\"t\\\":%u}\"}",
                  x, y, t_ms);
  } else {
    // Key 4 held and released in turn every 100 ms.
    const bool held = (t_ms / 100) % 2 == 0;
    std::snprintf(payload, sizeof payload,
                  "{\"code\":200,\"message\":\"kbd\",\"data\":"
                  "\"{\\\"mod\\\":0,\\\"n\\\":%d,\\\"k\\\":[%d,0,0,0,0,0],\\\"ov\\\":0}\"}",
                  held ? 1 : 0, held ? 4 : 0);
  }
  const std::vector<std::uint8_t> frame = encode_frame(payload);
  bool sent = false;
  {
    std::lock_guard lock(tx_mu_);
    sent = master_ >= 0 && rate_matches();
  }
  // The rate check and the write are separate steps: a rate change in between is as
  // harmless as on a real line (one garbled report).
  const std::uint64_t stamp = Context::mono_now();
  if (sent) sent = write_to_host(frame.data(), frame.size(), Busy::drop);
  if (sent) {
    ++stream_sent_;
    if (counted) ctx_.stream_log(name_, y_count, stamp);
  } else {
    ++stream_dropped_;
  }
}

// ---------------------------------------------------------------------------------------
// Device: control queries

std::vector<Record> Device::take_received() {
  std::lock_guard lock(rx_mu_);
  std::vector<Record> out(std::make_move_iterator(received_.begin()),
                          std::make_move_iterator(received_.end()));
  received_.clear();
  return out;
}

std::string Device::record_json(const Record& r) const {
  return item_json(name_, r.t_ms, r.framed, r.bytes, nullptr);
}

std::string Device::describe_json() {
  std::string pts;
  LineRate rate;
  bool have_rate = false;
  {
    std::lock_guard lock(tx_mu_);
    pts = pts_path_;
    if (master_ >= 0) have_rate = read_line_rate(master_, rate);
  }
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(rx_mu_);
    dropped = received_dropped_;
  }
  std::string out = "{\"port\":\"" + json_escape(name_) + "\"";
  out += ",\"path\":\"" + json_escape(entry_path()) + "\"";
  out += ",\"pts\":" + (pts.empty() ? std::string("null") : "\"" + json_escape(pts) + "\"");
  out += ",\"baud\":" + std::to_string(baud_.load());
  out += std::string(",\"kind\":\"") + kind_name(kind_.load()) + "\"";
  out += std::string(",\"identity\":\"") + identity_name(identity_.load()) + "\"";
  out += std::string(",\"plugged\":") + (plugged() ? "true" : "false");
  out += std::string(",\"ack\":") + (ack_.load() ? "true" : "false");
  out += ",\"host_open\":" +
         (opens_known_.load() && plugged() ? std::to_string(host_opens_.load()) : "null");
  out += ",\"line_out\":" + (have_rate ? std::to_string(rate.out) : "null");
  out += ",\"line_in\":" + (have_rate ? std::to_string(rate.in) : "null");
  out += ",\"rx_frames\":" + std::to_string(rx_frames_.load());
  out += ",\"rx_raw_bytes\":" + std::to_string(rx_raw_bytes_.load());
  out += ",\"garbage_bytes\":" + std::to_string(garbage_bytes_.load());
  out += ",\"received_dropped\":" + std::to_string(dropped);
  out += ",\"tx_frames\":" + std::to_string(tx_frames_.load());
  out += ",\"stream_mouse\":" + std::to_string(mouse_rate_.load());
  out += ",\"stream_kbd\":" + std::to_string(kbd_rate_.load());
  out += std::string(",\"stream_counted\":") + (counted_.load() ? "true" : "false");
  out += ",\"stream_sent\":" + std::to_string(stream_sent_.load());
  out += ",\"stream_dropped\":" + std::to_string(stream_dropped_.load());
  out += ",\"iap_frames\":" + std::to_string(flash_->frames());
  out += ",\"image_size\":" + std::to_string(flash_->image_size());
  out += std::string(",\"restarting\":") + (restarting() ? "true" : "false");
  if (usb_) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "\"vid\":\"%04x\",\"pid\":\"%04x\"", usb_->vid, usb_->pid);
    out += std::string(",\"usb\":{") + ids + ",\"serial\":" +
           (usb_->has_serial ? "\"" + json_escape(usb_->serial) + "\"" : std::string("null")) + "}";
  } else {
    out += ",\"usb\":null";
  }
  out += ",\"board\":" + (board_ != nullptr ? "\"" + json_escape(board_->name()) + "\"" : std::string("null"));
  out += "}";
  return out;
}

}  // namespace devsim
