// The device update link: frames, reply scanning, exchanges with retries, the link's rate
// probe and rate switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/baud.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "update/update_link.h"
#include "test_util.h"

namespace zarn {
namespace {

using test::Bytes;
using test::bytes_of;
using test::cat;
using platform::SerialReadResult;
using platform::SerialReadStatus;

// A 16-byte reply: "<START>" 00 10 OPCODE STATUS "<END>".
Bytes reply(uint8_t status, uint8_t opcode = IAP_PROGRAM) {
  // The two bytes after the start marker are the total frame length, high byte first. Here 0x00
  // 0x10 is 16, which is 7 + 4 + 5 bytes. The scan cases change these two bytes to make a frame
  // too short or too long.
  return cat({bytes_of("<START>"), {0x00, 0x10, opcode, status}, bytes_of("<END>")});
}

// Copies out exactly the n bytes that update_frame_build reports writing. The stack buffer is
// kUpdateFrameMax plus 8 bytes, which covers the 82-byte verify frame built below.
Bytes build(uint8_t opcode, const Bytes& data) {
  uint8_t out[kUpdateFrameMax + 8];
  const size_t n = update_frame_build(opcode, data.data(), data.size(), out);
  return Bytes(out, out + n);
}

// The three short frames are compared byte for byte. The 60-byte block then checks sizes and
// offsets instead of whole frames.
TEST(UpdateFrame, WorkedExamplesAndSizes) {
  EXPECT_EQ(build(IAP_ERASE, {}),
            (Bytes{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x16, 0x81, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x81, 0x00, 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  EXPECT_EQ(build(IAP_END, {}), (Bytes{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x12, 0x83,
                                       0x00, 0x83, 0x00, 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  EXPECT_EQ(build(IAP_PROGRAM, {1, 2, 3}),
            (Bytes{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x15, 0x80, 0x03, 0x01, 0x02, 0x03,
                   0x89, 0x00, 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  // Sixty 0xFF bytes are chosen so that the 16-bit sum overflows the low byte. This makes the high
  // checksum byte nonzero.
  const Bytes block(60, 0xFF);
  // The program frame is 78 bytes: 60 payload bytes plus 18 of framing. Byte 8 repeats that total.
  // The block starts at 11, so it ends at 70 and the checksum follows at 71 and 72, low byte
  // first.
  const Bytes program = build(IAP_PROGRAM, block);
  ASSERT_EQ(program.size(), 78u);
  EXPECT_EQ(program[8], 78);
  // 0x80 + 60 + 60 * 0xFF = 0x3C80: the sum carries into the high byte.
  EXPECT_EQ(program[71], 0x80);
  EXPECT_EQ(program[72], 0x3C);
  // The same block as a verify frame is 4 bytes longer. Four zero bytes at 11 to 14 come before
  // the data, which moves to 15 to 74.
  const Bytes verify = build(IAP_VERIFY, block);
  ASSERT_EQ(verify.size(), 82u);
  EXPECT_EQ(Bytes(verify.begin() + 11, verify.begin() + 15), Bytes(4, 0));
  EXPECT_EQ(Bytes(verify.begin() + 15, verify.begin() + 75), block);
}

// The probe and switch frames are compared with the fake's own wire encoding of the JSON text. A
// buffer too small for the whole switch frame yields 0 rather than a partial length.
TEST(UpdateFrame, JsonFramesOfTheLink) {
  uint8_t out[64];
  ASSERT_EQ(update_probe_frame(out, sizeof out), 25u);
  EXPECT_EQ(Bytes(out, out + 25), fakes::wire_frame("{\"cmd\":132}"));
  const size_t n = update_switch_frame(921600, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), fakes::wire_frame("{\"cmd\":133,\"baud\":921600}"));
  EXPECT_EQ(update_switch_frame(921600, out, 20), 0u);  // does not fit
}

// Each case feeds one byte run to update_scan_reply. The status is checked only when a frame is
// found, because it is the byte right after the opcode.
TEST(UpdateScan, FindsTheFirstCompleteFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    uint8_t status;
  };
  const Bytes ok = reply(0);
  // The failing cases show what the scan demands: at least 14 bytes, a length of at least 16, and
  // every declared byte present. "<END>" must also sit exactly where the length says. A broken
  // start such as "<STA" is skipped, and the scan resyncs on the next full start.
  const Case cases[] = {
      {"reply", ok, true, 0},
      {"device error", reply(0x05), true, 0x05},
      {"noise first", cat({bytes_of("xx<STA<START"), reply(0x07)}), true, 0x07},
      {"cut short", Bytes(ok.begin(), ok.end() - 1), false, 0},
      {"fewer than 14 bytes", bytes_of("<START>"), false, 0},
      {"two frames: the first counts", cat({reply(0x11), reply(0x22)}), true, 0x11},
      {"JSON frame: its second text byte", fakes::wire_frame("{\"code\":200}"), true, 0x22},
      // Total 15 with "<END>" where it says: too short to be a reply, the next one counts.
      {"too short skipped",
       cat({bytes_of("<START>"), {0x00, 0x0F, 0x80, 0x09}, bytes_of("<END>"), reply(0x33)}), true, 0x33},
      // A start whose length runs past the bytes so far holds the scan until more arrive.
      {"long frame pending", cat({bytes_of("<START>"), {0x01, 0x00}, bytes_of("....."), reply(0)}),
       false, 0},
      {"wrong end marker", cat({Bytes(ok.begin(), ok.end() - 1), bytes_of("]")}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so a read past the end shows under the sanitizers.
    std::vector<uint8_t> exact(c.bytes);
    // 0xEE is a sentinel. If the scan reported a frame without writing the status, the check below
    // would fail.
    uint8_t status = 0xEE;
    EXPECT_EQ(update_scan_reply(exact.data(), exact.size(), &status), c.found);
    if (c.found) {
      EXPECT_EQ(status, c.status);
    }
  }
}

// The answer must start at byte 0, so one leading noise byte rejects it. It must be at least 20
// bytes, so 19 fail. A space after the colon is allowed. In the last two cases the text starts at
// 17: in 27 bytes it ends the run and is rejected, while in 28 bytes it starts 11 before the end
// and is accepted.
TEST(UpdateProbeAnswer, NeedsStartAndCode200) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"code 200", fakes::wire_frame("{\"code\":200}"), true},
      {"spaced code 200", fakes::wire_frame("{\"code\": 200}"), true},
      {"other code", fakes::wire_frame("{\"code\":404}"), false},
      {"noise first", cat({bytes_of("z"), fakes::wire_frame("{\"code\":200}")}), false},
      {"too short", Bytes(19, '<'), false},
      // The text may begin no later than 11 bytes before the end.
      {"text at the very end", cat({bytes_of("<START>"), {0, 0}, bytes_of("........"), bytes_of("\"code\":200")}),
       false},
      {"text 11 from the end", cat({bytes_of("<START>"), {0, 0}, bytes_of("........"), bytes_of("\"code\":200}")}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> exact(c.bytes);
    EXPECT_EQ(update_probe_accepted(exact.data(), exact.size()), c.accepted);
  }
}

// A port whose answers are scripted per write: each chunk becomes readable a number of
// milliseconds after that write. Reads return as soon as bytes are there, like the link's
// port time-outs, and a read whose wait runs out moves the clock by the wait.
class ScriptedPort final : public platform::SerialPort {
 public:
  // Fires after_ms after the write it answers. answers[i] holds the chunks for write i.
  struct Chunk {
    uint32_t after_ms;
    Bytes bytes;
  };
  // One logged read: the size asked for and how it ended.
  struct Read {
    size_t cap;
    SerialReadStatus status;
  };

  explicit ScriptedPort(fakes::FakeClock& clock) : clock_(clock) {}

  std::vector<std::vector<Chunk>> answers;  // answers[i]: what follows write i
  bool fail_writes = false;
  // Every write is recorded, including ones that fail.
  std::vector<Bytes> writes;
  // The tests check poll sizes and time-outs through this log.
  std::vector<Read> reads;
  // Counted apart from full purges, so a test can tell which kind of purge the exchange used.
  int rx_purges = 0;
  int full_purges = 0;

  bool set_timeouts(const platform::SerialTimeouts&) override { return true; }
  bool purge() override {
    ++full_purges;
    pending_.clear();
    return true;
  }
  bool purge_rx() override {
    ++rx_purges;
    pending_.clear();
    return true;
  }
  // The first pending chunk is only served if it becomes ready within wait_ms. Otherwise the clock
  // moves by the whole wait and the read times out. When it is served, the clock jumps to its
  // ready time. One read returns bytes from only one chunk, at most cap of them, and keeps the
  // rest for the next read.
  SerialReadResult read(uint8_t* buf, size_t cap, const platform::Event*, uint32_t wait_ms) override {
    const uint64_t now = clock_.tick64();
    if (!pending_.empty() && pending_.front().ready > now + wait_ms) {
      clock_.advance(wait_ms);
      reads.push_back({cap, SerialReadStatus::kTimedOut});
      return {SerialReadStatus::kTimedOut, 0, 0};
    }
    if (pending_.empty()) {
      clock_.advance(wait_ms);
      reads.push_back({cap, SerialReadStatus::kTimedOut});
      return {SerialReadStatus::kTimedOut, 0, 0};
    }
    Pending& p = pending_.front();
    if (p.ready > now) clock_.advance(p.ready - now);
    const size_t n = std::min(cap, p.bytes.size());
    std::memcpy(buf, p.bytes.data(), n);
    p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.bytes.empty()) pending_.erase(pending_.begin());
    reads.push_back({cap, SerialReadStatus::kData});
    return {SerialReadStatus::kData, n, 0};
  }
  // A failed write returns error 121 before touching pending_, and schedules no answers. A
  // successful write drops bytes still pending from the previous attempt. It then schedules
  // answers[i] relative to the clock at the time of the write.
  platform::SerialWriteResult write(const uint8_t* data, size_t len) override {
    writes.emplace_back(data, data + len);
    if (fail_writes) return {false, 0, 121};
    pending_.clear();
    const size_t i = writes.size() - 1;
    if (i < answers.size()) {
      for (const Chunk& c : answers[i]) pending_.push_back({clock_.tick64() + c.after_ms, c.bytes});
    }
    return {true, len, 0};
  }
  void cancel_io() override {}
  bool query_errors(platform::SerialErrorState*) override { return true; }

 private:
  // ready is an absolute tick of the fake clock, not a delay.
  struct Pending {
    uint64_t ready;
    Bytes bytes;
  };
  fakes::FakeClock& clock_;
  std::vector<Pending> pending_;
};

class UpdateExchangeTest : public ::testing::Test {
 protected:
  // The sleep hook records each pause and moves the fake clock by it. Retry pauses therefore show
  // up in sleeps and count toward measured times.
  UpdateExchangeTest() {
    env.clock = &clock;
    env.sleep = [this](uint32_t ms) {
      sleeps.push_back(ms);
      clock.advance(ms);
    };
  }
  // Every exchange sends the same 21-byte program frame. Only the timeout varies.
  UpdateExchangeResult exchange(uint32_t timeout_ms = 3000) {
    const Bytes frame = build(IAP_PROGRAM, {1, 2, 3});
    return update_exchange(env, port, frame.data(), frame.size(), timeout_ms);
  }

  fakes::FakeClock clock;
  UpdateEnv env;
  std::vector<uint32_t> sleeps;
  ScriptedPort port{clock};
};

// Noise and the first 9 reply bytes arrive at once, and the other 7 arrive 120 ms later. The scan
// must skip the noise and join the two reads. last_ms is the 120 ms from the write to the full
// reply.
TEST_F(UpdateExchangeTest, ReplySplitOverPollsAfterNoise) {
  const Bytes r = reply(0);
  port.answers = {{{0, cat({bytes_of("\x01\x02junk"), Bytes(r.begin(), r.begin() + 9)})},
                   {120, Bytes(r.begin() + 9, r.end())}}};
  const UpdateExchangeResult res = exchange();
  EXPECT_TRUE(res.replied);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.attempts, 1);
  EXPECT_EQ(res.last_ms, 120u);
  EXPECT_EQ(res.worst_ms, 120u);
  EXPECT_TRUE(res.residual.empty());
  EXPECT_EQ(port.rx_purges, 1);
  EXPECT_EQ(port.full_purges, 0);  // the receive side only: a write may still be leaving
  EXPECT_TRUE(sleeps.empty());
}

// Attempts 1 and 2 get bytes but no reply, so each waits its full 500 ms. That sets worst_ms to
// 500, though the answering attempt took 30 ms. residual keeps the last failed attempt's bytes,
// and there is one receive purge per attempt.
TEST_F(UpdateExchangeTest, AnswerOnTheThirdAttemptKeepsTheSecondAttemptsBytes) {
  port.answers = {{{5, bytes_of("first")}}, {{10, bytes_of("second")}}, {{30, reply(0)}}};
  const UpdateExchangeResult res = exchange(500);
  EXPECT_TRUE(res.replied);
  EXPECT_EQ(res.attempts, 3);
  EXPECT_EQ(res.last_ms, 30u);
  EXPECT_EQ(res.worst_ms, 500u);
  EXPECT_EQ(res.residual, bytes_of("second"));
  EXPECT_EQ(port.writes.size(), 3u);
  EXPECT_EQ(port.rx_purges, 3);
  EXPECT_EQ(sleeps, std::vector<uint32_t>{100});  // only after the first attempt
}

// With no reply at all, residual holds what the final attempt collected. Both durations equal the
// 200 ms timeout.
TEST_F(UpdateExchangeTest, NoReplyAfterThreeAttempts) {
  port.answers = {{}, {{1, bytes_of("ab")}}, {{2, bytes_of("xyz")}}};
  const UpdateExchangeResult res = exchange(200);
  EXPECT_FALSE(res.replied);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.attempts, 3);
  EXPECT_EQ(res.last_ms, 200u);
  EXPECT_EQ(res.worst_ms, 200u);
  EXPECT_EQ(res.residual, bytes_of("xyz"));
}

// Any complete reply ends the exchange, even one with a nonzero status.
TEST_F(UpdateExchangeTest, DeviceErrorIsNotRetried) {
  port.answers = {{{40, reply(0x05)}}};
  const UpdateExchangeResult res = exchange();
  EXPECT_TRUE(res.replied);
  EXPECT_EQ(res.status, 0x05);
  EXPECT_EQ(res.attempts, 1);
  EXPECT_EQ(port.writes.size(), 1u);
}

// 300 bytes arrive at 0 ms on each attempt. Every attempt stops once 256 are collected, with no
// fake time passing, so worst_ms stays 0 and residual is capped at 256.
TEST_F(UpdateExchangeTest, NoiseOf256BytesEndsEachAttemptAtOnce) {
  const Bytes noise(300, 0x55);
  port.answers = {{{0, noise}}, {{0, noise}}, {{0, noise}}};
  const UpdateExchangeResult res = exchange();
  EXPECT_FALSE(res.replied);
  EXPECT_EQ(res.attempts, 3);
  EXPECT_EQ(res.worst_ms, 0u);
  EXPECT_EQ(res.residual, Bytes(256, 0x55));
  // The first poll asks for all 256 bytes; no attempt reads past them.
  for (const ScriptedPort::Read& r : port.reads) EXPECT_LE(r.cap, 256u);
}

// A failed write never reaches a read, and it leaves no bytes behind for residual.
TEST_F(UpdateExchangeTest, FailedWritesAreFailedAttemptsWithoutResidual) {
  port.fail_writes = true;
  const UpdateExchangeResult res = exchange();
  EXPECT_FALSE(res.replied);
  EXPECT_EQ(res.attempts, 3);
  EXPECT_TRUE(res.residual.empty());
  EXPECT_TRUE(port.reads.empty());
}

// A read that ran out of its poll stays pending: it must be resumed with the same size, and
// a new read asks for what is left of the 256 bytes.
TEST_F(UpdateExchangeTest, PollSizesFollowTheBytesCollected) {
  // The first read takes the 10 bytes with cap 256. The reply comes 170 ms later, past a single
  // poll, so read 1 times out. Every read from then on, the timed-out one included, asks for 256 -
  // 10 = 246.
  port.answers = {{{0, bytes_of("0123456789")}, {170, reply(0)}}};
  ASSERT_TRUE(exchange().replied);
  ASSERT_GE(port.reads.size(), 3u);
  EXPECT_EQ(port.reads[0].cap, 256u);
  for (size_t i = 1; i < port.reads.size(); ++i) {
    EXPECT_EQ(port.reads[i].cap, 246u) << "read " << i;
  }
  EXPECT_EQ(port.reads[1].status, SerialReadStatus::kTimedOut);
}

// The clock starts 30 ticks below 2^32 - 1, so the reply at 100 ms arrives after the 32-bit tick
// count wraps. last_ms must still be 100.
TEST_F(UpdateExchangeTest, DurationsSurviveTheTickWrap) {
  clock.set_ticks(0xFFFFFFFFull - 30);
  port.answers = {{{100, reply(0)}}};
  const UpdateExchangeResult res = exchange();
  EXPECT_TRUE(res.replied);
  EXPECT_EQ(res.last_ms, 100u);
}

// The probe and the switch against devices on the fake bus.
class UpdateRateTest : public ::testing::Test {
 protected:
  // Each test gets its own bus of fake devices. The sleep hook records pauses and advances the
  // clock, as in the exchange fixture.
  UpdateRateTest() : bus(clock) {
    bus.set_idle_real_wait_ms(0);
    env.open_port = bus.opener();
    env.clock = &clock;
    env.sleep = [this](uint32_t ms) {
      sleeps.push_back(ms);
      clock.advance(ms);
    };
  }
  // The rate of every open attempt, in the order the bus saw them.
  std::vector<uint32_t> opened_rates() const {
    std::vector<uint32_t> out;
    for (const fakes::OpenAttempt& a : bus.opens()) out.push_back(a.baud);
    return out;
  }

  static constexpr const char* kPort = "COM9";
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  UpdateEnv env;
  std::vector<uint32_t> sleeps;
};

// Against a port that never answers, the probe runs three full passes and returns 0 with no port.
// The first candidate is the preferred rate, or 115200 when preferred is 0. 250000 is not a table
// rate, so it adds a tenth candidate to the table's nine. Exactly two 300 ms pauses are expected
// over the three passes.
TEST_F(UpdateRateTest, ProbeCandidatesPerPass) {
  struct Case {
    uint32_t preferred;
    size_t per_pass;
    uint32_t first;
  };
  const std::vector<uint32_t> table(std::begin(BAUD_TABLE), std::end(BAUD_TABLE));
  for (const Case& c : {Case{115200, 9, 115200}, Case{250000, 10, 250000}, Case{0, 9, 115200},
                        Case{921600, 9, 921600}}) {
    SCOPED_TRACE(c.preferred);
    // A separate bus per case keeps open counts from mixing between cases.
    fakes::FakeSerialBus silent(clock);
    silent.set_idle_real_wait_ms(0);
    silent.add_port(kPort, false);
    env.open_port = silent.opener();
    sleeps.clear();
    UpdatePort port;
    EXPECT_EQ(update_probe_baud(env, kPort, c.preferred, &port), 0u);
    EXPECT_EQ(port, nullptr);
    std::vector<uint32_t> rates;
    for (const fakes::OpenAttempt& a : silent.opens()) rates.push_back(a.baud);
    ASSERT_EQ(rates.size(), 3 * c.per_pass);
    EXPECT_EQ(rates[0], c.first);
    // Every pass tries the same list, with each table rate once.
    for (size_t pass = 1; pass < 3; ++pass) {
      EXPECT_TRUE(std::equal(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(c.per_pass),
                             rates.begin() + static_cast<std::ptrdiff_t>(pass * c.per_pass)));
    }
    for (uint32_t rate : table) {
      EXPECT_EQ(std::count(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(c.per_pass), rate), 1);
    }
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 300u), 2);
  }
}

// The device answers only at 1000000. The probe climbs from the preferred 115200 and opens the
// answering rate a second time for the caller. The checks that follow are the port time-outs in
// force on the handed-over port.
TEST_F(UpdateRateTest, ProbeFindsTheDeviceAndHandsOverAnOpenPort) {
  bus.add_port(kPort).rate = 1000000;
  UpdatePort port;
  EXPECT_EQ(update_probe_baud(env, kPort, 115200, &port), 1000000u);
  ASSERT_NE(port, nullptr);
  // 115200, 230400, 460800, 921600, then 1000000 answers and is opened again for the caller.
  EXPECT_EQ(opened_rates(), (std::vector<uint32_t>{115200, 230400, 460800, 921600, 1000000, 1000000}));
  EXPECT_EQ(bus.current_timeouts(kPort).read_interval_ms, 1u);
  EXPECT_EQ(bus.current_timeouts(kPort).read_total_multiplier_ms, 0u);
  EXPECT_EQ(bus.current_timeouts(kPort).read_total_constant_ms, 100u);
  EXPECT_EQ(bus.current_timeouts(kPort).write_total_constant_ms, 1000u);
}

// The answer comes 30 ms late and split after byte 12. The probe must gather both parts and accept
// the first candidate.
TEST_F(UpdateRateTest, ProbeAnswerSplitOverReadsStillCounts) {
  fakes::DeviceScript& dev = bus.add_port(kPort);
  dev.split_reply_at = 12;
  dev.reply_delay_ms = 30;
  UpdatePort port;
  EXPECT_EQ(update_probe_baud(env, kPort, 115200, &port), 115200u);
  EXPECT_NE(port, nullptr);
}

// When the current and target rates match, nothing is written and the port is not reopened.
TEST_F(UpdateRateTest, SwitchToTheRateInUseSendsNothing) {
  bus.add_port(kPort);
  UpdatePort port = update_port_open(env, kPort, 115200);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(update_switch_baud(env, &port, kPort, 115200, 115200));
  EXPECT_NE(port, nullptr);
  EXPECT_TRUE(bus.writes(kPort).empty());
  EXPECT_EQ(bus.opens().size(), 1u);
}

// The switch frame goes out at the old rate. After reopening once at the new rate, a probe frame
// confirms the device there.
TEST_F(UpdateRateTest, SwitchMovesTheDeviceAndReopens) {
  bus.add_port(kPort);
  UpdatePort port = update_port_open(env, kPort, 115200);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(update_switch_baud(env, &port, kPort, 115200, 2000000));
  EXPECT_NE(port, nullptr);
  EXPECT_EQ(bus.device_rate(kPort), 2000000u);
  EXPECT_EQ(bus.heard(kPort), (std::vector<fakes::HeardFrame>{{"{\"cmd\":133,\"baud\":2000000}", 115200},
                                                              {"{\"cmd\":132}", 2000000}}));
  EXPECT_EQ(opened_rates(), (std::vector<uint32_t>{115200, 2000000}));
}

TEST_F(UpdateRateTest, SwitchFailures) {
  {
    SCOPED_TRACE("no answer at the new rate: false, the port stays open");
    fakes::FakeSerialBus b(clock);
    b.set_idle_real_wait_ms(0);
    // This device does not follow the switch, so the probe at 921600 goes unanswered.
    b.add_port(kPort).follow_switch = false;
    env.open_port = b.opener();
    UpdatePort port = update_port_open(env, kPort, 115200);
    EXPECT_FALSE(update_switch_baud(env, &port, kPort, 115200, 921600));
    EXPECT_NE(port, nullptr);
  }
  {
    SCOPED_TRACE("the port cannot be reopened: false, no port");
    fakes::FakeSerialBus b(clock);
    b.set_idle_real_wait_ms(0);
    b.add_port(kPort);
    env.open_port = b.opener();
    UpdatePort port = update_port_open(env, kPort, 115200);
    // The reopen at 921600 fails, which leaves the caller with no port.
    b.fail_next_opens(kPort, 1);
    EXPECT_FALSE(update_switch_baud(env, &port, kPort, 115200, 921600));
    EXPECT_EQ(port, nullptr);
  }
}

// A device that never answers; shutdown arrives while the first attempt waits (after
// `stop_after` reads). The exchange and the rate probe must give up then, not wait out every
// attempt or candidate.
class SilentPort final : public platform::SerialPort {
 public:
  // stop_after counts down the reads until shutdown is set.
  SilentPort(fakes::FakeClock& clock, platform::Event& shutdown, int stop_after)
      : clock_(clock), shutdown_(shutdown), stop_after_(stop_after) {}
  int writes = 0;
  bool set_timeouts(const platform::SerialTimeouts&) override { return true; }
  bool purge() override { return true; }
  // A set stop event is checked before any time passes. The read after the one that sets shutdown
  // returns kStopped at once.
  SerialReadResult read(uint8_t*, size_t, const platform::Event* stop, uint32_t wait_ms) override {
    if (stop != nullptr && stop->is_set()) return {SerialReadStatus::kStopped, 0, 0};
    clock_.advance(wait_ms);
    if (--stop_after_ == 0) shutdown_.set();
    return {SerialReadStatus::kTimedOut, 0, 0};
  }
  platform::SerialWriteResult write(const uint8_t*, size_t len) override {
    ++writes;
    return {true, len, 0};
  }
  void cancel_io() override {}
  bool query_errors(platform::SerialErrorState*) override { return true; }

 private:
  fakes::FakeClock& clock_;
  platform::Event& shutdown_;
  int stop_after_;
};

TEST(UpdateLinkStop, ShutdownEndsTheExchangeAndTheProbe) {
  fakes::FakeClock clock;
  platform::Event shutdown;
  UpdateEnv env;
  env.clock = &clock;
  env.sleep = [&clock](uint32_t ms) { clock.advance(ms); };
  env.stop = &shutdown;
  // The third read sets shutdown, so the first attempt's next read is stopped.
  SilentPort port(clock, shutdown, 3);
  const Bytes frame = build(IAP_PROGRAM, {1, 2, 3});
  const UpdateExchangeResult r = update_exchange(env, port, frame.data(), frame.size(), 3000);
  EXPECT_FALSE(r.replied);
  EXPECT_EQ(port.writes, 1);       // no further attempt
  EXPECT_LT(clock.tick64(), 500u);  // three polls of 50 ms and the retry pause, not 9 s

  // shutdown is still set here. The probe must return 0 without opening a single candidate, and
  // this counter proves it.
  int opens = 0;
  env.open_port = [&](const std::string&, uint32_t, const platform::SerialTimeouts&,
                      platform::SerialOpenError*) -> std::unique_ptr<platform::SerialPort> {
    ++opens;
    return std::make_unique<SilentPort>(clock, shutdown, 1000);
  };
  UpdatePort handle;
  EXPECT_EQ(update_probe_baud(env, "COM9", 115200, &handle), 0u);
  EXPECT_FALSE(handle);
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace zarn
