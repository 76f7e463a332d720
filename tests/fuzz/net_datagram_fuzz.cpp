// Fuzz target: reading a datagram, then the Net service's datagram handler, over arbitrary
// datagrams from arbitrary senders, with no device behind it and a socket that only records
// the ACKs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "device/commands.h"
#include "net/net_datagram.h"
#include "net/net_service.h"
#include "platform/clock.h"

namespace {

class StillClock final : public zarn::platform::Clock {
 public:
  uint32_t tick32() override { return static_cast<uint32_t>(now_); }
  uint64_t tick64() override { return now_; }
  zarn::platform::LocalTime local_time() override { return {2024, 1, 1, 0, 0, 0, 0}; }
  void advance() { now_ += 37; }

 private:
  uint64_t now_ = 1000000;
};

// Every ACK must be the first 16 bytes of its datagram with the param zeroed.
class AckCheck final : public zarn::platform::UdpSocket {
 public:
  // The service's own receive loop idles here; the fuzzer hands datagrams in directly.
  int receive_within(uint8_t*, size_t, zarn::platform::Ipv4Endpoint*, uint32_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return -1;
  }
  bool send_to(const uint8_t* data, size_t len, const zarn::platform::Ipv4Endpoint&) override {
    if (len != 16 || std::memcmp(data, expected, 16) != 0) __builtin_trap();
    ++acks;
    return true;
  }
  void interrupt() override {}
  uint8_t expected[16] = {};
  int acks = 0;
};

struct World {
  StillClock clock;
  zarn::DeviceCommands commands{zarn::DeviceRoute{}};
  AckCheck* sock = nullptr;
  zarn::NetService service{nullptr, nullptr, commands, clock,
                           [this](uint16_t, uint32_t) {
                             auto s = std::make_unique<AckCheck>();
                             sock = s.get();
                             return std::unique_ptr<zarn::platform::UdpSocket>(std::move(s));
                           }};
  World() {
    service.allow.parse("10.0.0.0/8", nullptr);
    if (!zarn::net_service_start(service, 5251)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  // The first five bytes pick the sender (address, then the port's low byte); an odd first
  // byte puts it inside the allow list.
  if (size < 5) return 0;
  zarn::platform::Ipv4Endpoint from;
  from.address = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                 static_cast<uint32_t>(data[2]) << 8 | data[3];
  if (data[0] & 1) from.address = 0x0A000000u | (from.address & 0x00FFFFFFu);
  from.port = data[4];
  data += 5;
  size -= 5;
  if (size < 16 || size > zarn::kNetReceiveBufferSize) return 0;
  // Exactly the datagram's own size, so any read past it is caught.
  auto* block = new uint8_t[size];
  std::memcpy(block, data, size);
  std::memcpy(w.sock->expected, block, 16);
  std::memset(w.sock->expected + 4, 0, 4);
  // What reading gives stays within what the wire can say.
  zarn::NetDatagram d;
  if (!zarn::net_decode_datagram(block, static_cast<int>(size), &d)) __builtin_trap();
  if (d.length != static_cast<int>(size) || d.buttons > 0x1F || d.mask > 0xFF ||
      d.key_count < 0 || d.key_count > zarn::kNetKeyCount) {
    __builtin_trap();
  }
  if ((d.command == zarn::NetCommand::kAutoMove || d.command == zarn::NetCommand::kBezierMove) &&
      (d.steps < 1 || d.steps > 1000)) {
    __builtin_trap();
  }
  w.clock.advance();
  zarn::net_handle_datagram(w.service, block, static_cast<int>(size), from);
  delete[] block;
  return 0;
}
