// The shared erase / program / verify / end transfer over a scripted link: the order of the
// steps, the retry accounting in the summaries, the texts of links with and without receive
// counters, and that the link is closed before any outcome is reported.
#include "update/block_transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/event_sink.h"
#include "fakes/fake_clock.h"
#include "update/update_link.h"

namespace zarn {
namespace {

// Events and link calls in one list, in the order they happened.
struct Trace final : EventSink {
  // Each event is stored as its type, a space, then its body, in the same list the scripted link
  // writes to, so the expected traces check the order of events against link calls.
  void send_event(const char* type, const char* body) override {
    lines.push_back(std::string(type) + " " + body);
  }
  std::vector<std::string> lines;
};

// Every exchange takes 10 ms and is answered at once unless the script says otherwise.
class ScriptedLink final : public BlockExchanger {
 public:
  ScriptedLink(Trace& trace, fakes::FakeClock& clock, bool counts_rx)
      : trace_(trace), clock_(clock), counts_rx_(counts_rx) {}

  // Exchanges are counted from zero over the whole transfer, so with three blocks the erase is 0,
  // program blocks 1 to 3 are exchanges 1 to 3 and verify blocks 1 to 3 are exchanges 4 to 6;
  // verify block 2 is therefore exchange 5.
  std::map<int, BlockReply> script;  // by exchange number: 0 erase, then the blocks
  // Called with the exchange number before the clock moves or a reply is chosen, which lets a case
  // raise the cancel flag while that exchange is still in flight.
  std::function<void(int exchange)> on_exchange;

  // Every call costs 10 ms on the fake clock and 7 received bytes, and traces bytes 9 and 10 of
  // the frame, which the expected lines read as opcode and block length (129 0 for erase, 128 60
  // for a full program block). A scripted reply replaces the default one-attempt success as a
  // whole.
  BlockReply exchange(const uint8_t* frame, size_t /*len*/, uint32_t /*timeout_ms*/) override {
    const int n = exchanges_++;
    if (on_exchange) on_exchange(n);
    clock_.advance(10);
    // The running total is what the receive-counter texts show: after three exchanges it is 21,
    // after seven it is 49.
    rx_ += 7;
    trace_.lines.push_back("link exchange " + std::to_string(frame[9]) + " " +
                           std::to_string(frame[10]));
    auto it = script.find(n);
    BlockReply r;
    if (it != script.end()) {
      r = it->second;
    } else {
      r.replied = true;
      r.attempts = 1;
      r.last_ms = 10;
      r.worst_ms = 10;
    }
    // Only a counting link attaches figures, overriding any in the scripted reply; the second
    // figure is what the texts print as the time since the last receive.
    if (counts_rx_) r.rx = RxFigures{rx_, 42};
    return r;
  }
  // The end command is sent without waiting for a reply, so only its opcode, 131, is traced.
  void send(const uint8_t* frame, size_t /*len*/) override {
    trace_.lines.push_back("link send " + std::to_string(frame[9]));
  }
  // An empty result marks a link without receive counters.
  std::optional<uint64_t> rx_total() override {
    if (!counts_rx_) return std::nullopt;
    return rx_;
  }
  // Traced so each case can check that the close comes before the final log, progress and done
  // lines.
  void close() override { trace_.lines.push_back("link close"); }

 private:
  Trace& trace_;
  fakes::FakeClock& clock_;
  const bool counts_rx_;
  int exchanges_ = 0;
  uint64_t rx_ = 0;
};

// Builds a reply for an exchange that got no answer after the given attempts, each lasting 300 ms;
// the residual bytes appear in the time-out texts as hex, or as a count of 0 when empty.
BlockReply timed_out(int attempts, std::vector<uint8_t> residual) {
  BlockReply r;
  r.attempts = attempts;
  r.last_ms = 300;
  r.worst_ms = 300;
  r.residual = std::move(residual);
  return r;
}

// Builds an answered reply carrying a device status; the fixed residual 3C 00 is what the retry
// warning prints as the bytes left in the buffer.
BlockReply answered(uint8_t status, int attempts, uint32_t worst_ms) {
  BlockReply r;
  r.replied = true;
  r.status = status;
  r.attempts = attempts;
  r.last_ms = 10;
  r.worst_ms = worst_ms;
  r.residual = {0x3C, 0x00};
  return r;
}

class BlockTransferTest : public ::testing::Test {
 protected:
  // The timeouts show up in the texts: 3000 as the per-block limit in the program start line and
  // as the per-try limit in an erase time-out; 500 bounds verify exchanges.
  BlockTransferTest() {
    timing.erase_timeout_ms = 3000;
    timing.program_timeout_ms = 3000;
    timing.verify_timeout_ms = 500;
    steps.timing = &timing;
    steps.clock = &clock;
    // Reads the fixture flag on each poll, so a link hook that sets the flag is seen by the
    // transfer at its next check.
    steps.cancelled = [this] { return cancel; };
    // Pauses do no waiting here; they only leave a line in the trace.
    steps.pause = [this](uint32_t ms) { trace.lines.push_back("pause " + std::to_string(ms)); };
  }

  // A fresh reporter over the chosen texts sends its events to the trace; the return value is the
  // transfer's success.
  bool run(ScriptedLink& link, const TransferTexts& texts) {
    const TransferReporter report(texts, &trace, nullptr);
    return block_transfer(link, image, report, steps);
  }

  // The lines from the last one equal to `from` on.
  std::vector<std::string> tail_from(const std::string& from) const {
    // Searches from the end so a line that occurs more than once, such as "link exchange 128 60",
    // anchors at its last occurrence; an empty result makes any comparison against a non-empty
    // expected tail fail.
    for (size_t i = trace.lines.size(); i-- > 0;) {
      if (trace.lines[i] == from) {
        return std::vector<std::string>(trace.lines.begin() + static_cast<long>(i),
                                        trace.lines.end());
      }
    }
    return {};
  }

  // Three program exchanges at 10 ms each give the 0.03 s total, and 130 bytes over 0.03 s is
  // about 4333 bytes per second, printed as 4.2 KB/s.
  std::vector<uint8_t> image = std::vector<uint8_t>(130, 0x11);  // 3 blocks: 60, 60, 10
  UpdateTiming timing;
  TransferSteps steps;
  fakes::FakeClock clock;
  Trace trace;
  bool cancel = false;
};

// Opcodes and block sizes as the link saw them: 0x81 erase, 0x80 program, 0x82 verify,
// 0x83 end.
TEST_F(BlockTransferTest, DeviceTextsFromEraseToEnd) {
  // A link without receive counters, so the device texts carry no RX figures.
  ScriptedLink link(trace, clock, false);
  EXPECT_TRUE(run(link, kDeviceTransferTexts));
  const std::vector<std::string> want = {
      R"x(iap_log "message":"发送擦除命令...","cls":"")x",
      R"x(iap_progress "current":0,"total":3,"status":"擦除")x",
      "link exchange 129 0",
      R"x(iap_log "message":"擦除成功 (10ms, 尝试 1 次, 最坏单次 10ms)","cls":"")x",
      R"x(iap_log "message":"开始编程 (3 块, 单块 3000 ms 超时) ...","cls":"")x",
      "link exchange 128 60",
      R"x(iap_progress "current":1,"total":3,"status":"编程 1/3")x",
      "link exchange 128 60",
      "link exchange 128 10",
      R"x(iap_progress "current":3,"total":3,"status":"编程 3/3")x",
      R"x(iap_log "message":"编程完成: 总耗时 0.03s (4.2 KB/s), 单块最坏 10ms / 平均 10ms, 重试块 0/3, 重试次数 0 (最后: 块 -1 第 0 次 0ms)","cls":"")x",
      R"x(iap_log "message":"开始校验...","cls":"")x",
      R"x(iap_progress "current":0,"total":3,"status":"校验")x",
      "link exchange 130 60",
      R"x(iap_progress "current":1,"total":3,"status":"校验 1/3")x",
      "link exchange 130 60",
      "link exchange 130 10",
      R"x(iap_progress "current":3,"total":3,"status":"校验 3/3")x",
      R"x(iap_log "message":"校验通过: 总耗时 0.03s, 单块最坏 10ms / 平均 10ms, 重试块 0/3, 重试次数 0 (最后: 块 -1 第 0 次 0ms)","cls":"")x",
      R"x(iap_log "message":"发送结束命令...","cls":"")x",
      "link send 131",
      "link close",
      R"x(iap_progress "current":3,"total":3,"status":"完成")x",
      R"x(iap_log "message":"固件升级完成! 设备将重启进入 APP","cls":"")x",
      R"x(iap_done "success":true,"error":"")x",
  };
  // Progress is shown before the first block, after block 1 and after the last block only; block 2
  // has no progress line in either phase.
  EXPECT_EQ(trace.lines, want);
}

// The board's texts, its receive counters, and its pause after each verified block.
TEST_F(BlockTransferTest, BoardTextsCarryTheReceiveCounters) {
  // A 5 ms pause is requested after every verified block, the last one included, and never during
  // programming.
  steps.verify_block_pause_ms = 5;
  ScriptedLink link(trace, clock, true);
  // Exchange 2 is program block 2; two attempts make it count as one retried block with one extra
  // try, and its worst of 3000 ms is also what the summary lists for the last retry.
  link.script[2] = answered(0, 2, 3000);  // program block 2 needed a second attempt
  EXPECT_TRUE(run(link, kBoardTransferTexts));
  const std::vector<std::string> want = {
      R"x(iap2_log "message":"发送擦除命令 ...","cls":"")x",
      R"x(iap2_progress "current":0,"total":3,"status":"擦除")x",
      "link exchange 129 0",
      R"x(iap2_log "message":"擦除成功 (10ms, 尝试 1 次, 最坏单次 10ms, RX累计 7B)","cls":"")x",
      R"x(iap2_log "message":"开始编程 (3 块, 单块 3000 ms 超时) ...","cls":"")x",
      "link exchange 128 60",
      R"x(iap2_progress "current":1,"total":3,"status":"编程 1/3")x",
      "link exchange 128 60",
      R"x(iap2_log "message":"编程块 2/3 触发重试: 第 2/3 次成功, 最坏 3000ms, 块耗时 10ms","cls":"warn")x",
      R"x(iap2_log "message":"  ↳ 超时现场: RX累计 21B (本块 +B7), 距上次RX 42ms, buffer残留 2字节: 3C 00","cls":"warn")x",
      "link exchange 128 10",
      R"x(iap2_progress "current":3,"total":3,"status":"编程 3/3")x",
      R"x(iap2_log "message":"编程完成: 总耗时 0.03s (4.2 KB/s), 单块最坏 10ms / 平均 10ms, 重试块 1/3, 重试次数 1 (最后: 块 2 第 2 次 3000ms)","cls":"")x",
      R"x(iap2_log "message":"开始校验 ...","cls":"")x",
      R"x(iap2_progress "current":0,"total":3,"status":"校验")x",
      "link exchange 130 60",
      R"x(iap2_progress "current":1,"total":3,"status":"校验 1/3")x",
      "pause 5",
      "link exchange 130 60",
      "pause 5",
      "link exchange 130 10",
      R"x(iap2_progress "current":3,"total":3,"status":"校验 3/3")x",
      "pause 5",
      R"x(iap2_log "message":"校验通过: 总耗时 0.03s, 单块最坏 10ms / 平均 10ms, 重试块 0/3, 重试次数 0 (最后: 块 -1 第 0 次 0ms)","cls":"")x",
      R"x(iap2_log "message":"发送结束命令 ...","cls":"")x",
      "link send 131",
      "link close",
      R"x(iap2_progress "current":3,"total":3,"status":"完成")x",
      R"x(iap2_log "message":"固件升级完成! 设备将跳转到 APP ...","cls":"")x",
      R"x(iap2_done "success":true,"error":"")x",
  };
  EXPECT_EQ(trace.lines, want);
}

// Every way a transfer ends early: the link is closed first, then the error line and the
// outcome, and nothing follows.
TEST_F(BlockTransferTest, FailuresCloseTheLinkThenReportOnce) {
  // Each case scripts at most one exchange and may raise a cancel, then checks the trace from the
  // last link exchange to its end.
  struct Case {
    const char* name;
    bool counts_rx;
    int exchange;        // the scripted exchange, or -1
    BlockReply reply;
    int cancel_at;       // exchange number at which a cancel arrives, or -1
    std::vector<std::string> tail;  // from the last link exchange on
  };
  const Case cases[] = {
      {"erase silent, device", false, 0, timed_out(3, {0x01, 0xAB}), -1,
       {"link exchange 129 0",
        R"x(iap_log "message":"擦除超时: 尝试 3/3 次 (单次上限 3000ms, 最坏 300ms), 残留 2 字节: 01 AB","cls":"err")x",
        "link close",
        R"x(iap_log "message":"擦除: 响应超时","cls":"err")x",
        R"x(iap_done "success":false,"error":"擦除: 响应超时")x"}},
      {"erase silent, counting link", true, 0, timed_out(3, {}), -1,
       {"link exchange 129 0",
        R"x(iap_log "message":"擦除超时: 尝试 3/3 次 (单次上限 3000ms, 最坏 300ms), RX 累计 7B, 距上次RX 42ms, buffer 残留 0 字节:","cls":"err")x",
        "link close",
        R"x(iap_log "message":"擦除: 响应超时","cls":"err")x",
        R"x(iap_done "success":false,"error":"擦除: 响应超时")x"}},
      {"erase refused", false, 0, answered(0x05, 1, 10), -1,
       {"link exchange 129 0", "link close",
        R"x(iap_log "message":"擦除失败 (错误码: 0x05)","cls":"err")x",
        R"x(iap_done "success":false,"error":"擦除失败 (错误码: 0x05)")x"}},
      {"program block silent, device", false, 2, timed_out(3, {0xFF}), -1,
       {"link exchange 128 60", "link close",
        R"x(iap_log "message":"编程块 2/3 全部超时: 3 次尝试, 最坏 300ms, 残留 1 字节: FF","cls":"err")x",
        R"x(iap_done "success":false,"error":"编程块 2/3 全部超时: 3 次尝试, 最坏 300ms, 残留 1 字节: FF")x"}},
      {"verify block silent, counting link", true, 6, timed_out(3, {}), -1,
       {"link exchange 130 10", "link close",
        R"x(iap_log "message":"校验块 3/3 全部超时: 3 次尝试, 最坏 300ms, RX累计 49B, 距上次RX 42ms, buffer残留 0字节:","cls":"err")x",
        R"x(iap_done "success":false,"error":"校验块 3/3 全部超时: 3 次尝试, 最坏 300ms, RX累计 49B, 距上次RX 42ms, buffer残留 0字节:")x"}},
      {"program block refused", false, 3, answered(0x07, 1, 10), -1,
       {"link exchange 128 10", "link close",
        R"x(iap_log "message":"编程块 3/3 失败 (0x07)","cls":"err")x",
        R"x(iap_done "success":false,"error":"编程块 3/3 失败 (0x07)")x"}},
      {"verify mismatch", false, 5, answered(0x01, 1, 10), -1,
       {"link exchange 130 60", "link close",
        R"x(iap_log "message":"校验块 2/3 失败 — 固件不匹配","cls":"err")x",
        R"x(iap_done "success":false,"error":"校验块 2/3 失败 — 固件不匹配","code":"FIRMWARE_MISMATCH")x"}},
      // A cancel during block 1 is seen before block 2 is sent.
      {"cancel between blocks", false, -1, {}, 1,
       {"link exchange 128 60", R"x(iap_progress "current":1,"total":3,"status":"编程 1/3")x",
        "link close", R"x(iap_log "message":"用户取消","cls":"err")x",
        R"x(iap_done "success":false,"error":"用户取消")x"}},
      // A wait cut short by shutdown is a cancel, not a time-out.
      {"cancel cuts the erase wait", false, 0, timed_out(1, {}), 0,
       {"link exchange 129 0", "link close", R"x(iap_log "message":"用户取消","cls":"err")x",
        R"x(iap_done "success":false,"error":"用户取消")x"}},
  };
  // Every case starts with an empty trace, a cleared cancel flag and a fresh link whose exchange
  // count restarts at zero; the fake clock keeps running across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.lines.clear();
    cancel = false;
    ScriptedLink link(trace, clock, c.counts_rx);
    if (c.exchange >= 0) link.script[c.exchange] = c.reply;
    // The hook fires at the start of the chosen exchange, so when the erase exchange both times
    // out and carries the cancel, the outcome is reported as a cancel.
    link.on_exchange = [&](int n) {
      if (n == c.cancel_at) cancel = true;
    };
    EXPECT_FALSE(run(link, kDeviceTransferTexts));
    // Because the tail runs to the very last line, any line after the expected done line fails the
    // case.
    EXPECT_EQ(tail_from(c.tail.front()), c.tail);
  }
}

}  // namespace
}  // namespace zarn
