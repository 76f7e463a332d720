// The Win32 UDP socket against the real loopback interface (run under Wine on the build
// machine).
#ifdef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "net/net_service.h"
#include "platform/udp_socket.h"

namespace zarn {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// A socket on a port of a high range that nothing else on the machine holds.
std::unique_ptr<platform::UdpSocket> open_free(uint16_t* port, uint32_t timeout_ms) {
  // Scans 47200 to 47399 and returns the first port that opens along with its number, or nullptr
  // if all are taken.
  for (uint16_t p = 47200; p < 47400; ++p) {
    auto s = platform::open_udp_socket(p, timeout_ms, nullptr);
    if (s) {
      *port = p;
      return s;
    }
  }
  return nullptr;
}

class UdpWin32Test : public ::testing::Test {
 protected:
  // a waits up to 3000 ms per receive for the interrupt test and b 100 ms for the time-out case;
  // the flag keeps TearDown from stopping a library that never started.
  void SetUp() override {
    ASSERT_TRUE(platform::net_library_start());
    started = true;
    a = open_free(&port_a, 3000);
    b = open_free(&port_b, 100);
    ASSERT_TRUE(a && b);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (started) platform::net_library_stop();
  }
  bool started = false;
  std::unique_ptr<platform::UdpSocket> a, b;
  uint16_t port_a = 0, port_b = 0;
};

TEST_F(UdpWin32Test, SendsReceivesTimesOutAndLosesOversizeDatagrams) {
  uint8_t buf[kNetReceiveBufferSize];
  platform::Ipv4Endpoint from;
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), -1) << "nothing sent: time-out";

  const std::vector<uint8_t> big(kNetReceiveBufferSize + 1, 0xAB);
  const std::vector<uint8_t> exact(kNetReceiveBufferSize, 0xCD);
  ASSERT_TRUE(a->send_to(big.data(), big.size(), {kLoopback, port_b}));
  ASSERT_TRUE(a->send_to(exact.data(), exact.size(), {kLoopback, port_b}));
  // A datagram of buffer size plus one is dropped, and the next one, exactly buffer size, still
  // arrives intact from a.
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), -1) << "1081 bytes do not fit";
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), static_cast<int>(kNetReceiveBufferSize));
  EXPECT_EQ(buf[0], 0xCD);
  EXPECT_EQ(from.address, kLoopback);
  EXPECT_EQ(from.port, port_a);
}

TEST_F(UdpWin32Test, InterruptWakesABlockedReceiveAndFailsLaterOnes) {
  auto result = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    platform::Ipv4Endpoint from;
    return a->receive(buf, sizeof buf, &from);
  });
  // Well within a's 3000 ms wait the receive is still blocked, so only the interrupt can end it in
  // time.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  a->interrupt();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);

  const uint8_t msg[] = {9};
  ASSERT_TRUE(b->send_to(msg, sizeof msg, {kLoopback, port_a}));
  uint8_t buf[64];
  platform::Ipv4Endpoint from;
  EXPECT_EQ(a->receive(buf, sizeof buf, &from), -1) << "interrupted for good";
}

// a still holds port_a, so a second open fails with a nonzero error; the address lookup relies on
// the library started in SetUp.
TEST_F(UdpWin32Test, ATakenPortFailsAndTheHostHasAnAddress) {
  uint32_t error = 0;
  EXPECT_EQ(platform::open_udp_socket(port_a, 100, &error), nullptr);
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(get_local_ipv4().empty());
}

}  // namespace
}  // namespace zarn

#endif  // _WIN32
