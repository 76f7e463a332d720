// The platform's UDP socket against the real loopback interface (the Windows build runs it
// under Wine), and the choice of the announced local address.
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

// A socket on a port of a high range that nothing else on the machine holds; the Linux and
// the Wine run of these tests may overlap on one machine, so each has its own range.
std::unique_ptr<platform::UdpSocket> open_free(uint16_t* port, uint32_t timeout_ms) {
#ifdef _WIN32
  constexpr uint16_t kFirst = 47200;
#else
  constexpr uint16_t kFirst = 47000;
#endif
  // Tries 200 ports in turn, 47000 to 47199 on Linux and 47200 to 47399 on Windows. It returns the
  // first that opens along with its number, or nullptr if every one is taken.
  for (uint16_t p = kFirst; p < kFirst + 200; ++p) {
    auto s = platform::open_udp_socket(p, timeout_ms, nullptr);
    if (s) {
      *port = p;
      return s;
    }
  }
  return nullptr;
}

// Two sockets on free ports. a waits up to 3000 ms per receive, long enough to catch a blocked
// receive in the interrupt test. b waits only 100 ms, so its time-out case ends quickly.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::net_library_start());
    started = true;
    a = open_free(&port_a, 3000);
    b = open_free(&port_b, 100);
    ASSERT_TRUE(a && b);
  }
  // Sockets close before the library stops, and the flag keeps a start that failed from being
  // paired with a stop.
  void TearDown() override {
    a.reset();
    b.reset();
    if (started) platform::net_library_stop();
  }
  bool started = false;
  std::unique_ptr<platform::UdpSocket> a, b;
  uint16_t port_a = 0, port_b = 0;
};

TEST_F(UdpSocketTest, SendsAndReceivesWithTheSender) {
  const uint8_t msg[] = {1, 2, 3, 4, 5};
  // b sends to a, so the sender that a's receive reports is loopback at port_b.
  ASSERT_TRUE(b->send_to(msg, sizeof msg, {kLoopback, port_a}));
  uint8_t buf[kNetReceiveBufferSize];
  platform::Ipv4Endpoint from;
  ASSERT_EQ(a->receive(buf, sizeof buf, &from), 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(msg, msg + 5));
  EXPECT_EQ(from.address, kLoopback);
  EXPECT_EQ(from.port, port_b);
}

TEST_F(UdpSocketTest, SendEachSendsOneDatagramPerPieceInOrder) {
  // More pieces than one system call takes on Linux (64), each numbered.
  constexpr size_t kEach = 20, kCount = 150;
  std::vector<uint8_t> data(kEach * kCount);
  for (size_t i = 0; i < kCount; ++i) {
    // Piece i starts with byte i (wrapping past 255), so a piece out of order or merged with
    // another fails at the first compare. 150 pieces need at least three calls of 64.
    for (size_t j = 0; j < kEach; ++j) data[i * kEach + j] = static_cast<uint8_t>(i + j);
  }
  ASSERT_EQ(b->send_each(data.data(), kEach, kCount, {kLoopback, port_a}), kCount);
  uint8_t buf[kNetReceiveBufferSize];
  platform::Ipv4Endpoint from;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(a->receive(buf, sizeof buf, &from), static_cast<int>(kEach)) << i;
    ASSERT_EQ(std::vector<uint8_t>(buf, buf + kEach),
              std::vector<uint8_t>(data.begin() + i * kEach, data.begin() + (i + 1) * kEach))
        << i;
    ASSERT_EQ(from.port, port_b);
  }
  // A count of zero sends nothing and reports 0.
  EXPECT_EQ(b->send_each(data.data(), kEach, 0, {kLoopback, port_a}), 0u);
}

TEST_F(UdpSocketTest, TimesOutAndLosesOversizeDatagrams) {
  uint8_t buf[kNetReceiveBufferSize];
  platform::Ipv4Endpoint from;
  // b's 100 ms time-out passes with nothing queued, so receive gives -1.
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), -1) << "nothing sent: time-out";

  const std::vector<uint8_t> big(kNetReceiveBufferSize + 1, 0xAB);
  const std::vector<uint8_t> exact(kNetReceiveBufferSize, 0xCD);
  ASSERT_TRUE(a->send_to(big.data(), big.size(), {kLoopback, port_b}));
  ASSERT_TRUE(a->send_to(exact.data(), exact.size(), {kLoopback, port_b}));
  // The oversize datagram is dropped with -1, and the next receive still gets the exact-size one,
  // so a lost datagram does not end the socket.
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), -1) << "1081 bytes do not fit";
  EXPECT_EQ(b->receive(buf, sizeof buf, &from), static_cast<int>(kNetReceiveBufferSize));
  EXPECT_EQ(buf[0], 0xCD);
  EXPECT_EQ(from.address, kLoopback);
  EXPECT_EQ(from.port, port_a);
}

TEST_F(UdpSocketTest, InterruptWakesABlockedReceiveAndFailsLaterOnes) {
  // Receives on a from another thread; with nothing sent, it blocks.
  auto result = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    platform::Ipv4Endpoint from;
    return a->receive(buf, sizeof buf, &from);
  });
  // The receive waits up to 3000 ms; well before that it is still waiting.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  a->interrupt();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);

  const uint8_t msg[] = {9};
  ASSERT_TRUE(b->send_to(msg, sizeof msg, {kLoopback, port_a}));
  uint8_t buf[64];
  platform::Ipv4Endpoint from;
  // After an interrupt, even a datagram that is queued is not returned.
  EXPECT_EQ(a->receive(buf, sizeof buf, &from), -1) << "interrupted for good";
}

TEST_F(UdpSocketTest, ATakenPortFailsWithTheError) {
  uint32_t error = 0;
  // port_a is still bound by a, so a second open on it fails and writes a nonzero error code.
  EXPECT_EQ(platform::open_udp_socket(port_a, 100, &error), nullptr);
  EXPECT_NE(error, 0u);
}

TEST(LocalIpv4Test, ChoosesTheFirstAddressThatIsNotExactly127001) {
  struct Case {
    const char* name;
    bool lookup_ok;
    std::vector<uint32_t> addresses;
    const char* want;
  };
  const Case cases[] = {
      {"lookup failed", false, {}, "127.0.0.1"},
      {"nothing resolved", true, {}, "127.0.0.1"},
      {"loopback first", true, {kLoopback, 0x0A000002u}, "10.0.0.2"},
      {"127.0.1.1 is a normal address", true, {0x7F000101u}, "127.0.1.1"},
      {"only 127.0.0.1", true, {kLoopback}, "127.0.0.1"},
      {"resolver order kept", true, {0xC0A80001u, 0x0A000002u}, "192.168.0.1"},
      {"largest octets", true, {0xFFFEFDFCu}, "255.254.253.252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed lookup is passed as a null list rather than an empty one.
    EXPECT_EQ(choose_local_ipv4(c.lookup_ok ? &c.addresses : nullptr), c.want);
  }
}

// Uses the real resolver between library start and stop; only non-emptiness is checked, because
// the host's address varies.
TEST(LocalIpv4Test, TheHostHasAnAddress) {
  ASSERT_TRUE(platform::net_library_start());
  EXPECT_FALSE(get_local_ipv4().empty());
  platform::net_library_stop();
}

}  // namespace
}  // namespace zarn
