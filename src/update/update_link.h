#pragma once
// The device update link: binary update frames in the "<START>"/"<END>" envelope over a port
// opened outside the serial connection, request/reply exchanges with retries, the link's
// own rate probe and rate switch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "update/block_transfer.h"
#include "update/update_env.h"

namespace zarn {

enum : uint8_t {
  IAP_PROGRAM = 0x80,
  IAP_ERASE = 0x81,
  IAP_VERIFY = 0x82,
  IAP_END = 0x83,
};

constexpr size_t kUpdateBlockSize = 60;
constexpr size_t kUpdateFrameMax = 82;      // a full IAP_VERIFY frame
constexpr size_t kUpdateCollectMax = 256;   // bytes examined per exchange attempt
constexpr int kUpdateAttempts = 3;

// Port time-outs of the update link. A read ends 1 ms after the last byte that arrived (or
// after 100 ms without any), so a reply is seen when it comes, not when a poll runs out; an
// interval of "no limit" would hold every read for its full 100 ms or 256 bytes.
inline constexpr platform::SerialTimeouts kUpdateLinkTimeouts{1, 0, 100, 0, 1000};

// The device link counts nothing it receives: `rx` stays empty.
using UpdateExchangeResult = BlockReply;

using UpdatePort = std::unique_ptr<platform::SerialPort>;

// Block count of an image: (size + 59) / 60.
inline uint32_t update_block_count(size_t size) {
  return static_cast<uint32_t>((size + kUpdateBlockSize - 1) / kUpdateBlockSize);
}

// Builds one update frame into out (at least kUpdateFrameMax bytes); n <= 60. Returns T.
size_t update_frame_build(uint8_t opcode, const uint8_t* data, size_t n, uint8_t* out);

// Looks for a reply frame in the bytes collected so far. Found: true with *status.
bool update_scan_reply(const uint8_t* bytes, size_t count, uint8_t* status);

// The 25-byte probe frame and a rate switch frame ({"cmd":133,"baud":N}).
size_t update_probe_frame(uint8_t* out, size_t cap);
size_t update_switch_frame(uint32_t baud, uint8_t* out, size_t cap);
// Whether a probe answer is accepted: >= 20 bytes, "<START>" first, and "code":200 or
// "code": 200 beginning at an offset 9 .. count - 11.
bool update_probe_accepted(const uint8_t* bytes, size_t count);

// The link's operations. `env` gives the port opener, the clock, the pauses and the waits.
UpdatePort update_port_open(const UpdateEnv& env, const std::string& port, uint32_t baud);
bool update_port_write(const UpdateEnv& env, platform::SerialPort& port, const uint8_t* bytes,
                       size_t count);
UpdateExchangeResult update_exchange(const UpdateEnv& env, platform::SerialPort& port,
                                     const uint8_t* frame, size_t len, uint32_t timeout_ms);
// Rate 0 and no port when the device answered at no rate. `port_out` must be empty on entry.
uint32_t update_probe_baud(const UpdateEnv& env, const std::string& port, uint32_t preferred,
                           UpdatePort* port_out);
// On return *handle is the port reopened at the target rate, or empty if that failed.
bool update_switch_baud(const UpdateEnv& env, UpdatePort* handle, const std::string& port,
                        uint32_t current, uint32_t target);

// The open update port as a transfer's link; close() closes the port.
class UpdatePortExchanger final : public BlockExchanger {
 public:
  UpdatePortExchanger(const UpdateEnv& env, UpdatePort& port) : env_(env), port_(port) {}
  BlockReply exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms) override {
    return update_exchange(env_, *port_, frame, len, timeout_ms);
  }
  void send(const uint8_t* frame, size_t len) override {
    update_port_write(env_, *port_, frame, len);
  }
  void close() override { port_.reset(); }

 private:
  const UpdateEnv& env_;
  UpdatePort& port_;
};

}  // namespace zarn
