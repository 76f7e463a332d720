#pragma once
// The device's rates: detection on a port that is not yet open, and switching an open
// connection to another rate. Both probe with {"cmd":132} and expect "code":200.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/serial_connection.h"

namespace zarn {

inline constexpr uint32_t BAUD_TABLE[9] = {115200,  230400,  460800,  921600, 1000000,
                                           1500000, 2000000, 3000000, 4000000};
// Alternately the highest and the lowest rate not yet tried.
inline constexpr int kBaudDetectOrder[9] = {8, 0, 7, 1, 6, 2, 5, 3, 4};

// The rate probe frame: "<START>", 00 19, {"cmd":132}, "<END>".
inline constexpr size_t kRateProbeFrameSize = 25;
extern const uint8_t kRateProbeFrame[kRateProbeFrameSize];

// Replies to a probe are gathered up to this many bytes.
constexpr size_t kProbeReplyMax = 256;

bool baud_in_table(uint32_t rate);

// Waits of detection and switching, as named constants; tests shorten them.
struct BaudTiming {
  uint32_t detect_settle_ms = 10;     // after the purge, before the probe
  uint32_t detect_reply_ms = 200;     // how long one rate may take to answer
  uint32_t switch_send_ms = 200;      // lets the writer send the switch at the old rate
  uint32_t switch_reopen_ms = 100;    // between closing and reopening the port
  uint32_t switch_read_wait_ms = 300; // longest wait for one probe read
  uint32_t switch_reply_ms = 500;     // how long the new rate may take to answer
};

// The rate at which the device on port `name` answers, or 0. The port must not be open
// elsewhere in the process. Blocks for up to about nine times 210 ms; writes no log line.
uint32_t detect_baud(const std::string& name);
uint32_t detect_baud(const std::string& name, const SerialEnv& env, const BaudTiming& timing);

// As detect_baud, trying `first` before the others (a device that comes back is most likely
// at the rate it was left at).
uint32_t detect_baud_from(const std::string& name, uint32_t first, const SerialEnv& env,
                          const BaudTiming& timing);

// Tells the device to move to `rate`, reopens the port there and checks that it answers.
// Returns with the connection's threads stopped (the caller restarts them). true: open at
// the new rate and answering. false: nothing sent (closed port, rate not in the table), or
// the port closed (reopen failed), or open at the new rate without an answer.
bool switch_baud(SerialConnection& c, uint32_t rate);
bool switch_baud(SerialConnection& c, uint32_t rate, const BaudTiming& timing);

}  // namespace zarn
