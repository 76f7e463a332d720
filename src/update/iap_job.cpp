#include "update/iap_job.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/compiler.h"
#include "common/event_sink.h"
#include "common/hex_dump.h"
#include "common/json.h"
#include "common/utf8.h"
#include "device/serial_connection.h"
#include "device/baud.h"
#include "diag/log.h"
#include "diag/thread_guard.h"
#include "shell/shell_owner.h"
#include "update/firmware_file.h"
#include "update/update_link.h"

namespace zarn {
namespace {

constexpr size_t kLogText = 256;   // an ordinary log text, NUL included
constexpr size_t kDumpText = 768;  // a log text that ends in a residual dump
constexpr size_t kDoneBody = 384;
constexpr size_t kLogBody = 1024;
constexpr size_t kStatusText = 64;

// printf into out[cap], cut at a character boundary so the text stays valid UTF-8.
void format_text(char* out, size_t cap, const char* fmt, ...) ZARN_PRINTF(3, 4);
void format_text(char* out, size_t cap, const char* fmt, ...) {
  char whole[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(whole, sizeof whole, fmt, ap);
  va_end(ap);
  if (n < 0) whole[0] = '\0';
  const std::string_view cut = utf8_cut_bytes(whole, cap - 1);
  std::memcpy(out, cut.data(), cut.size());
  out[cut.size()] = '\0';
}

// Appends the dump of `bytes` to the text in out[cap].
void append_dump(char* out, size_t cap, const std::vector<uint8_t>& bytes) {
  const size_t used = std::strlen(out);
  hex_dump_append(out + used, cap - used, bytes.data(), bytes.size());
}

void send_progress(EventSink* events, uint32_t current, uint32_t total, const char* status) {
  char body[256];
  if (json_format(body, sizeof body, "\"current\":%d,\"total\":%d,\"status\":\"%s\"",
                  static_cast<int>(current), static_cast<int>(total), status) < 0) {
    return;
  }
  pipe_send_event(events, "iap_progress", body);
}

}  // namespace

void send_iap_done(EventSink* events, bool success, const char* error, const char* code) {
  char body[kDoneBody];
  const char* ok = success ? "true" : "false";
  const char* err = error != nullptr ? error : "";
  int n = 0;
  if (code != nullptr && code[0] != '\0') {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\",\"code\":\"%s\"", ok, err, code);
  } else {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\"", ok, err);
  }
  if (n < 0) return;
  pipe_send_event(events, "iap_done", body);
}

IapUpdater::IapUpdater(UpdateEnv env) : env_(std::move(env)) {
  if (!env_.sleep) {
    env_.sleep = [this](uint32_t ms) { wake_.wait(ms); };
  }
  // The link's waits end with the job's pauses: shutdown() must not wait out a time-out.
  env_.stop = &wake_;
}

IapUpdater::~IapUpdater() { shutdown(); }

void IapUpdater::send_log(const char* text, const char* cls) {
  char body[kLogBody];
  if (json_format(body, sizeof body, "\"message\":\"%s\",\"cls\":\"%s\"", text, cls) >= 0) {
    pipe_send_event(env_.events, "iap_log", body);
  }
  if (cls[0] != '\0') {
    log_file(env_.log, "IAP [%s] %s", cls, text);
  } else {
    log_file(env_.log, "IAP %s", text);
  }
}

void IapUpdater::iap_start_file(const std::string& path, uint32_t baud) {
  if (running()) return;
  launch(true, path, {}, baud);
}

void IapUpdater::iap_start_memory(const uint8_t* bytes, size_t count, uint32_t baud) {
  if (running()) return;
  const std::string refusal = firmware_memory_error(bytes == nullptr ? 0 : count);
  if (!refusal.empty()) {
    send_log(refusal.c_str(), "err");
    send_iap_done(env_.events, false, refusal.c_str(), nullptr);
    return;
  }
  launch(false, {}, std::vector<uint8_t>(bytes, bytes + count), baud);
}

void IapUpdater::launch(bool from_file, std::string path, std::vector<uint8_t> image,
                        uint32_t baud) {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (stopping_.load(std::memory_order_acquire)) return;
  if (job_.joinable()) job_.join();  // the previous job has cleared the flag: it is ending
  // Both before the thread exists: a second start is refused and an early cancel counts.
  iap_cancel_requested_.store(false, std::memory_order_release);
  iap_running_.store(true, std::memory_order_release);
  // From here on the main serial connection is the job's: connect, disconnect and rate
  // switch are refused until it gives the connection back.
  if (env_.owner != nullptr) env_.owner->reserve(UpdateJob::kDevice);
  try {
    job_ = std::thread([this, from_file, path = std::move(path), image = std::move(image),
                        baud]() mutable {
      const bool whole = run_guarded(env_.log, "iap job", [&] {
        if (from_file) {
          FirmwareImage file = firmware_read_file(path);
          if (!file.error.empty()) {
            send_log(file.error.c_str(), "err");
            send_iap_done(env_.events, false, file.error.c_str(), nullptr);
            if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
            iap_running_.store(false, std::memory_order_release);
            return;
          }
          image = std::move(file.bytes);
        }
        iap_job(std::move(image), baud);
      });
      if (!whole && running()) {
        send_log("升级异常终止", "err");
        send_iap_done(env_.events, false, "升级异常终止", nullptr);
        if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
        iap_running_.store(false, std::memory_order_release);
      }
    });
  } catch (const std::system_error&) {
    if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
    iap_running_.store(false, std::memory_order_release);
    log_file(env_.log, "IAP job thread could not be started");
  }
}

void IapUpdater::shutdown() {
  stopping_.store(true, std::memory_order_release);
  iap_cancel_requested_.store(true, std::memory_order_release);
  wake_.set();
  std::lock_guard<std::mutex> g(thread_mu_);
  if (job_.joinable()) job_.join();
}

void IapUpdater::wait_idle() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (job_.joinable()) job_.join();
}

void IapUpdater::iap_job(std::vector<uint8_t> image, uint32_t baud) {
  iap_running_.store(true, std::memory_order_release);
  EventSink* events = env_.events;
  const UpdateTiming& timing = env_.timing;
  UpdatePort link;
  char text[kDumpText];

  // Sends the text just formatted into `text`.
  auto say = [&](const char* cls) { send_log(text, cls); };
  auto finish = [&] {
    image.clear();
    image.shrink_to_fit();
    // The hold ends before the flag: a next job's hold must not be ended by this one.
    if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
    iap_running_.store(false, std::memory_order_release);
  };
  auto fail = [&](const char* reason) {
    link.reset();
    send_log(reason, "err");
    send_iap_done(events, false, reason, nullptr);
    finish();
  };

  const size_t size = image.size();
  format_text(text, kLogText, "固件大小: %ld 字节 (%.1f KB)", static_cast<long>(size), static_cast<double>(size) / 1024.0);
  say("");
  const uint32_t blocks = update_block_count(size);

  std::string port;
  uint32_t b = 0;
  if (env_.owner != nullptr) {
    const TakeOver taken = env_.owner->take_over(UpdateJob::kDevice);
    port = taken.port;
    b = taken.baud;
  }
  if (port.empty()) {
    fail("未指定串口端口");
    return;
  }

  if (b != 0) {
    format_text(text, kLogText, "打开 %s @ %lu ...", port.c_str(), static_cast<unsigned long>(b));
    say("");
    link = update_port_open(env_, port, b);
  }
  if (!link) {
    format_text(text, kLogText, "探测波特率...");
    say("");
    b = update_probe_baud(env_, port, b, &link);
    if (b == 0 || !link) {
      fail(cancelled() ? "用户取消" : "无法连接设备");
      return;
    }
  }
  format_text(text, kLogText, "已连接 @ %lu", static_cast<unsigned long>(b));
  say("");

  if (baud == 0) {
    format_text(text, kLogText, "保持当前波特率 %lu (不切换)", static_cast<unsigned long>(b));
    say("");
  } else if (baud != b) {
    format_text(text, kLogText, "切换波特率 %lu -> %lu ...", static_cast<unsigned long>(b), static_cast<unsigned long>(baud));
    say("");
    // A rate the device does not have (a negative "baud" included) is never sent to it.
    if (!baud_in_table(baud) || !update_switch_baud(env_, &link, port, b, baud)) {
      fail(cancelled() ? "用户取消" : "波特率切换失败");
      return;
    }
    format_text(text, kLogText, "波特率切换成功");
    say("");
    b = baud;
  }

  platform::Clock& clock = env_.clock != nullptr ? *env_.clock : platform::system_clock();
  uint8_t frame[kUpdateFrameMax];

  format_text(text, kLogText, "发送擦除命令...");

  say("");
  send_progress(events, 0, blocks, "擦除");
  {
    const size_t len = update_frame_build(IAP_ERASE, nullptr, 0, frame);
    const uint32_t t0 = clock.tick32();
    const UpdateExchangeResult r = update_exchange(env_, *link, frame, len, timing.erase_timeout_ms);
    const uint32_t took = clock.tick32() - t0;
    if (!r.replied && cancelled()) {
      fail("用户取消");  // shutdown cut the wait short
      return;
    }
    if (!r.replied) {
      format_text(text, kDumpText, "擦除超时: 尝试 %d/%d 次 (单次上限 %dms, 最坏 %lums), 残留 %d 字节:",
                  r.attempts, kUpdateAttempts, static_cast<int>(timing.erase_timeout_ms),
                  static_cast<unsigned long>(r.worst_ms), static_cast<int>(r.residual.size()));
      append_dump(text, kDumpText, r.residual);
      send_log(text, "err");
      link.reset();
      fail("擦除: 响应超时");
      return;
    }
    if (r.status != 0) {
      format_text(text, kLogText, "擦除失败 (错误码: 0x%02X)", r.status);
      fail(text);
      return;
    }
    format_text(text, kLogText, "擦除成功 (%lums, 尝试 %d 次, 最坏单次 %lums)", static_cast<unsigned long>(took),
        r.attempts, static_cast<unsigned long>(r.worst_ms));
    say("");
  }

  // One phase over every block: programming or verifying. False when the job has ended.
  struct Phase {
    uint8_t opcode;
    uint32_t timeout_ms;
    const char* name;  // "编程" or "校验"
  };
  auto run_phase = [&](const Phase& ph, UpdatePhaseStats& st) -> bool {
    st = UpdatePhaseStats{};
    for (uint32_t k = 1; k <= blocks; ++k) {
      if (iap_cancel_requested_.load(std::memory_order_acquire)) {
        fail("用户取消");
        return false;
      }
      const size_t from = static_cast<size_t>(k - 1) * kUpdateBlockSize;
      const size_t n = std::min(kUpdateBlockSize, size - from);
      const size_t len = update_frame_build(ph.opcode, image.data() + from, n, frame);
      const uint32_t t0 = clock.tick32();
      const UpdateExchangeResult r = update_exchange(env_, *link, frame, len, ph.timeout_ms);
      const uint32_t took = clock.tick32() - t0;
      const int ki = static_cast<int>(k);
      const int ni = static_cast<int>(blocks);
      if (r.replied && r.attempts > 1) {
        ++st.retried_blocks;
        st.total_retries += r.attempts - 1;
        st.last_retried_block = ki;
        st.last_retried_attempts = r.attempts;
        st.last_retried_worst_ms = r.worst_ms;
        format_text(text, kLogText, "%s块 %d/%d 触发重试: 第 %d/%d 次成功, 最坏 %lums, 块耗时 %lums", ph.name, ki, ni,
            r.attempts, kUpdateAttempts, static_cast<unsigned long>(r.worst_ms),
            static_cast<unsigned long>(took));
        say("warn");
        format_text(text, kDumpText, "  ↳ 残留 %d 字节:", static_cast<int>(r.residual.size()));
        append_dump(text, kDumpText, r.residual);
        send_log(text, "warn");
      }
      if (!r.replied && cancelled()) {
        fail("用户取消");  // shutdown cut the wait short
        return false;
      }
      if (!r.replied) {
        format_text(text, kDumpText, "%s块 %d/%d 全部超时: %d 次尝试, 最坏 %lums, 残留 %d 字节:", ph.name,
                    ki, ni, r.attempts, static_cast<unsigned long>(r.worst_ms),
                    static_cast<int>(r.residual.size()));
        append_dump(text, kDumpText, r.residual);
        fail(text);
        return false;
      }
      if (r.status != 0) {
        if (ph.opcode == IAP_VERIFY) {
          link.reset();
          format_text(text, kLogText, "校验块 %d/%d 失败 — 固件不匹配", ki, ni);
          send_log(text, "err");
          send_iap_done(events, false, text, "FIRMWARE_MISMATCH");
          finish();
        } else {
          format_text(text, kLogText, "编程块 %d/%d 失败 (0x%02X)", ki, ni, r.status);
          fail(text);
        }
        return false;
      }
      st.sum_ms += r.last_ms;
      st.worst_ms = std::max(st.worst_ms, r.last_ms);
      if ((k - 1) % 10 == 0 || k == blocks) {
        char status[kStatusText];
        format_text(status, sizeof status, "%s %d/%d", ph.name, ki, ni);
        send_progress(events, k, blocks, status);
      }
    }
    return true;
  };
  auto average = [&](const UpdatePhaseStats& st) {
    return static_cast<unsigned long>(st.sum_ms / std::max<uint32_t>(blocks, 1));
  };

  UpdatePhaseStats stats;
  format_text(text, kLogText, "开始编程 (%d 块, 单块 %d ms 超时) ...", static_cast<int>(blocks),
      static_cast<int>(timing.program_timeout_ms));
  say("");
  const uint32_t program_start = clock.tick32();
  if (!run_phase({IAP_PROGRAM, timing.program_timeout_ms, "编程"}, stats)) return;
  {
    const double seconds = static_cast<uint32_t>(clock.tick32() - program_start) / 1000.0;
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.2fs (%.1f KB/s)", seconds,
                  static_cast<double>(size) / 1024.0 / seconds);
    format_text(text, kLogText, "编程完成: 总耗时 %s, 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, 重试次数 %d (最后: 块 %d 第 %d 次 %lums)",
        figures, static_cast<unsigned long>(stats.worst_ms), average(stats), stats.retried_blocks,
        static_cast<int>(blocks), stats.total_retries, stats.last_retried_block,
        stats.last_retried_attempts, static_cast<unsigned long>(stats.last_retried_worst_ms));
    say("");
  }

  format_text(text, kLogText, "开始校验...");

  say("");
  send_progress(events, 0, blocks, "校验");
  const uint32_t verify_start = clock.tick32();
  if (!run_phase({IAP_VERIFY, timing.verify_timeout_ms, "校验"}, stats)) return;
  {
    const double seconds = static_cast<uint32_t>(clock.tick32() - verify_start) / 1000.0;
    char figures[32];
    std::snprintf(figures, sizeof figures, "%.2fs", seconds);
    format_text(text, kLogText, "校验通过: 总耗时 %s, 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, 重试次数 %d (最后: 块 %d 第 %d 次 %lums)",
        figures, static_cast<unsigned long>(stats.worst_ms), average(stats), stats.retried_blocks,
        static_cast<int>(blocks), stats.total_retries, stats.last_retried_block,
        stats.last_retried_attempts, static_cast<unsigned long>(stats.last_retried_worst_ms));
    say("");
  }

  format_text(text, kLogText, "发送结束命令...");

  say("");
  {
    const size_t len = update_frame_build(IAP_END, nullptr, 0, frame);
    update_port_write(env_, *link, frame, len);  // no reply comes: the device restarts
  }
  send_progress(events, blocks, blocks, "完成");
  format_text(text, kLogText, "固件升级完成! 设备将重启进入 APP");
  say("");
  send_iap_done(events, true, "", nullptr);
  link.reset();
  format_text(text, kLogText, "等待设备重启...");
  say("");
  env_.sleep(timing.restart_pause_ms);
  format_text(text, kLogText, "重新连接设备...");
  say("");
  if (!stopping_.load(std::memory_order_acquire)) reconnect(port, b);
  finish();
}

void IapUpdater::reconnect(const std::string& port, uint32_t baud) {
  UpdatePort probe;
  const uint32_t rate = update_probe_baud(env_, port, baud, &probe);
  if (rate == 0 || !probe) {
    send_log("自动重连失败，请手动连接", "warn");
    return;
  }
  probe.reset();
  if (env_.owner == nullptr) return;
  // "serial_connected" comes with a reopened connection; a failed reopen says nothing more.
  const ShellOutcome out = env_.owner->give_back(UpdateJob::kDevice, port, rate, true, &stopping_);
  if (out.ok()) {
    char text[kLogText];
    format_text(text, sizeof text, "已重连 @ %lu", static_cast<unsigned long>(rate));
    send_log(text, "info");
  } else if (out.result == ShellResult::kStartFailed) {
    send_log("自动重连失败，请手动连接", "warn");
  }
}

}  // namespace zarn
