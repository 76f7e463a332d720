/*
 * Runs the device update link over a platform SerialPort. Frames are built into caller buffers,
 * and replies are found by scanning the bytes collected so far for a complete "<START>"…"<END>"
 * envelope. update_exchange purges, writes, and then reads in slices of exchange_poll_ms until it
 * sees a reply, 256 bytes, its time-out or a port failure, making up to three attempts. The rate
 * probe opens the port at each candidate rate in turn and accepts an answer carrying code 200; the
 * rate switch sends a JSON frame at the old rate and then reopens and probes at the new one. Every
 * wait uses env's clock and sleep, and each read is given env.stop.
 */
#include "update/update_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/baud.h"

namespace zarn {
namespace {

constexpr uint8_t kStart[7] = {'<', 'S', 'T', 'A', 'R', 'T', '>'};
constexpr uint8_t kEnd[5] = {'<', 'E', 'N', 'D', '>'};
// Probe and switch answers are only looked at up to these sizes.
constexpr size_t kProbeAnswerMax = 128;
constexpr size_t kSwitchAnswerMax = 64;

using platform::SerialReadStatus;

platform::Clock& clock_of(const UpdateEnv& env) {
  return env.clock != nullptr ? *env.clock : platform::system_clock();
}

void pause(const UpdateEnv& env, uint32_t ms) {
  if (env.sleep) {
    env.sleep(ms);
  } else {
    platform::sleep_ms(ms);
  }
}

bool stop_set(const UpdateEnv& env) { return env.stop != nullptr && env.stop->is_set(); }

using DoneTest = bool (*)(const uint8_t* bytes, size_t count);

// Collects what the device sends for up to wait_ms, until cap bytes came or `done` holds.
// The port returns a read as soon as bytes are there, so an answer is gathered over reads.
// A read that ran out of wait stays pending and is resumed with the same size; one still
// pending at the end is retired by the next read or by closing the port.
size_t gather(const UpdateEnv& env, platform::SerialPort& port, uint8_t* buf, size_t cap,
              uint32_t wait_ms, DoneTest done) {
  platform::Clock& clock = clock_of(env);
  const uint32_t t0 = clock.tick32();
  size_t got = 0;
  size_t ask = cap;
  bool pending = false;
  while (got < cap) {
    // Unsigned 32-bit subtraction still gives the right elapsed time when tick32 wraps.
    const uint32_t elapsed = clock.tick32() - t0;
    if (elapsed >= wait_ms) break;
    // While a read is pending, `ask` stays unchanged, so the resumed read asks for the same size.
    if (!pending) ask = cap - got;
    const platform::SerialReadResult r = port.read(buf + got, ask, env.stop, wait_ms - elapsed);
    if (r.status == SerialReadStatus::kTimedOut) {
      pending = true;
      continue;
    }
    pending = false;
    // Any status other than data or time-out (port failed, stop set) ends the gathering with what
    // came so far.
    if (r.status != SerialReadStatus::kData) break;
    // Capping at `ask` keeps `got` within `cap` even if the port reports more.
    got += std::min(r.bytes, ask);
    if (done != nullptr && done(buf, got)) break;
  }
  return got;
}

// Only whether a complete reply frame is present matters; the status is discarded.
bool any_reply_frame(const uint8_t* bytes, size_t count) {
  uint8_t status = 0;
  return update_scan_reply(bytes, count, &status);
}

bool some_bytes(const uint8_t*, size_t count) { return count > 0; }

// Header length: the erase and verify frames carry four reserved bytes.
size_t header_length(uint8_t opcode) { return opcode == IAP_ERASE || opcode == IAP_VERIFY ? 6 : 2; }

}  // namespace

size_t update_frame_build(uint8_t opcode, const uint8_t* data, size_t n, uint8_t* out) {
  // Returns 0 for more than 60 data bytes, or for data missing when n > 0; otherwise `out` must
  // hold `total` bytes.
  if (n > kUpdateBlockSize || (n > 0 && data == nullptr)) return 0;
  const size_t h = header_length(opcode);
  // 16 = 7 for "<START>", 2 for the length, 2 for the sum and 5 for "<END>". For example, a full
  // program frame is 2+60+16 = 78 bytes and a full verify frame is 6+60+16 = 82, which is
  // kUpdateFrameMax.
  const size_t total = h + n + 16;
  std::memcpy(out, kStart, sizeof kStart);
  out[7] = static_cast<uint8_t>(total >> 8);
  out[8] = static_cast<uint8_t>(total & 0xFF);
  out[9] = opcode;
  out[10] = static_cast<uint8_t>(n);
  if (h == 6) std::memset(out + 11, 0, 4);
  if (n > 0) std::memcpy(out + 9 + h, data, n);
  uint32_t sum = 0;
  // The sum covers opcode, length byte, reserved word and data; an erase with no data sums to 0x81
  // and stores 0x81, 0x00.
  for (size_t i = 9; i < 9 + h + n; ++i) sum += out[i];
  out[9 + h + n] = static_cast<uint8_t>(sum & 0xFF);
  out[10 + h + n] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  std::memcpy(out + 11 + h + n, kEnd, sizeof kEnd);
  return total;
}

bool update_scan_reply(const uint8_t* bytes, size_t count, uint8_t* status) {
  // A window is only checked while 14 bytes (start marker, length, end marker) remain from
  // position i.
  for (size_t i = 0; i + 14 <= count; ++i) {
    if (std::memcmp(bytes + i, kStart, sizeof kStart) != 0) continue;
    const size_t total = static_cast<size_t>(bytes[i + 7]) << 8 | bytes[i + 8];
    // Later "<START>"s are not examined on this call; the caller scans again after more bytes
    // arrive.
    if (i + total > count) return false;  // the rest has not arrived yet
    // A candidate shorter than 16 bytes, or without "<END>" at its last five bytes, is skipped and
    // the search goes on.
    if (total >= 16 && std::memcmp(bytes + i + total - 5, kEnd, sizeof kEnd) == 0) {
      if (status != nullptr) *status = bytes[i + 10];
      return true;
    }
  }
  return false;
}

size_t update_probe_frame(uint8_t* out, size_t cap) {
  if (cap < kRateProbeFrameSize) return 0;
  std::memcpy(out, kRateProbeFrame, kRateProbeFrameSize);
  return kRateProbeFrameSize;
}

size_t update_switch_frame(uint32_t baud, uint8_t* out, size_t cap) {
  char text[48];
  const int len = std::snprintf(text, sizeof text, "{\"cmd\":133,\"baud\":%lu}",
                                static_cast<unsigned long>(baud));
  if (len <= 0) return 0;
  // 14 = 7+2+5: the switch frame carries only the JSON text, with no opcode or sum. For baud
  // 921600 the text is 25 bytes, so the frame is 39; the longest 32-bit rate gives 29+14 = 43,
  // within the 64-byte buffer at the call.
  const size_t total = static_cast<size_t>(len) + 14;
  if (cap < total) return 0;
  std::memcpy(out, kStart, sizeof kStart);
  out[7] = static_cast<uint8_t>(total >> 8);
  out[8] = static_cast<uint8_t>(total & 0xFF);
  std::memcpy(out + 9, text, static_cast<size_t>(len));
  std::memcpy(out + 9 + len, kEnd, sizeof kEnd);
  return total;
}

bool update_probe_accepted(const uint8_t* bytes, size_t count) {
  // Unlike update_scan_reply, the answer must begin with "<START>" at offset 0.
  if (count < 20 || std::memcmp(bytes, kStart, sizeof kStart) != 0) return false;
  static constexpr std::string_view kTight = "\"code\":200";
  static constexpr std::string_view kSpaced = "\"code\": 200";
  for (size_t off = 9; off + 11 <= count; ++off) {
    const char* at = reinterpret_cast<const char*>(bytes + off);
    if (std::memcmp(at, kTight.data(), kTight.size()) == 0) return true;
    if (off + kSpaced.size() <= count && std::memcmp(at, kSpaced.data(), kSpaced.size()) == 0) {
      return true;
    }
  }
  return false;
}

UpdatePort update_port_open(const UpdateEnv& env, const std::string& port, uint32_t baud) {
  platform::SerialTimeouts t = kUpdateLinkTimeouts;
  // The port's own write time-out keeps every write within the link's write wait.
  t.write_total_constant_ms = std::min(t.write_total_constant_ms, env.timing.write_wait_ms);
  UpdatePort p = env.open_port ? env.open_port(port, baud, t, nullptr)
                               : platform::open_serial_port(env.paths, port, baud, t, nullptr);
  // Drops anything the device sent before the open.
  if (p) p->purge();
  return p;
}

bool update_port_write(const UpdateEnv&, platform::SerialPort& port, const uint8_t* bytes,
                       size_t count) {
  const platform::SerialWriteResult r = port.write(bytes, count);
  // A short write counts as a failure.
  return r.ok && r.written == count;
}

UpdateExchangeResult update_exchange(const UpdateEnv& env, platform::SerialPort& port,
                                     const uint8_t* frame, size_t len, uint32_t timeout_ms) {
  platform::Clock& clock = clock_of(env);
  UpdateExchangeResult res;
  uint8_t buf[kUpdateCollectMax];
  for (int attempt = 1; attempt <= kUpdateAttempts; ++attempt) {
    // If stop is already set before the first attempt, the result has 0 attempts and no reply.
    if (stop_set(env)) break;  // shutdown: no further attempt
    res.attempts = attempt;
    // Each attempt starts with an empty receive side, so a late reply to an earlier attempt is not
    // taken for this one.
    port.purge_rx();
    const uint32_t t0 = clock.tick32();
    size_t got = 0;
    bool found = false;
    uint8_t status = 0;
    // When the write fails, no read is made, but the attempt and its duration still count.
    if (update_port_write(env, port, frame, len)) {
      size_t ask = 0;
      bool pending = false;
      for (;;) {
        const uint32_t elapsed = clock.tick32() - t0;
        if (elapsed >= timeout_ms) break;
        if (!pending) ask = kUpdateCollectMax - got;
        // Each read waits one poll slice at most, never past the attempt's time-out.
        const uint32_t wait = std::min(env.timing.exchange_poll_ms, timeout_ms - elapsed);
        const platform::SerialReadResult r = port.read(buf + got, ask, env.stop, wait);
        if (r.status == SerialReadStatus::kTimedOut) {
          pending = true;  // resumed by the next poll, so no byte is lost
          continue;
        }
        pending = false;
        if (r.status != SerialReadStatus::kData) break;  // the port failed: nothing more comes
        got += std::min(r.bytes, ask);
        if (update_scan_reply(buf, got, &status)) {
          found = true;
          break;
        }
        // 256 bytes without a complete reply end the attempt early.
        if (got >= kUpdateCollectMax) break;
      }
    }
    const uint32_t duration = clock.tick32() - t0;
    res.last_ms = duration;
    res.worst_ms = std::max(res.worst_ms, duration);
    if (found) {
      res.replied = true;
      res.status = status;
      return res;  // residual: still the bytes of the latest failed attempt
    }
    // Each failed attempt replaces the residual bytes of the one before.
    res.residual.assign(buf, buf + got);
    // Only the first failure is followed by a pause: attempt 1, retry_pause_ms, attempt 2, then
    // attempt 3 at once.
    if (attempt == 1) pause(env, env.timing.retry_pause_ms);
  }
  res.replied = false;
  res.status = 0;
  return res;
}

uint32_t update_probe_baud(const UpdateEnv& env, const std::string& port, uint32_t preferred,
                           UpdatePort* port_out) {
  port_out->reset();
  // The preferred rate comes first, followed by the table without it; when preferred is 0, only
  // the table is tried. With a table {A, B} and preferred B, the order is B, A.
  uint32_t candidates[1 + std::size(BAUD_TABLE)];
  size_t count = 0;
  if (preferred != 0) candidates[count++] = preferred;
  for (uint32_t rate : BAUD_TABLE) {
    if (rate != preferred) candidates[count++] = rate;
  }
  uint8_t probe[kRateProbeFrameSize];
  const size_t probe_len = update_probe_frame(probe, sizeof probe);
  // Three passes over all candidates, with a pause after the first and the second.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t c = 0; c < count; ++c) {
      if (stop_set(env)) return 0;
      const uint32_t rate = candidates[c];
      UpdatePort p = update_port_open(env, port, rate);
      if (!p) continue;
      p->purge();
      pause(env, env.timing.probe_settle_ms);
      update_port_write(env, *p, probe, probe_len);
      uint8_t answer[kProbeAnswerMax];
      const size_t n = gather(env, *p, answer, sizeof answer, env.timing.probe_read_ms,
                              update_probe_accepted);
      // Closing retires any read gather left pending, so an accepted rate is returned on a fresh
      // open.
      p.reset();
      if (!update_probe_accepted(answer, n)) continue;
      // If the reopen fails, the search goes on with the next candidate.
      UpdatePort again = update_port_open(env, port, rate);
      if (again) {
        *port_out = std::move(again);
        return rate;
      }
    }
    if (pass < 2) pause(env, env.timing.probe_pass_pause_ms);
  }
  return 0;
}

bool update_switch_baud(const UpdateEnv& env, UpdatePort* handle, const std::string& port,
                        uint32_t current, uint32_t target) {
  // Same rate: nothing is sent and *handle is untouched.
  if (target == current) return true;
  uint8_t answer[kSwitchAnswerMax];
  // With no open port, the switch frame is not sent, but the port is still reopened at the target
  // rate.
  if (*handle) {
    uint8_t frame[64];
    const size_t len = update_switch_frame(target, frame, sizeof frame);
    update_port_write(env, **handle, frame, len);
    // The answer comes at the old rate; it only has to be out of the way.
    gather(env, **handle, answer, sizeof answer, env.timing.switch_read_ms, any_reply_frame);
  }
  pause(env, env.timing.switch_pause_ms);
  // The old handle is closed before the same port name is opened at the new rate.
  handle->reset();
  // On stop, *handle is left empty.
  if (stop_set(env)) return false;
  *handle = update_port_open(env, port, target);
  if (!*handle) return false;
  uint8_t probe[kRateProbeFrameSize];
  update_port_write(env, **handle, probe, update_probe_frame(probe, sizeof probe));
  // Any byte within switch_probe_read_ms counts as success; its content is not checked.
  return gather(env, **handle, answer, sizeof answer, env.timing.switch_probe_read_ms,
                some_bytes) > 0;
}

}  // namespace zarn
