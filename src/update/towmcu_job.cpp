// The two-MCU board's jobs. Each runs on a thread of the updater; everything they have to say
// goes to the UI as events.
#include "update/towmcu_job.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/event_sink.h"
#include "common/hex_dump.h"
#include "common/json.h"
#include "common/utf8.h"
#include "diag/thread_guard.h"
#include "device/serial_connection.h"
#include "shell/shell_owner.h"
#include "update/firmware_file.h"
#include "update/iap_job.h"
#include "update/towmcu_link.h"
#include "update/update_link.h"

namespace zarn {
namespace {

constexpr size_t kLogText = 256;      // log texts: 255 bytes
constexpr size_t kDumpText = 768;     // lines that end in a dump: 767 bytes
constexpr size_t kLogBody = 1024;     // "iap2_log" bodies
constexpr size_t kDoneBody = 384;     // "iap2_done" bodies
constexpr size_t kVersionPortMax = 31;

platform::Clock& clock_of(const UpdateEnv& env) {
  return env.clock != nullptr ? *env.clock : platform::system_clock();
}

// vsnprintf into out[cap]; a text cut by the buffer is cut again before a partial character.
void vformat_text(char* out, size_t cap, const char* fmt, va_list ap) ZARN_PRINTF(3, 0);
void vformat_text(char* out, size_t cap, const char* fmt, va_list ap) {
  const int n = std::vsnprintf(out, cap, fmt, ap);
  if (n < 0) {
    out[0] = '\0';
  } else if (static_cast<size_t>(n) >= cap) {
    const std::string_view kept = utf8_cut_bytes(std::string_view(out, cap - 1), cap - 1);
    out[kept.size()] = '\0';
  }
}

void format_text(char* out, size_t cap, const char* fmt, ...) ZARN_PRINTF(3, 4);
void format_text(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat_text(out, cap, fmt, ap);
  va_end(ap);
}

void send_log(EventSink* events, const char* cls, const char* text) {
  char body[kLogBody];
  if (json_format(body, sizeof body, "\"message\":\"%s\",\"cls\":\"%s\"", text, cls) < 0) return;
  pipe_send_event(events, "iap2_log", body);
}

// Appends the residual dump to a text of kDumpText bytes.
void append_dump(char* text, const std::vector<uint8_t>& bytes) {
  const size_t len = std::strlen(text);
  if (len + 1 >= kDumpText) return;
  hex_dump_append(text + len, kDumpText - len, bytes.data(), bytes.size());
}

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

void send_iap2_done(EventSink* events, bool success, const char* error, const char* code) {
  char body[kDoneBody];
  const char* ok = success ? "true" : "false";
  const char* err = error != nullptr ? error : "";
  int n;
  if (code != nullptr && code[0] != '\0') {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\",\"code\":\"%s\"", ok, err,
                    code);
  } else {
    n = json_format(body, sizeof body, "\"success\":%s,\"error\":\"%s\"", ok, err);
  }
  if (n < 0) return;
  pipe_send_event(events, "iap2_done", body);
}

TowmcuUpdater::TowmcuUpdater(UpdateEnv env) : env_(std::move(env)) {
  if (!env_.sleep) {
    // Pauses end early once shutdown() sets the event.
    env_.sleep = [this](uint32_t ms) { stop_event_.wait(ms); };
  }
  // The links' waits end with the pauses: shutdown() must not wait out a time-out.
  env_.stop = &stop_event_;
}

TowmcuUpdater::~TowmcuUpdater() { shutdown(); }

void TowmcuUpdater::pause(uint32_t ms) {
  if (ms > 0) env_.sleep(ms);
}

void TowmcuUpdater::log2(const char* cls, const char* fmt, ...) {
  char text[kLogText];
  va_list ap;
  va_start(ap, fmt);
  vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  send_log(env_.events, cls, text);
}

void TowmcuUpdater::progress(int current, int total, const char* status) {
  char body[256];
  if (json_format(body, sizeof body, "\"current\":%d,\"total\":%d,\"status\":\"%s\"", current,
                  total, status) < 0) {
    return;
  }
  pipe_send_event(env_.events, "iap2_progress", body);
}

bool TowmcuUpdater::spawn(const char* name, std::function<void()> body) {
  std::lock_guard<std::mutex> g(threads_mu_);
  if (stopping_.load(std::memory_order_acquire)) return false;
  // Threads whose body has returned are joined here, so the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  JobThread& jt = threads_.emplace_back();
  try {
    jt.thread = std::thread([this, &jt, name, body = std::move(body)] {
      run_guarded(env_.log, name, body);
      jt.done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    threads_.pop_back();
    return false;
  }
  return true;
}

void TowmcuUpdater::wait_idle() {
  for (;;) {
    std::list<JobThread> taken;
    {
      std::lock_guard<std::mutex> g(threads_mu_);
      taken.splice(taken.end(), threads_);
    }
    if (taken.empty()) return;
    for (JobThread& jt : taken) {
      if (jt.thread.joinable()) jt.thread.join();
    }
  }
}

void TowmcuUpdater::shutdown() {
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    stopping_.store(true, std::memory_order_release);
  }
  towmcu_cancel_requested_.store(true, std::memory_order_release);
  stop_event_.set();
  wait_idle();
}

void TowmcuUpdater::launch(std::string port, bool from_file, std::string path,
                           std::vector<uint8_t> image) {
  // Cleared before the thread exists, so a cancel that follows the start is kept.
  towmcu_cancel_requested_.store(false, std::memory_order_release);
  towmcu_running_.store(true, std::memory_order_release);
  // A main serial connection on the board's port is the job's from here on: connect,
  // disconnect and rate switch are refused until it is given back.
  if (env_.owner != nullptr) env_.owner->reserve(UpdateJob::kBoard, port);
  const bool started = spawn("towmcu job", [this, port = std::move(port), from_file,
                                            path = std::move(path),
                                            image = std::move(image)]() mutable {
    const bool whole = run_guarded(env_.log, "towmcu job", [&] {
      if (from_file) {
        // Read here, off the pipe thread, and before the board's port is touched.
        FirmwareImage file = firmware_read_file(path);
        if (!file.error.empty()) {
          send_log(env_.events, "err", file.error.c_str());
          send_iap2_done(env_.events, false, file.error.c_str(), nullptr);
          if (env_.owner != nullptr) env_.owner->release(UpdateJob::kBoard);
          towmcu_running_.store(false, std::memory_order_release);
          return;
        }
        image = std::move(file.bytes);
      }
      towmcu_job(port, image);
    });
    if (!whole && running()) {
      send_log(env_.events, "err", "升级异常终止");
      send_iap2_done(env_.events, false, "升级异常终止", nullptr);
      if (env_.owner != nullptr) env_.owner->release(UpdateJob::kBoard);
      towmcu_running_.store(false, std::memory_order_release);
    }
  });
  if (!started) {
    if (env_.owner != nullptr) env_.owner->release(UpdateJob::kBoard);
    towmcu_running_.store(false, std::memory_order_release);
  }
}

void TowmcuUpdater::towmcu_start_file(const std::string& port, const std::string& path) {
  if (running()) return;
  launch(port, true, path, {});
}

void TowmcuUpdater::towmcu_start_memory(const std::string& port, const uint8_t* bytes,
                                        size_t count) {
  if (running()) return;
  const std::string refusal = firmware_memory_error(bytes == nullptr ? 0 : count);
  if (!refusal.empty()) {
    send_log(env_.events, "err", refusal.c_str());
    send_iap2_done(env_.events, false, refusal.c_str(), nullptr);
    return;
  }
  launch(port, false, {}, std::vector<uint8_t>(bytes, bytes + count));
}

void TowmcuUpdater::start_version_job(const std::string& port) {
  if (running()) {
    send_log(env_.events, "warn", "升级正在进行中，无法查询版本");
    return;
  }
  start_query(port, &TowmcuUpdater::towmcu_version_job);
}

void TowmcuUpdater::start_enter_iap_job(const std::string& port) {
  if (running()) {
    send_log(env_.events, "warn", "升级正在进行中");
    return;
  }
  start_query(port, &TowmcuUpdater::towmcu_enter_iap_job);
}

void TowmcuUpdater::start_query(const std::string& port,
                                void (TowmcuUpdater::*job)(const std::string&)) {
  // One version / enter-IAP query at a time: each holds the board's port while it runs.
  if (query_running_.exchange(true, std::memory_order_acq_rel)) {
    send_log(env_.events, "warn", "升级正在进行中");
    return;
  }
  const bool started = spawn("towmcu query", [this, port, job] {
    run_guarded(env_.log, "towmcu query", [&] { (this->*job)(port); });
    query_running_.store(false, std::memory_order_release);
  });
  if (!started) query_running_.store(false, std::memory_order_release);
}

void TowmcuUpdater::towmcu_job(const std::string& port, const std::vector<uint8_t>& image) {
  towmcu_running_.store(true, std::memory_order_release);
  log2("", "固件大小: %ld 字节 (%.1f KB)", static_cast<long>(image.size()),
       static_cast<double>(image.size()) / 1024.0);

  // The board's port may be the main serial connection's: take it over, give it back later.
  const bool reconnect =
      env_.owner != nullptr && env_.owner->take_over(UpdateJob::kBoard).closed;

  log2("", "确认设备模式 ...");
  const std::string v = towmcu_read_version(env_, port);
  if (v.empty()) {
    const char* text = "无法与设备通信 — 请检查端口/连线";
    send_log(env_.events, "err", text);
    send_iap2_done(env_.events, false, text, nullptr);
  } else if (v.find("-IAP") != std::string::npos) {
    log2("info", "当前: [IAP] %s", v.c_str());
    towmcu_flash(port, image);
  } else {
    log2("info", "当前: [APP] %s", v.c_str());
    log2("", "设备在 APP 模式 — 发送进入下载模式 (cmd 50) ...");
    towmcu_send_enter_download(env_, port);
    pause(env_.timing.enter_download_pause_ms);
    log2("", "寻找 IAP 端口 (TOWMCUIAP) ...");
    const std::string p = towmcu_find_iap_port(env_, &stop_event_);
    if (!p.empty()) {
      log2("info", "IAP 端口: %s (ZARN-IAP)", p.c_str());
      towmcu_flash(p, image);
    } else {
      const char* text = "未找到 IAP 端口 — 设备未进入下载模式";
      send_log(env_.events, "err", text);
      send_iap2_done(env_.events, false, text, nullptr);
    }
  }

  if (reconnect && !stopping_.load(std::memory_order_acquire)) reconnect_main(port);
  // The hold ends before the flag: a next job's hold must not be ended by this one.
  if (env_.owner != nullptr) env_.owner->release(UpdateJob::kBoard);
  towmcu_running_.store(false, std::memory_order_release);
}

void TowmcuUpdater::reconnect_main(const std::string& port) {
  log2("", "等待设备重启 ...");
  pause(env_.timing.restart_pause_ms);
  if (stopping_.load(std::memory_order_acquire)) return;
  // Connected only with its threads running; the state says what is open either way.
  const ShellOutcome out =
      env_.owner->give_back(UpdateJob::kBoard, port, kTowmcuBaud, false, &stopping_);
  if (out.result == ShellResult::kNoChange) return;  // shutdown came first
  if (out.ok()) {
    log2("info", "已重新连接串口");
  } else {
    log2("warn", "串口自动重连失败，请手动连接");
  }
}

bool TowmcuUpdater::towmcu_flash(const std::string& port, const std::vector<uint8_t>& image) {
  platform::Clock& clock = clock_of(env_);
  const size_t size = image.size();
  const int n_blocks = static_cast<int>(update_block_count(size));
  const int attempts_max = kUpdateAttempts;

  UpdatePort handle = towmcu_port_open(env_, port);
  if (!handle) {
    send_log(env_.events, "err", "无法打开 IAP 端口");
    send_iap2_done(env_.events, false, "无法打开 IAP 端口", nullptr);
    return false;
  }
  TowmcuLink link(env_, *handle);
  if (!link.start()) {
    handle.reset();
    send_log(env_.events, "err", "无法打开 IAP 端口");
    send_iap2_done(env_.events, false, "无法打开 IAP 端口", nullptr);
    return false;
  }
  auto fail = [&](const char* text, const char* code) {
    link.stop();
    handle.reset();
    send_log(env_.events, "err", text);
    send_iap2_done(env_.events, false, text, code);
    return false;
  };

  uint8_t frame[kUpdateFrameMax];
  char text[kDumpText];

  log2("", "发送擦除命令 ...");
  progress(0, n_blocks, "擦除");
  {
    const size_t len = update_frame_build(IAP_ERASE, nullptr, 0, frame);
    const uint32_t t0 = clock.tick32();
    const TowmcuExchangeResult r = link.exchange(frame, len, env_.timing.erase_timeout_ms);
    const uint32_t took = clock.tick32() - t0;
    if (!r.replied && towmcu_cancel_requested_.load(std::memory_order_acquire)) {
      return fail("用户取消", nullptr);  // shutdown cut the wait short
    }
    if (!r.replied) {
      format_text(text, sizeof text,
                  "擦除超时: 尝试 %d/%d 次 (单次上限 %dms, 最坏 %dms), RX 累计 %zuB, 距上次RX "
                  "%lums, buffer 残留 %d 字节:",
                  r.attempts, attempts_max, static_cast<int>(env_.timing.erase_timeout_ms),
                  static_cast<int>(r.worst_ms), static_cast<size_t>(r.rx_total),
                  ul(r.since_last_rx_ms), static_cast<int>(r.residual.size()));
      append_dump(text, r.residual);
      send_log(env_.events, "err", text);
      return fail("擦除: 响应超时", nullptr);
    }
    if (r.status != 0) {
      format_text(text, kLogText, "擦除失败 (错误码: 0x%02X)", r.status);
      return fail(text, nullptr);
    }
    log2("", "擦除成功 (%lums, 尝试 %d 次, 最坏单次 %dms, RX累计 %zuB)", ul(took), r.attempts,
         static_cast<int>(r.worst_ms), static_cast<size_t>(link.rx_total()));
  }

  // One phase: programming (verify false) or verifying; `stats` holds the last phase's.
  UpdatePhaseStats stats;
  auto run_phase = [&](bool verify) -> bool {
    const char* name = verify ? "校验块" : "编程块";
    const uint32_t timeout = verify ? env_.timing.verify_timeout_ms : env_.timing.program_timeout_ms;
    UpdatePhaseStats st;
    uint64_t baseline = link.rx_total();
    for (int k = 1; k <= n_blocks; ++k) {
      if (towmcu_cancel_requested_.load(std::memory_order_acquire)) {
        fail("用户取消", nullptr);
        return false;
      }
      const size_t from = static_cast<size_t>(k - 1) * kUpdateBlockSize;
      const size_t count = std::min(kUpdateBlockSize, size - from);
      const size_t len =
          update_frame_build(verify ? IAP_VERIFY : IAP_PROGRAM, image.data() + from, count, frame);
      const uint32_t t0 = clock.tick32();
      const TowmcuExchangeResult r = link.exchange(frame, len, timeout);
      const uint32_t took = clock.tick32() - t0;
      if (r.replied && r.attempts > 1) {
        ++st.retried_blocks;
        st.total_retries += r.attempts - 1;
        st.last_retried_block = k;
        st.last_retried_attempts = r.attempts;
        st.last_retried_worst_ms = r.worst_ms;
        log2("warn", "%s %d/%d 触发重试: 第 %d/%d 次成功, 最坏 %dms, 块耗时 %lums", name, k,
             n_blocks, r.attempts, attempts_max, static_cast<int>(r.worst_ms), ul(took));
        format_text(text, sizeof text,
                    "  ↳ 超时现场: RX累计 %zuB (本块 +B%zu), 距上次RX %lums, buffer残留 %d字节:",
                    static_cast<size_t>(r.rx_total), static_cast<size_t>(r.rx_total - baseline),
                    ul(r.since_last_rx_ms), static_cast<int>(r.residual.size()));
        append_dump(text, r.residual);
        send_log(env_.events, "warn", text);
      }
      if (!r.replied && towmcu_cancel_requested_.load(std::memory_order_acquire)) {
        fail("用户取消", nullptr);  // shutdown cut the wait short
        return false;
      }
      if (!r.replied) {
        format_text(text, sizeof text,
                    "%s %d/%d 全部超时: %d 次尝试, 最坏 %dms, RX累计 %zuB, 距上次RX %lums, "
                    "buffer残留 %d字节:",
                    name, k, n_blocks, r.attempts, static_cast<int>(r.worst_ms),
                    static_cast<size_t>(r.rx_total), ul(r.since_last_rx_ms),
                    static_cast<int>(r.residual.size()));
        append_dump(text, r.residual);
        fail(text, nullptr);
        return false;
      }
      if (r.status != 0) {
        if (verify) {
          format_text(text, kLogText, "校验块 %d/%d 失败 — 固件不匹配", k, n_blocks);
          fail(text, "FIRMWARE_MISMATCH");
        } else {
          format_text(text, kLogText, "编程块 %d/%d 失败 (0x%02X)", k, n_blocks, r.status);
          fail(text, nullptr);
        }
        return false;
      }
      baseline = link.rx_total();
      st.sum_ms += r.last_ms;
      st.worst_ms = std::max(st.worst_ms, r.last_ms);
      if ((k - 1) % 10 == 0 || k == n_blocks) {
        char status[64];
        if (verify) {
          format_text(status, sizeof status, "校验 %d/%d", k, n_blocks);
        } else {
          format_text(status, sizeof status, "编程 %d/%d", k, n_blocks);
        }
        progress(k, n_blocks, status);
      }
      if (verify) pause(env_.timing.verify_block_pause_ms);
    }
    stats = st;
    return true;
  };

  log2("", "开始编程 (%d 块, 单块 %d ms 超时) ...", n_blocks,
       static_cast<int>(env_.timing.program_timeout_ms));
  uint32_t phase_start = clock.tick32();
  if (!run_phase(false)) return false;
  {
    const double seconds = static_cast<double>(clock.tick32() - phase_start) / 1000.0;
    log2("",
         "编程完成: 总耗时 %.2fs (%.1f KB/s), 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, "
         "重试次数 %d (最后: 块 %d 第 %d 次 %dms)",
         seconds, static_cast<double>(size) / 1024.0 / seconds, ul(stats.worst_ms),
         ul(stats.sum_ms / static_cast<uint64_t>(std::max(n_blocks, 1))), stats.retried_blocks,
         n_blocks, stats.total_retries, stats.last_retried_block, stats.last_retried_attempts,
         static_cast<int>(stats.last_retried_worst_ms));
  }

  log2("", "开始校验 ...");
  progress(0, n_blocks, "校验");
  phase_start = clock.tick32();
  if (!run_phase(true)) return false;
  {
    const double seconds = static_cast<double>(clock.tick32() - phase_start) / 1000.0;
    log2("",
         "校验通过: 总耗时 %.2fs, 单块最坏 %lums / 平均 %lums, 重试块 %d/%d, 重试次数 %d "
         "(最后: 块 %d 第 %d 次 %dms)",
         seconds, ul(stats.worst_ms),
         ul(stats.sum_ms / static_cast<uint64_t>(std::max(n_blocks, 1))), stats.retried_blocks,
         n_blocks, stats.total_retries, stats.last_retried_block, stats.last_retried_attempts,
         static_cast<int>(stats.last_retried_worst_ms));
  }

  log2("", "发送结束命令 ...");
  {
    const size_t len = update_frame_build(IAP_END, nullptr, 0, frame);
    handle->write(frame, len);
  }
  link.stop();
  handle.reset();

  progress(n_blocks, n_blocks, "完成");
  log2("", "固件升级完成! 设备将跳转到 APP ...");
  send_iap2_done(env_.events, true, "", nullptr);
  return true;
}

void TowmcuUpdater::towmcu_version_job(const std::string& port) {
  const std::string v = towmcu_read_version(env_, port);
  const char* mode = v.find("-IAP") != std::string::npos ? "IAP" : "APP";
  const std::string shown(utf8_cut_chars(port, kVersionPortMax));
  char body[512];
  if (json_format(body, sizeof body, "\"port\":\"%s\",\"version\":\"%s\",\"mode\":\"%s\"",
                  shown.c_str(), v.c_str(), mode) >= 0) {
    pipe_send_event(env_.events, "towmcu_version", body);
  }
  if (!v.empty()) {
    log2("info", "[%s] %s", mode, v.c_str());
  } else {
    send_log(env_.events, "err", "查询版本失败 — 设备无响应");
  }
}

void TowmcuUpdater::towmcu_enter_iap_job(const std::string& port) {
  log2("", "发送进入下载模式 (cmd 50) ...");
  if (!towmcu_send_enter_download(env_, port)) {
    send_log(env_.events, "err", "进入下载模式失败 — 无法打开端口");
    pipe_send_event(env_.events, "iap_entered", "\"port\":\"\"");
    return;
  }
  pause(env_.timing.enter_download_pause_ms);
  log2("", "寻找 IAP 端口 (TOWMCUIAP) ...");
  const std::string p = towmcu_find_iap_port(env_, &stop_event_);
  if (!p.empty()) {
    log2("info", "已进入 IAP: %s (ZARN-IAP)", p.c_str());
    char body[256];
    if (json_format(body, sizeof body, "\"port\":\"%s\"", p.c_str()) >= 0) {
      pipe_send_event(env_.events, "iap_entered", body);
    }
  } else {
    send_log(env_.events, "err", "未找到 IAP 端口 — 请检查设备");
    pipe_send_event(env_.events, "iap_entered", "\"port\":\"\"");
  }
}

}  // namespace zarn
