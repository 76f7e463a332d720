#pragma once
// The firmware transfer both update jobs share: erase, program and verify block by block,
// end. The device update port and the two-MCU link each implement BlockExchanger; each job
// reports through a TransferReporter that holds its event names and the texts that differ.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/compiler.h"
#include "platform/clock.h"
#include "update/update_env.h"

namespace zarn {

// What a link's receiver counted, for links with a reader of their own (the two-MCU link).
struct RxFigures {
  uint64_t rx_total = 0;          // bytes received since the link started
  uint32_t since_last_rx_ms = 0;  // time since the last of them
};

// One request/reply exchange, its retries included.
struct BlockReply {
  bool replied = false;
  uint8_t status = 0;
  int32_t attempts = 0;
  uint32_t last_ms = 0;
  uint32_t worst_ms = 0;
  std::vector<uint8_t> residual;  // bytes of the most recent failed attempt
  std::optional<RxFigures> rx;    // set by links that count what they receive
};

// An open update link a transfer runs over.
class BlockExchanger {
 public:
  virtual ~BlockExchanger() = default;
  // Sends a frame and waits for its reply, retrying; each attempt waits up to timeout_ms.
  virtual BlockReply exchange(const uint8_t* frame, size_t len, uint32_t timeout_ms) = 0;
  // Sends a frame no reply follows.
  virtual void send(const uint8_t* frame, size_t len) = 0;
  // Bytes received so far; nullopt for links that do not count them.
  virtual std::optional<uint64_t> rx_total() { return std::nullopt; }
  // Ends the link and closes its port; called once, before the outcome is reported.
  virtual void close() = 0;
};

// The event names and the texts of one job where the two jobs differ.
struct TransferTexts {
  const char* log_event;       // "iap_log"
  const char* progress_event;  // "iap_progress"
  const char* done_event;      // "iap_done"
  const char* log_file_tag;    // log file lines start with it; null: lines go to no file
  const char* erase_start;
  const char* verify_start;
  const char* end_start;
  const char* finished;
};

extern const TransferTexts kDeviceTransferTexts;  // iap_*
extern const TransferTexts kBoardTransferTexts;   // iap2_*

// The log lines, progress and outcome of one job.
class TransferReporter {
 public:
  TransferReporter(const TransferTexts& texts, EventSink* events, DiagLog* log)
      : texts_(texts), events_(events), log_(log) {}

  const TransferTexts& texts() const { return texts_; }
  void log(const char* cls, const char* text) const;
  // The text is cut at a character boundary within 255 bytes.
  void logf(const char* cls, const char* fmt, ...) const ZARN_PRINTF(3, 4);
  void progress(uint32_t current, uint32_t total, const char* status) const;
  // "success", "error", and "code" only when `code` is not empty.
  void done(bool success, const char* error, const char* code) const;
  // The error line, then the outcome.
  void fail(const char* text, const char* code = nullptr) const;

 private:
  const TransferTexts& texts_;
  EventSink* events_;
  DiagLog* log_;
};

// printf into out[cap], cut at a character boundary so the text stays valid UTF-8.
void update_format_text(char* out, size_t cap, const char* fmt, ...) ZARN_PRINTF(3, 4);

struct TransferSteps {
  const UpdateTiming* timing = nullptr;
  platform::Clock* clock = nullptr;
  std::function<bool()> cancelled;         // checked before each block and after a silence
  std::function<void(uint32_t ms)> pause;  // the pause after each verified block
  uint32_t verify_block_pause_ms = 0;      // 0: none
};

// Erase, program, verify and end over `link`, reporting every step; the link is closed on
// every path before the outcome is reported. True when the image went over in full.
bool block_transfer(BlockExchanger& link, const std::vector<uint8_t>& image,
                    const TransferReporter& report, const TransferSteps& steps);

}  // namespace zarn
