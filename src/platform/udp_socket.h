#pragma once
// UDP sockets of the Net service and the host's IPv4 addresses. Implemented in
// linux/udp_linux.cpp (BSD sockets) and win32/udp_win32.cpp (Winsock 2.2).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zarn::platform {

// An IPv4 address and port, both in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// One bound IPv4 UDP socket. Destroying it closes it.
// Threads: receive() on one thread at a time; send_to() from any thread; interrupt() from
// any thread. The owner destroys it only after the receiving thread has ended.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Waits for one datagram, at most wait_ms and never longer than the receive time-out given
  // at open. Returns its length, or -1 on time-out, error, a datagram longer than cap (it is
  // lost), or after interrupt().
  virtual int receive_within(uint8_t* buf, size_t cap, Ipv4Endpoint* from, uint32_t wait_ms) = 0;
  // The same with the whole receive time-out.
  int receive(uint8_t* buf, size_t cap, Ipv4Endpoint* from) {
    return receive_within(buf, cap, from, UINT32_MAX);
  }
  // Sends one datagram; false when the system refused it.
  virtual bool send_to(const uint8_t* data, size_t len, const Ipv4Endpoint& to) = 0;
  // Sends `count` datagrams of `each` bytes, laid out back to back in `data`, to `to`, in
  // order: still one datagram each, in fewer system calls where the system allows. Returns
  // how many were sent before the first the system refused (the rest are not tried).
  virtual size_t send_each(const uint8_t* data, size_t each, size_t count, const Ipv4Endpoint& to) {
    size_t sent = 0;
    while (sent < count && send_to(data + sent * each, each, to)) ++sent;
    return sent;
  }
  // Makes a blocked receive() return at once, and every later one fail.
  virtual void interrupt() = 0;
};

// An IPv4 UDP socket bound to every local address (INADDR_ANY) and `port`, with the receive
// time-out given. nullptr when the socket cannot be created or bound (*error: errno or
// WSAGetLastError, when error is not null).
std::unique_ptr<UdpSocket> open_udp_socket(uint16_t port, uint32_t receive_timeout_ms,
                                           uint32_t* error);

// The same signature, so that tests can substitute a fake socket.
using UdpSocketOpener =
    std::function<std::unique_ptr<UdpSocket>(uint16_t port, uint32_t receive_timeout_ms)>;

// The addresses the host name resolves to (gethostname, then getaddrinfo with AF_INET and
// SOCK_DGRAM), in the resolver's order. false when either call fails.
bool host_ipv4_addresses(std::vector<uint32_t>* out);

// Process-wide socket library: Winsock 2.2 on Windows, nothing on Linux. false: unusable.
bool net_library_start();
void net_library_stop();

}  // namespace zarn::platform
