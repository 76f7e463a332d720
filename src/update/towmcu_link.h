#pragma once
// The two-MCU update link: a port at 115200 baud drained by a reader thread into a receive
// buffer with counters; frames are cut out of that buffer; request/reply exchanges report
// receive statistics. Also the board-level operations: version query, enter-download, and
// the search for the port the board presents while it waits for firmware.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "update/update_env.h"
#include "update/update_link.h"

namespace zarn {

constexpr uint32_t kTowmcuBaud = 115200;
constexpr size_t kTowmcuReadChunk = 1024;
constexpr size_t kTowmcuBufferDropAt = 4096;  // more than this without "<END>" is dropped

// Reads return at once with what has arrived; writes give up after 2000 ms.
inline constexpr platform::SerialTimeouts kTowmcuLinkTimeouts{platform::kSerialNoWait, 0, 0, 0,
                                                              2000};

struct TowmcuExchangeResult {
  bool replied = false;
  uint8_t status = 0;
  int32_t attempts = 0;
  uint32_t last_ms = 0;
  uint32_t worst_ms = 0;
  std::vector<uint8_t> residual;
  uint32_t since_last_rx_ms = 0;
  uint64_t rx_total = 0;
};

// Cuts the first frame out of `buf` by the link's rule (pure; the link calls it under its
// lock). Found: true with the payload; `buf` loses what was consumed or dropped.
bool towmcu_extract_frame(std::vector<uint8_t>& buf, std::vector<uint8_t>* payload);

// One open port in use by a job. The caller owns the port and closes it after stop().
class TowmcuLink {
 public:
  TowmcuLink(const UpdateEnv& env, platform::SerialPort& port);
  ~TowmcuLink();  // stops the reader if still running
  TowmcuLink(const TowmcuLink&) = delete;
  TowmcuLink& operator=(const TowmcuLink&) = delete;

  // false when the reader thread cannot be started.
  bool start();
  // Not from the reader thread.
  void stop();

  bool take_frame(std::vector<uint8_t>* payload);
  // Empty when no frame came in time.
  std::vector<uint8_t> wait_frame(uint32_t timeout_ms);
  TowmcuExchangeResult exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms);

  uint64_t rx_total();
  platform::SerialPort& port() { return port_; }

 private:
  void reader_main();

  const UpdateEnv& env_;
  platform::SerialPort& port_;
  std::thread reader_;
  std::atomic<int32_t> running_{0};
  std::mutex mu_;  // guards rx_buffer_, last_rx_tick_, rx_total_, data_
  std::condition_variable data_cv_;
  bool data_ = false;  // the data event (manual reset)
  std::vector<uint8_t> rx_buffer_;
  uint32_t last_rx_tick_ = 0;
  uint64_t rx_total_ = 0;
};

// A started link and its port as a transfer's link; close() stops the link, then closes
// the port.
class TowmcuExchanger final : public BlockExchanger {
 public:
  TowmcuExchanger(TowmcuLink& link, UpdatePort& port) : link_(link), port_(port) {}
  BlockReply exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms) override;
  void send(const uint8_t* frame, size_t len) override { port_->write(frame, len); }
  std::optional<uint64_t> rx_total() override { return link_.rx_total(); }
  void close() override {
    link_.stop();
    port_.reset();
  }

 private:
  TowmcuLink& link_;
  UpdatePort& port_;
};

UpdatePort towmcu_port_open(const UpdateEnv& env, const std::string& port);
// Empty when the board did not answer.
std::string towmcu_read_version(const UpdateEnv& env, const std::string& port);
bool towmcu_send_enter_download(const UpdateEnv& env, const std::string& port);
// Empty when no port with side "IAP" was listed within the search time, or once `stop`
// (may be null) is set.
std::string towmcu_find_iap_port(const UpdateEnv& env, const platform::Event* stop = nullptr);

// `env` with the real machine's port opener, clock and board port list where empty (the
// driver's wiring; tests give their own).
UpdateEnv resolve_towmcu_env(UpdateEnv env);

// The value of "key" in a reply text: after "key":" or "key": " up to the next '"'. Empty
// when missing or unterminated.
std::string towmcu_reply_field(const std::string& text, const char* key);

}  // namespace zarn
