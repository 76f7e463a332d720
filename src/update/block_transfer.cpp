/*
 * Runs a firmware image over a BlockExchanger in a fixed order: one erase exchange, every block
 * with the program opcode, every block again with the verify opcode, then an end frame sent
 * without waiting for a reply. A Transfer lives only for one block_transfer call and holds
 * references to the link, image, reporter and steps, so all of them must outlive it. Every outcome
 * goes through TransferReporter, which turns texts into JSON events named by the job's
 * TransferTexts and, when a file tag is set, into log file lines. Any failure closes the link
 * before the done event is sent.
 */
#include "update/block_transfer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/event_sink.h"
#include "common/hex_dump.h"
#include "common/json.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "update/update_link.h"

namespace zarn {

const TransferTexts kDeviceTransferTexts = {
    "iap_log",         "iap_progress", "iap_done",         "IAP",
    "发送擦除命令...", "开始校验...",  "发送结束命令...", "固件升级完成! 设备将重启进入 APP",
};

// The board texts have no file tag, so the board job's lines go out only as events.
const TransferTexts kBoardTransferTexts = {
    "iap2_log",         "iap2_progress", "iap2_done",         nullptr,
    "发送擦除命令 ...", "开始校验 ...",  "发送结束命令 ...", "固件升级完成! 设备将跳转到 APP ...",
};

namespace {

constexpr size_t kLogText = 256;   // an ordinary log text, NUL included
// Texts that end in a residual dump get a larger buffer so the hex has room after the header line.
constexpr size_t kDumpText = 768;  // a log text that ends in a residual dump
constexpr size_t kLogBody = 1024;
constexpr size_t kDoneBody = 384;
constexpr size_t kProgressBody = 256;
constexpr size_t kStatusText = 64;

void vformat_text(char* out, size_t cap, const char* fmt, va_list ap) ZARN_PRINTF(3, 0);
// Formats into a 2048-byte scratch buffer first, then keeps at most cap - 1 bytes cut at a UTF-8
// character boundary, so out ends in a NUL and never in half a character; cap must be at least 1.
// A formatting error leaves an empty text.
void vformat_text(char* out, size_t cap, const char* fmt, va_list ap) {
  char whole[2048];
  const int n = std::vsnprintf(whole, sizeof whole, fmt, ap);
  if (n < 0) whole[0] = '\0';
  const std::string_view cut = utf8_cut_bytes(whole, cap - 1);
  std::memcpy(out, cut.data(), cut.size());
  out[cut.size()] = '\0';
}

// Appends the dump of `bytes` to the text in out[cap].
void append_dump(char* out, size_t cap, const std::vector<uint8_t>& bytes) {
  const size_t used = std::strlen(out);
  // No room left beside the terminating NUL: the text stays as it is.
  if (used + 1 >= cap) return;
  hex_dump_append(out + used, cap - used, bytes.data(), bytes.size());
}

// Narrows values for the %lu conversions in the log formats.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Timing of one phase: programming or verifying.
struct PhaseStats {
  uint32_t worst_ms = 0;
  uint64_t sum_ms = 0;
  // Counts only blocks that got a reply after more than one attempt; a block that never replies
  // ends the phase instead.
  int retried_blocks = 0;
  int total_retries = 0;
  // Stays -1 until a block is retried, so the summary shows block -1 when none was.
  int last_retried_block = -1;
  int last_retried_attempts = 0;
  uint32_t last_retried_worst_ms = 0;
};

struct Phase {
  uint8_t opcode;
  uint32_t timeout_ms;
  const char* name;  // "编程" or "校验"
};

// One transfer: the link, the image and the report, with the steps in order.
class Transfer {
 public:
  Transfer(BlockExchanger& link, const std::vector<uint8_t>& image, const TransferReporter& report,
           const TransferSteps& steps)
      : link_(link),
        image_(image),
        report_(report),
        steps_(steps),
        timing_(*steps.timing),
        clock_(steps.clock != nullptr ? *steps.clock : platform::system_clock()),
        blocks_(update_block_count(image.size())) {}

  // Each step returns false after it has already reported its failure, so run only adds the
  // success lines. The same stats object goes to both phases; run_phase overwrites it only when
  // the phase completes, so the verify summary holds no programming figures.
  bool run() {
    if (!erase()) return false;
    report_.logf("", "开始编程 (%d 块, 单块 %d ms 超时) ...", static_cast<int>(blocks_),
                 static_cast<int>(timing_.program_timeout_ms));
    PhaseStats stats;
    uint32_t start = clock_.tick32();
    if (!run_phase({IAP_PROGRAM, timing_.program_timeout_ms, "编程"}, &stats)) return false;
    {
      // tick32 is 32-bit; subtracting and casting back to uint32_t keeps the elapsed time right
      // across a wrap, e.g. start 0xFFFFFF00 and end 0x00000100 give 512 ms.
      const double seconds = static_cast<uint32_t>(clock_.tick32() - start) / 1000.0;
      report_.logf("",
                   "编程完成: 总耗时 %.2fs (%.1f KB/s), 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, "
                   "重试次数 %d (最后: 块 %d 第 %d 次 %lums)",
                   seconds, static_cast<double>(image_.size()) / 1024.0 / seconds,
                   ul(stats.worst_ms), average(stats), stats.retried_blocks,
                   static_cast<int>(blocks_), stats.total_retries, stats.last_retried_block,
                   stats.last_retried_attempts, ul(stats.last_retried_worst_ms));
    }

    report_.log("", report_.texts().verify_start);
    report_.progress(0, blocks_, "校验");
    start = clock_.tick32();
    if (!run_phase({IAP_VERIFY, timing_.verify_timeout_ms, "校验"}, &stats)) return false;
    {
      const double seconds = static_cast<uint32_t>(clock_.tick32() - start) / 1000.0;
      report_.logf("",
                   "校验通过: 总耗时 %.2fs, 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, 重试次数 %d "
                   "(最后: 块 %d 第 %d 次 %lums)",
                   seconds, ul(stats.worst_ms), average(stats), stats.retried_blocks,
                   static_cast<int>(blocks_), stats.total_retries, stats.last_retried_block,
                   stats.last_retried_attempts, ul(stats.last_retried_worst_ms));
    }

    report_.log("", report_.texts().end_start);
    const size_t len = update_frame_build(IAP_END, nullptr, 0, frame_);
    link_.send(frame_, len);  // no reply comes: the device restarts
    // Closed before the final progress and done event, the same order fail() keeps.
    link_.close();
    report_.progress(blocks_, blocks_, "完成");
    report_.log("", report_.texts().finished);
    report_.done(true, "", nullptr);
    return true;
  }

 private:
  // Closes the link first so the port is already free when listeners see the done event; returns
  // false so callers can end with return fail(...).
  bool fail(const char* text, const char* code = nullptr) {
    link_.close();
    report_.fail(text, code);
    return false;
  }

  // An unset cancelled callback means the transfer is never treated as cancelled.
  bool cancelled() const { return steps_.cancelled && steps_.cancelled(); }

  bool erase() {
    report_.log("", report_.texts().erase_start);
    report_.progress(0, blocks_, "擦除");
    const size_t len = update_frame_build(IAP_ERASE, nullptr, 0, frame_);
    const uint32_t t0 = clock_.tick32();
    const BlockReply r = link_.exchange(frame_, len, timing_.erase_timeout_ms);
    // Measured around the whole exchange, retries included, while r.worst_ms is per attempt.
    const uint32_t took = clock_.tick32() - t0;
    if (!r.replied && cancelled()) return fail("用户取消");  // shutdown cut the wait short
    if (!r.replied) {
      char text[kDumpText];
      // Links that count received bytes add their total and the time since the last byte to the
      // timeout text.
      if (r.rx) {
        update_format_text(text, sizeof text,
                           "擦除超时: 尝试 %d/%d 次 (单次上限 %dms, 最坏 %lums), RX 累计 %zuB, "
                           "距上次RX %lums, buffer 残留 %d 字节:",
                           r.attempts, kUpdateAttempts, static_cast<int>(timing_.erase_timeout_ms),
                           ul(r.worst_ms), static_cast<size_t>(r.rx->rx_total),
                           ul(r.rx->since_last_rx_ms), static_cast<int>(r.residual.size()));
      } else {
        update_format_text(text, sizeof text,
                           "擦除超时: 尝试 %d/%d 次 (单次上限 %dms, 最坏 %lums), 残留 %d 字节:",
                           r.attempts, kUpdateAttempts, static_cast<int>(timing_.erase_timeout_ms),
                           ul(r.worst_ms), static_cast<int>(r.residual.size()));
      }
      // The residual bytes of the last failed attempt follow the header, so the log shows what, if
      // anything, came back.
      append_dump(text, sizeof text, r.residual);
      report_.log("err", text);
      return fail("擦除: 响应超时");
    }
    // A reply with a nonzero status is the device refusing the erase; its code goes into the
    // failure text in hex.
    if (r.status != 0) {
      char text[kLogText];
      update_format_text(text, sizeof text, "擦除失败 (错误码: 0x%02X)", r.status);
      return fail(text);
    }
    if (const std::optional<uint64_t> rx = link_.rx_total()) {
      report_.logf("", "擦除成功 (%lums, 尝试 %d 次, 最坏单次 %lums, RX累计 %zuB)", ul(took),
                   r.attempts, ul(r.worst_ms), static_cast<size_t>(*rx));
    } else {
      report_.logf("", "擦除成功 (%lums, 尝试 %d 次, 最坏单次 %lums)", ul(took), r.attempts,
                   ul(r.worst_ms));
    }
    return true;
  }

  // Every block through one phase. False when the transfer has ended.
  bool run_phase(const Phase& ph, PhaseStats* out) {
    PhaseStats st;
    const int ni = static_cast<int>(blocks_);
    // The link's receive count before the current block, so a retry line can show how many bytes
    // that block's exchange brought in; stays 0 on links that do not count.
    uint64_t baseline = link_.rx_total().value_or(0);
    for (uint32_t k = 1; k <= blocks_; ++k) {
      if (cancelled()) return fail("用户取消");
      // Block k is 1-based and starts k - 1 block sizes in; the last one carries only what
      // remains, e.g. with 60-byte blocks a 130-byte image gives blocks of 60, 60 and 10.
      const size_t from = static_cast<size_t>(k - 1) * kUpdateBlockSize;
      const size_t n = std::min(kUpdateBlockSize, image_.size() - from);
      const size_t len = update_frame_build(ph.opcode, image_.data() + from, n, frame_);
      const uint32_t t0 = clock_.tick32();
      const BlockReply r = link_.exchange(frame_, len, ph.timeout_ms);
      const uint32_t took = clock_.tick32() - t0;
      const int ki = static_cast<int>(k);
      // Logged before the status checks, so a block that needed retries is recorded even when its
      // reply then reports a failure.
      if (r.replied && r.attempts > 1) {
        ++st.retried_blocks;
        st.total_retries += r.attempts - 1;
        st.last_retried_block = ki;
        st.last_retried_attempts = r.attempts;
        st.last_retried_worst_ms = r.worst_ms;
        report_.logf("warn", "%s块 %d/%d 触发重试: 第 %d/%d 次成功, 最坏 %lums, 块耗时 %lums",
                     ph.name, ki, ni, r.attempts, kUpdateAttempts, ul(r.worst_ms), ul(took));
        char text[kDumpText];
        if (r.rx) {
          update_format_text(text, sizeof text,
                             "  ↳ 超时现场: RX累计 %zuB (本块 +B%zu), 距上次RX %lums, "
                             "buffer残留 %d字节:",
                             static_cast<size_t>(r.rx->rx_total),
                             static_cast<size_t>(r.rx->rx_total - baseline),
                             ul(r.rx->since_last_rx_ms), static_cast<int>(r.residual.size()));
        } else {
          update_format_text(text, sizeof text, "  ↳ 残留 %d 字节:",
                             static_cast<int>(r.residual.size()));
        }
        append_dump(text, sizeof text, r.residual);
        report_.log("warn", text);
      }
      if (!r.replied && cancelled()) return fail("用户取消");  // shutdown cut the wait short
      if (!r.replied) {
        char text[kDumpText];
        if (r.rx) {
          update_format_text(text, sizeof text,
                             "%s块 %d/%d 全部超时: %d 次尝试, 最坏 %lums, RX累计 %zuB, 距上次RX "
                             "%lums, buffer残留 %d字节:",
                             ph.name, ki, ni, r.attempts, ul(r.worst_ms),
                             static_cast<size_t>(r.rx->rx_total), ul(r.rx->since_last_rx_ms),
                             static_cast<int>(r.residual.size()));
        } else {
          update_format_text(text, sizeof text,
                             "%s块 %d/%d 全部超时: %d 次尝试, 最坏 %lums, 残留 %d 字节:", ph.name,
                             ki, ni, r.attempts, ul(r.worst_ms),
                             static_cast<int>(r.residual.size()));
        }
        append_dump(text, sizeof text, r.residual);
        return fail(text);
      }
      // A verify block with nonzero status means the device's flash differs from the image; only
      // this failure carries a code in the done event.
      if (r.status != 0) {
        char text[kLogText];
        if (ph.opcode == IAP_VERIFY) {
          update_format_text(text, sizeof text, "校验块 %d/%d 失败 — 固件不匹配", ki, ni);
          return fail(text, "FIRMWARE_MISMATCH");
        }
        update_format_text(text, sizeof text, "编程块 %d/%d 失败 (0x%02X)", ki, ni, r.status);
        return fail(text);
      }
      // Moved forward after each good block so the next retry line's +B counts only that block's
      // bytes.
      baseline = link_.rx_total().value_or(0);
      // Averages and worst cases use the last attempt's time, the one that got the reply.
      st.sum_ms += r.last_ms;
      st.worst_ms = std::max(st.worst_ms, r.last_ms);
      // Progress goes out at blocks 1, 11, 21, ... and at the last one, e.g. 25 blocks give
      // updates at 1, 11, 21 and 25.
      if ((k - 1) % 10 == 0 || k == blocks_) {
        char status[kStatusText];
        update_format_text(status, sizeof status, "%s %d/%d", ph.name, ki, ni);
        report_.progress(k, blocks_, status);
      }
      // Runs only in the verify phase, and only when both a positive length and a pause callback
      // are given.
      if (ph.opcode == IAP_VERIFY && steps_.verify_block_pause_ms > 0 && steps_.pause) {
        steps_.pause(steps_.verify_block_pause_ms);
      }
    }
    *out = st;
    return true;
  }

  unsigned long average(const PhaseStats& st) const {
    // Divides by the block count, at least 1, so an empty image gives 0 instead of dividing by
    // zero; e.g. 120 ms summed over 40 blocks gives 3.
    return ul(st.sum_ms / std::max<uint32_t>(blocks_, 1));
  }

  BlockExchanger& link_;
  const std::vector<uint8_t>& image_;
  const TransferReporter& report_;
  const TransferSteps& steps_;
  const UpdateTiming& timing_;
  platform::Clock& clock_;
  const uint32_t blocks_;
  // One frame buffer for every request; each build overwrites it before its exchange or send.
  uint8_t frame_[kUpdateFrameMax];
};

}  // namespace

void update_format_text(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat_text(out, cap, fmt, ap);
  va_end(ap);
}

void TransferReporter::log(const char* cls, const char* text) const {
  char body[kLogBody];
  // When the JSON does not fit or fails to format, the event is dropped but the file line is still
  // written.
  if (json_format(body, sizeof body, "\"message\":\"%s\",\"cls\":\"%s\"", text, cls) >= 0) {
    pipe_send_event(events_, texts_.log_event, body);
  }
  if (texts_.log_file_tag == nullptr) return;
  if (cls[0] != '\0') {
    log_file(log_, "%s [%s] %s", texts_.log_file_tag, cls, text);
  } else {
    log_file(log_, "%s %s", texts_.log_file_tag, text);
  }
}

void TransferReporter::logf(const char* cls, const char* fmt, ...) const {
  char text[kLogText];
  va_list ap;
  va_start(ap, fmt);
  vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  log(cls, text);
}

void TransferReporter::progress(uint32_t current, uint32_t total, const char* status) const {
  char body[kProgressBody];
  if (json_format(body, sizeof body, "\"current\":%d,\"total\":%d,\"status\":\"%s\"",
                  static_cast<int>(current), static_cast<int>(total), status) < 0) {
    return;
  }
  pipe_send_event(events_, texts_.progress_event, body);
}

void TransferReporter::done(bool success, const char* error, const char* code) const {
  char body[kDoneBody];
  const char* ok = success ? "true" : "false";
  const char* err = error != nullptr ? error : "";
  int n = 0;
  // An empty code counts as none, so successes and plain failures carry no code field.
  if (code != nullptr && code[0] != '\0') {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\",\"code\":\"%s\"", ok, err,
                    code);
  } else {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\"", ok, err);
  }
  if (n < 0) return;
  pipe_send_event(events_, texts_.done_event, body);
}

// The error line has class err, and the done event carries the same text as its error.
void TransferReporter::fail(const char* text, const char* code) const {
  log("err", text);
  done(false, text, code);
}

bool block_transfer(BlockExchanger& link, const std::vector<uint8_t>& image,
                    const TransferReporter& report, const TransferSteps& steps) {
  Transfer t(link, image, report, steps);
  return t.run();
}

}  // namespace zarn
