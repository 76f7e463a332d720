// The Linux UDP socket's descriptors (its traffic: udp_socket_test.cpp).
#ifdef __linux__

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/udp_socket.h"

namespace zarn {
namespace {

TEST(UdpLinuxBindTest, SocketsAreCloseOnExec) {
  // Every descriptor the process holds after opening one more socket is close-on-exec when
  // it is new; compare the set before and after.
  auto fds = [] {
    std::vector<int> out;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) out.push_back(fd);
    }
    return out;
  };
  const std::vector<int> before = fds();
  std::unique_ptr<platform::UdpSocket> s;
  for (uint16_t p = 47000; p < 47200 && !s; ++p) s = platform::open_udp_socket(p, 100, nullptr);
  ASSERT_TRUE(s);
  int fresh = 0;
  for (int fd : fds()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++fresh;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_GE(fresh, 1);
}

}  // namespace
}  // namespace zarn

#endif  // __linux__
