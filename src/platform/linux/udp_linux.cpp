// UDP sockets on Linux (BSD sockets) and the host's IPv4 addresses.
//
// interrupt() must wake a receive that is already waiting without closing the descriptor
// under it (a closed number can be reused by another open at once). So every receive waits
// in poll() on the socket and on an eventfd; interrupt() only makes the eventfd readable and
// leaves it so, which wakes the current wait and fails every later one. The descriptors are
// closed by the destructor, after the receiving thread has ended.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/linux/syscall_linux.h"
#include "platform/udp_socket.h"

namespace zarn::platform {
namespace {

sockaddr_in address_of(const Ipv4Endpoint& to) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.address);
  sa.sin_port = htons(to.port);
  return sa;
}

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, int wake_fd, uint32_t timeout_ms)
      : fd_(fd), wake_fd_(wake_fd), timeout_ms_(timeout_ms) {}
  ~LinuxUdpSocket() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  int receive_within(uint8_t* buf, size_t cap, Ipv4Endpoint* from, uint32_t wait_ms) override {
    if (interrupted_.load()) return -1;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (detail::poll_for(fds, 2, wait_ms < timeout_ms_ ? wait_ms : timeout_ms_) <= 0) return -1;
    if (fds[1].revents != 0 || interrupted_.load()) return -1;
    if ((fds[0].revents & POLLIN) == 0) return -1;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    // MSG_TRUNC returns the datagram's real length, so a cut one is seen and dropped.
    ssize_t n;
    do {
      n = ::recvfrom(fd_, buf, cap, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                     &sa_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > cap) return -1;
    if (from) {
      from->address = ntohl(sa.sin_addr.s_addr);
      from->port = ntohs(sa.sin_port);
    }
    return static_cast<int>(n);
  }

  bool send_to(const uint8_t* data, size_t len, const Ipv4Endpoint& to) override {
    const sockaddr_in sa = address_of(to);
    ssize_t n;
    do {
      n = ::sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                   sizeof sa);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
  }

  // sendmmsg: one system call for a run of datagrams (up to kBatch per call).
  size_t send_each(const uint8_t* data, size_t each, size_t count, const Ipv4Endpoint& to) override {
    constexpr size_t kBatch = 64;
    sockaddr_in sa = address_of(to);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    size_t sent = 0;
    while (sent < count) {
      const size_t n = count - sent < kBatch ? count - sent : kBatch;
      for (size_t i = 0; i < n; ++i) {
        // The kernel only reads the datagrams; iovec has no const member.
        iov[i].iov_base = const_cast<uint8_t*>(data + (sent + i) * each);
        iov[i].iov_len = each;
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &sa;
        msgs[i].msg_hdr.msg_namelen = sizeof sa;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r;
      do {
        r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) break;
      // A datagram that went out short counts as refused, as in send_to.
      for (int i = 0; i < r; ++i) {
        if (msgs[i].msg_len != each) return sent;
        ++sent;
      }
      if (static_cast<size_t>(r) < n) break;
    }
    return sent;
  }

  void interrupt() override {
    interrupted_.store(true);
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  const int fd_;
  const int wake_fd_;
  const uint32_t timeout_ms_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<UdpSocket> open_udp_socket(uint16_t port, uint32_t receive_timeout_ms,
                                           uint32_t* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = static_cast<uint32_t>(errno);
    return nullptr;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (error) *error = static_cast<uint32_t>(errno);
    ::close(fd);
    return nullptr;
  }
  // The wait itself is poll()'s; the option keeps a plain recvfrom bounded as well.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receive_timeout_ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    if (error) *error = static_cast<uint32_t>(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxUdpSocket>(fd, wake_fd, receive_timeout_ms);
}

bool host_ipv4_addresses(std::vector<uint32_t>* out) {
  out->clear();
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, p->ai_addr, sizeof sa);
    out->push_back(ntohl(sa.sin_addr.s_addr));
  }
  ::freeaddrinfo(res);
  return true;
}

bool net_library_start() { return true; }
void net_library_stop() {}

}  // namespace zarn::platform
