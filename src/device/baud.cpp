#include "device/baud.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "device/frame.h"

namespace zarn {

const uint8_t kRateProbeFrame[kRateProbeFrameSize] = {
    '<', 'S', 'T', 'A', 'R', 'T', '>', 0x00, 0x19, '{', '"', 'c', 'm', 'd', '"', ':',
    '1', '3', '2', '}', '<', 'E', 'N', 'D', '>'};

namespace {

// Through the queue while the writer runs. Without a writer (the threads are stopped after a
// switch whose answer did not come) nothing would ever send it, yet the device may have moved
// and must hear it: it goes straight to the port.
bool send_switch_command(SerialConnection& c, const char* json) {
  if (c.writer_running()) return serial_send_json(c, json);
  uint8_t frame[kFrameMax];
  const size_t n = encode_frame(json, std::strlen(json), frame, sizeof frame);
  platform::SerialPort* port = c.direct_port();
  if (n == 0 || port == nullptr) return false;
  std::lock_guard<std::mutex> g(c.direct_write_lock());
  return port->write(frame, n).ok;
}

bool stop_set(const SerialEnv& env) { return env.stop != nullptr && env.stop->is_set(); }

}  // namespace

bool baud_in_table(uint32_t rate) {
  for (uint32_t r : BAUD_TABLE) {
    if (r == rate) return true;
  }
  return false;
}

uint32_t detect_baud(const std::string& name) { return detect_baud(name, SerialEnv{}, BaudTiming{}); }

namespace {

// Opens `name` at `rate`, probes once and reads the reply for up to detect_reply_ms.
bool answers_at(const std::string& name, uint32_t rate, const SerialEnv& env, const BaudTiming& timing) {
  platform::SerialOpenError err;
  // A port that cannot be opened (held, missing) is a rate that did not answer.
  std::unique_ptr<platform::SerialPort> port = env.open_port(name, rate, platform::kDetectTimeouts, &err);
  if (!port) return false;
  port->purge();
  env.sleep(timing.detect_settle_ms);
  port->write(kRateProbeFrame, kRateProbeFrameSize);
  uint8_t reply[kProbeReplyMax];
  size_t got = 0;
  const uint32_t start = env.clock->tick32();
  while (env.clock->tick32() - start < timing.detect_reply_ms && got < sizeof reply) {
    const platform::SerialReadResult r =
        port->read(reply + got, sizeof reply - got, env.stop, platform::kWaitForever);
    if (r.status != platform::SerialReadStatus::kData) break;
    if (r.bytes == 0) continue;
    got += r.bytes;
    // Every scan covers all bytes so far, so a reply split across reads is found.
    if (scan_ok_reply(reply, got)) return true;
  }
  return false;
}

}  // namespace

uint32_t detect_baud(const std::string& name, const SerialEnv& env_in, const BaudTiming& timing) {
  return detect_baud_from(name, 0, env_in, timing);
}

uint32_t detect_baud_from(const std::string& name, uint32_t first, const SerialEnv& env_in,
                          const BaudTiming& timing) {
  const SerialEnv env = resolve_serial_env(env_in);
  if (baud_in_table(first)) {
    if (stop_set(env)) return 0;
    if (answers_at(name, first, env, timing)) return first;
  }
  for (int index : kBaudDetectOrder) {
    if (stop_set(env)) return 0;
    const uint32_t rate = BAUD_TABLE[index];
    if (rate == first) continue;
    if (answers_at(name, rate, env, timing)) return rate;
  }
  return 0;
}

bool switch_baud(SerialConnection& c, uint32_t rate) { return switch_baud(c, rate, BaudTiming{}); }

bool switch_baud(SerialConnection& c, uint32_t rate, const BaudTiming& timing) {
  if (!c.is_open() || !baud_in_table(rate)) return false;
  char command[48];
  std::snprintf(command, sizeof command, "{\"cmd\":133,\"baud\":%u}", rate);
  if (!send_switch_command(c, command)) return false;
  const SerialEnv& env = c.env();
  env.sleep(timing.switch_send_ms);  // the command leaves at the old rate before the reopen
  c.bump_generation();  // the reader about to end reports no loss
  const std::string name = c.port_name();
  serial_close(c);
  env.sleep(timing.switch_reopen_ms);
  if (stop_set(env) || !serial_open(c, name, rate)) return false;

  platform::SerialPort* port = c.direct_port();
  {
    std::lock_guard<std::mutex> g(c.direct_write_lock());
    port->write(kRateProbeFrame, kRateProbeFrameSize);
  }
  port->set_timeouts(platform::kSwitchProbeTimeouts);
  uint8_t reply[kProbeReplyMax];
  size_t got = 0;
  const uint32_t start = env.clock->tick32();
  while (env.clock->tick32() - start < timing.switch_reply_ms && got < sizeof reply) {
    const platform::SerialReadResult r =
        port->read(reply + got, sizeof reply - got, env.stop, timing.switch_read_wait_ms);
    if (r.status != platform::SerialReadStatus::kData) break;
    if (r.bytes == 0) continue;
    got += r.bytes;
    if (scan_ok_reply(reply, got)) {
      // Back to the connection's own time-outs, the 100 ms write bound included.
      port->set_timeouts(platform::kConnectionTimeouts);
      c.reset_decoder();
      return true;
    }
  }
  return false;
}

}  // namespace zarn
