// The Net service's socket, receive thread, start and stop, the monitor datagram sender, the
// announced local address and the allow list.
#include "net/net_service.h"

#include <cstdio>
#include <system_error>

#include "device/commands.h"
#include "platform/serial_port.h"
#include "diag/thread_guard.h"

namespace zarn {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;  // exactly 127.0.0.1

// One dotted-decimal part: 1 to 3 digits, at most 255.
bool parse_octet(const std::string& t, size_t* at, uint32_t* out) {
  size_t digits = 0;
  uint32_t v = 0;
  while (*at < t.size() && t[*at] >= '0' && t[*at] <= '9' && digits < 4) {
    v = v * 10 + static_cast<uint32_t>(t[*at] - '0');
    ++*at;
    ++digits;
  }
  if (digits == 0 || digits > 3 || v > 255) return false;
  *out = v;
  return true;
}

bool parse_entry(const std::string& t, uint32_t* network, uint32_t* mask) {
  size_t at = 0;
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= t.size() || t[at] != '.') return false;
      ++at;
    }
    uint32_t part = 0;
    if (!parse_octet(t, &at, &part)) return false;
    address = address << 8 | part;
  }
  uint32_t bits = 32;
  if (at < t.size()) {
    if (t[at] != '/') return false;
    ++at;
    const size_t start = at;
    bits = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9' && at - start < 3) {
      bits = bits * 10 + static_cast<uint32_t>(t[at] - '0');
      ++at;
    }
    if (at == start || at != t.size() || bits > 32) return false;
  }
  *mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  *network = address & *mask;
  return true;
}

}  // namespace

bool NetAllowList::parse(const std::string& text, std::string* error) {
  std::vector<Range> ranges;
  size_t start = 0;
  const bool blank = text.find_first_not_of(' ') == std::string::npos;
  while (!blank) {
    const size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start);
    const size_t first = item.find_first_not_of(' ');
    const size_t last = item.find_last_not_of(' ');
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    Range r{};
    if (!parse_entry(item, &r.network, &r.mask)) {
      if (error) {
        *error = "bad address \"" + item + "\" in the allow list (want a.b.c.d or a.b.c.d/n, "
                 "comma separated)";
      }
      return false;
    }
    ranges.push_back(r);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ranges_ = std::move(ranges);
  return true;
}

bool NetAllowList::allows(uint32_t address) const {
  if (ranges_.empty()) return true;
  for (const Range& r : ranges_) {
    if ((address & r.mask) == r.network) return true;
  }
  return false;
}

NetService::NetService(DiagLog* log, EventSink* events, DeviceCommands& commands,
                       platform::Clock& clock, platform::UdpSocketOpener open)
    : stats(events, clock),
      log_(log),
      events_(events),
      commands_(commands),
      clock_(clock),
      open_(std::move(open)) {}

NetService::~NetService() { net_service_stop(*this); }

void NetService::receive_loop() {
  platform::raise_thread_priority();
  uint8_t buf[kNetReceiveBufferSize];
  platform::Ipv4Endpoint from;
  // The socket stays in place until this thread has been joined.
  platform::UdpSocket* const sock = socket_.get();
  // A statistics push held back by a flood goes out from here once due, even when no
  // further datagram comes.
  uint32_t wait_ms = kNetReceiveTimeoutMs;
  while (running_.load()) {
    const int n = sock->receive_within(buf, sizeof buf, &from, wait_ms);
    if (n >= kNetHeaderSize) net_handle_datagram(*this, buf, n, from);
    wait_ms = net_stats_flush(stats, kNetReceiveTimeoutMs);
  }
}

std::shared_ptr<platform::UdpSocket> NetService::monitor_destination(platform::Ipv4Endpoint* to) {
  std::lock_guard<std::mutex> g(mu_);
  if (!monitor_on_.load(std::memory_order_relaxed)) return nullptr;
  *to = monitor_target_;
  return socket_;
}

void NetService::send_monitor_datagram(const uint8_t* packet, size_t length) {
  platform::Ipv4Endpoint to;
  if (auto sock = monitor_destination(&to)) (void)sock->send_to(packet, length, to);
}

void NetService::send_monitor_datagrams(const uint8_t* packets, size_t count) {
  platform::Ipv4Endpoint to;
  if (auto sock = monitor_destination(&to)) (void)sock->send_each(packets, kMonitorPacketSize, count, to);
}

bool net_service_start(NetService& s, uint16_t port) {
  if (s.running_.load()) return false;
  std::unique_ptr<platform::UdpSocket> sock =
      s.open_ ? s.open_(port, kNetReceiveTimeoutMs)
              : platform::open_udp_socket(port, kNetReceiveTimeoutMs, nullptr);
  if (!sock) return false;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    s.socket_ = std::move(sock);
  }
  s.port_ = port;
  s.running_.store(true);
  dev_buttons_clear(s.commands_);
  net_stats_reset(s.stats);
  try {
    s.thread_ = std::thread(
        [&s] { run_guarded(s.log_, "udp receive", [&s] { s.receive_loop(); }); });
  } catch (const std::system_error&) {
    s.running_.store(false);
    std::lock_guard<std::mutex> g(s.mu_);
    s.socket_.reset();
    return false;
  }
  return true;
}

void net_service_stop(NetService& s) {
  s.running_.store(false);
  std::shared_ptr<platform::UdpSocket> sock;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    sock = s.socket_;
  }
  if (sock) sock->interrupt();
  // Really joined: the receive time-out bounds the wait even if a wake were missed.
  if (s.thread_.joinable()) s.thread_.join();
  {
    std::lock_guard<std::mutex> g(s.mu_);
    s.socket_.reset();
    s.monitor_on_.store(false, std::memory_order_relaxed);
  }
  sock.reset();  // closed here, or by the last monitor sender still holding it
  dev_buttons_clear(s.commands_);
  net_stats_reset(s.stats);
  char body[kNetStatsBodySize];
  size_t n;
  {
    std::lock_guard<std::mutex> g(s.stats.lock());
    n = net_stats_body(s.stats, body);
  }
  if (n > 0) pipe_send_event(s.events_, kNetStatEvent, body);
}

std::string ipv4_text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

std::string choose_local_ipv4(const std::vector<uint32_t>* addresses) {
  if (!addresses || addresses->empty()) return "127.0.0.1";
  for (uint32_t a : *addresses) {
    if (a != kLoopback) return ipv4_text(a);
  }
  return ipv4_text(addresses->front());
}

std::string get_local_ipv4() {
  std::vector<uint32_t> addresses;
  const bool ok = platform::host_ipv4_addresses(&addresses);
  return choose_local_ipv4(ok ? &addresses : nullptr);
}

}  // namespace zarn
