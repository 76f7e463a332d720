// UDP sockets on Windows (Winsock 2.2) and the host's IPv4 addresses.
//
// interrupt() must wake a receive that is already waiting without closing the socket under
// it (a closed handle value can be reused at once). So the socket reports readability to an
// event (WSAEventSelect, which also makes it non-blocking) and every receive waits on that
// event and on a second, manual-reset wake event; interrupt() only sets the wake event and
// leaves it set, which wakes the current wait and fails every later one. The socket and the
// events are closed by the destructor, after the receiving thread has ended.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/udp_socket.h"

namespace zarn::platform {
namespace {

class Win32UdpSocket final : public UdpSocket {
 public:
  Win32UdpSocket(SOCKET s, WSAEVENT readable, WSAEVENT wake, uint32_t timeout_ms)
      : s_(s), readable_(readable), wake_(wake), timeout_ms_(timeout_ms) {}
  ~Win32UdpSocket() override {
    closesocket(s_);
    WSACloseEvent(readable_);
    WSACloseEvent(wake_);
  }

  int receive_within(uint8_t* buf, size_t cap, Ipv4Endpoint* from, uint32_t wait_ms) override {
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG limit = wait_ms < timeout_ms_ ? wait_ms : timeout_ms_;
    for (;;) {
      if (interrupted_.load()) return -1;
      sockaddr_in sa{};
      int sa_len = sizeof sa;
      const int n = recvfrom(s_, reinterpret_cast<char*>(buf), static_cast<int>(cap), 0,
                             reinterpret_cast<sockaddr*>(&sa), &sa_len);
      if (n >= 0) {
        if (from) {
          from->address = ntohl(sa.sin_addr.s_addr);
          from->port = ntohs(sa.sin_port);
        }
        return n;
      }
      // WSAEMSGSIZE: the datagram was longer than cap and is lost. WSAECONNRESET (a port
      // unreachable answer to an earlier send, where the option below could not be set)
      // says nothing about what is queued: read on.
      const int err = WSAGetLastError();
      if (err == WSAECONNRESET) continue;
      if (err != WSAEWOULDBLOCK) return -1;
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= limit) return -1;
      WSAEVENT events[2] = {wake_, readable_};
      const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE,
                                               static_cast<DWORD>(limit - spent), FALSE);
      if (r != WSA_WAIT_EVENT_0 + 1) return -1;  // woken, timed out or failed
      WSANETWORKEVENTS ne{};
      WSAEnumNetworkEvents(s_, readable_, &ne);  // resets the event
    }
  }

  bool send_to(const uint8_t* data, size_t len, const Ipv4Endpoint& to) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.address);
    sa.sin_port = htons(to.port);
    const int n = sendto(s_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == static_cast<int>(len);
  }

  void interrupt() override {
    interrupted_.store(true);
    WSASetEvent(wake_);
  }

 private:
  const SOCKET s_;
  const WSAEVENT readable_;
  const WSAEVENT wake_;
  const uint32_t timeout_ms_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<UdpSocket> open_udp_socket(uint16_t port, uint32_t receive_timeout_ms,
                                           uint32_t* error) {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    if (error) *error = static_cast<uint32_t>(WSAGetLastError());
    return nullptr;
  }
  auto fail = [&](WSAEVENT a, WSAEVENT b) -> std::unique_ptr<UdpSocket> {
    if (error) *error = static_cast<uint32_t>(WSAGetLastError());
    closesocket(s);
    if (a != WSA_INVALID_EVENT) WSACloseEvent(a);
    if (b != WSA_INVALID_EVENT) WSACloseEvent(b);
    return nullptr;
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
    return fail(WSA_INVALID_EVENT, WSA_INVALID_EVENT);
  }
  // A monitor datagram to a client that has closed its port comes back as ICMP port
  // unreachable, which Windows reports as WSAECONNRESET on the next receive: not an error of
  // this socket, so it is turned off.
  BOOL report_reset = FALSE;
  DWORD unused = 0;
  (void)WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &unused,
                 nullptr, nullptr);
  // The wait itself is the event wait's; the option is kept for a plain recvfrom.
  const DWORD timeout = receive_timeout_ms;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
  const WSAEVENT readable = WSACreateEvent();
  const WSAEVENT wake = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT || wake == WSA_INVALID_EVENT) return fail(readable, wake);
  if (WSAEventSelect(s, readable, FD_READ) == SOCKET_ERROR) return fail(readable, wake);
  return std::make_unique<Win32UdpSocket>(s, readable, wake, receive_timeout_ms);
}

bool host_ipv4_addresses(std::vector<uint32_t>* out) {
  out->clear();
  char name[256] = {};
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, p->ai_addr, sizeof sa);
    out->push_back(ntohl(sa.sin_addr.s_addr));
  }
  freeaddrinfo(res);
  return true;
}

bool net_library_start() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return false;
  }
  return true;
}

void net_library_stop() { WSACleanup(); }

}  // namespace zarn::platform
