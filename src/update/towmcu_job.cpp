// The two-MCU board's jobs. Each runs on a thread of the updater; everything they have to say
// goes to the UI as events.
#include "update/towmcu_job.h"

#include <utility>

#include "common/event_sink.h"
#include "common/json.h"
#include "common/utf8.h"
#include "diag/thread_guard.h"
#include "device/serial_connection.h"
#include "shell/shell_owner.h"
#include "update/block_transfer.h"
#include "update/towmcu_link.h"
#include "update/update_link.h"

namespace zarn {
namespace {

// Longest port name, in UTF-8 characters, that goes into a "towmcu_version" event; a longer name
// is cut to this length.
constexpr size_t kVersionPortMax = 31;

}  // namespace

// report_ is built from env_ after env_ has been moved in, which the member order ensures; runner_
// refers to both.
TowmcuUpdater::TowmcuUpdater(UpdateEnv env)
    : env_(std::move(env)),
      report_(kBoardTransferTexts, env_.events, env_.log),
      runner_(env_, report_, UpdateJob::kBoard, "towmcu job",
              "TOWMCU job thread could not be started") {
  // A sleep supplied by a test is kept as it is; the links' stop pointer below is set either way.
  if (!env_.sleep) {
    // Pauses end early once shutdown() sets the event.
    env_.sleep = [this](uint32_t ms) { runner_.stop_event().wait(ms); };
  }
  // The links' waits end with the pauses: shutdown() must not wait out a time-out.
  env_.stop = &runner_.stop_event();
}

TowmcuUpdater::~TowmcuUpdater() { shutdown(); }

// A zero pause makes no call, so nothing waits on the stop event.
void TowmcuUpdater::pause(uint32_t ms) {
  if (ms > 0) env_.sleep(ms);
}

void TowmcuUpdater::wait_idle() { runner_.wait_idle(); }

void TowmcuUpdater::shutdown() { runner_.shutdown(); }

UpdateJobRunner::Job TowmcuUpdater::update_job(const std::string& port) {
  // port is captured by value, because the job runs on its own thread long after the pipe request
  // has returned.
  return [this, port](std::vector<uint8_t>& image, UpdateHold& hold) {
    towmcu_job(port, image, hold);
  };
}

void TowmcuUpdater::towmcu_start_file(const std::string& port, const std::string& path) {
  // A main serial connection on the board's port is the job's from the start on.
  runner_.start_file(port, path, update_job(port));
}

void TowmcuUpdater::towmcu_start_memory(const std::string& port, const uint8_t* bytes,
                                        size_t count) {
  runner_.start_memory(port, bytes, count, update_job(port));
}

void TowmcuUpdater::start_version_job(const std::string& port) {
  // Checked before the query flag, so a running update refuses with its own warning and leaves the
  // query flag untouched.
  if (running()) {
    report_.log("warn", "升级正在进行中，无法查询版本");
    return;
  }
  start_query(port, &TowmcuUpdater::towmcu_version_job);
}

void TowmcuUpdater::start_enter_iap_job(const std::string& port) {
  if (running()) {
    report_.log("warn", "升级正在进行中");
    return;
  }
  start_query(port, &TowmcuUpdater::towmcu_enter_iap_job);
}

void TowmcuUpdater::start_query(const std::string& port,
                                void (TowmcuUpdater::*job)(const std::string&)) {
  // One version / enter-IAP query at a time: each holds the board's port while it runs.
  if (query_running_.exchange(true, std::memory_order_acq_rel)) {
    report_.log("warn", "升级正在进行中");
    return;
  }
  const bool started = runner_.spawn("towmcu query", [this, port, job] {
    // The inner guard lets the flag clear even when the query throws. When spawn fails (shutdown,
    // or no thread could be made), the flag is cleared below so later queries are not refused for
    // good.
    run_guarded(env_.log, "towmcu query", [&] { (this->*job)(port); });
    query_running_.store(false, std::memory_order_release);
  });
  if (!started) query_running_.store(false, std::memory_order_release);
}

void TowmcuUpdater::towmcu_job(const std::string& port, const std::vector<uint8_t>& image,
                               UpdateHold& hold) {
  report_.logf("", "固件大小: %ld 字节 (%.1f KB)", static_cast<long>(image.size()),
               static_cast<double>(image.size()) / 1024.0);

  // The board's port may be the main serial connection's: take it over, give it back later.
  const bool reconnect = hold.take_over().closed;

  report_.log("", "确认设备模式 ...");
  // The version decides the path. Empty means no answer. A version containing "-IAP" means the
  // board already waits for firmware on this port. Anything else means the application runs: it is
  // sent into download mode, and after the pause the board is looked for on whichever enumerated
  // port reports the IAP side.
  const std::string v = towmcu_read_version(env_, port);
  if (v.empty()) {
    report_.fail("无法与设备通信 — 请检查端口/连线");
  } else if (v.find("-IAP") != std::string::npos) {
    report_.logf("info", "当前: [IAP] %s", v.c_str());
    towmcu_flash(port, image);
  } else {
    report_.logf("info", "当前: [APP] %s", v.c_str());
    report_.log("", "设备在 APP 模式 — 发送进入下载模式 (cmd 50) ...");
    towmcu_send_enter_download(env_, port);
    pause(env_.timing.enter_download_pause_ms);
    report_.log("", "寻找 IAP 端口 (TOWMCUIAP) ...");
    const std::string p = towmcu_find_iap_port(env_, &runner_.stop_event());
    if (!p.empty()) {
      report_.logf("info", "IAP 端口: %s (ZARN-IAP)", p.c_str());
      towmcu_flash(p, image);
    } else {
      report_.fail("未找到 IAP 端口 — 设备未进入下载模式");
    }
  }

  // Skipped once shutdown has begun. reconnect_main checks again after its pause, since shutdown
  // can begin during that pause.
  if (reconnect && !runner_.stopping()) reconnect_main(port, hold);
}

void TowmcuUpdater::reconnect_main(const std::string& port, UpdateHold& hold) {
  report_.log("", "等待设备重启 ...");
  pause(env_.timing.restart_pause_ms);
  if (runner_.stopping()) return;
  // Connected only with its threads running; the state says what is open either way. A
  // device job still on this connection reopens it when it ends (kDeferred).
  const ShellOutcome out = hold.give_back(port, kTowmcuBaud, false);
  // kNoChange: shutdown came first.
  if (out.result == ShellResult::kNoChange || out.result == ShellResult::kDeferred) return;
  // Any result other than ok, kNoChange or kDeferred leaves the user to connect by hand.
  if (out.ok()) {
    report_.log("info", "已重新连接串口");
  } else {
    report_.log("warn", "串口自动重连失败，请手动连接");
  }
}

// The link is declared after handle, so it is destroyed first and its reader stops before the port
// it reads goes away.
bool TowmcuUpdater::towmcu_flash(const std::string& port, const std::vector<uint8_t>& image) {
  UpdatePort handle = towmcu_port_open(env_, port);
  if (!handle) {
    report_.fail("无法打开 IAP 端口");
    return false;
  }
  TowmcuLink link(env_, *handle);
  if (!link.start()) {
    handle.reset();
    report_.fail("无法打开 IAP 端口");
    return false;
  }
  TowmcuExchanger exchanger(link, handle);
  TransferSteps steps;
  steps.timing = &env_.timing;
  steps.clock = env_.clock;
  // block_transfer consults cancelled between blocks, so a cancel or shutdown stops the transfer
  // before the next block. Its pauses go through pause, which shutdown cuts short.
  steps.cancelled = [this] { return runner_.cancelled(); };
  steps.pause = [this](uint32_t ms) { pause(ms); };
  steps.verify_block_pause_ms = env_.timing.verify_block_pause_ms;
  return block_transfer(exchanger, image, report_, steps);
}

void TowmcuUpdater::towmcu_version_job(const std::string& port) {
  const std::string v = towmcu_read_version(env_, port);
  // An empty version is also reported with mode "APP". The event is sent even then, with an empty
  // version, unless json_format fails.
  const char* mode = v.find("-IAP") != std::string::npos ? "IAP" : "APP";
  const std::string shown(utf8_cut_chars(port, kVersionPortMax));
  char body[512];
  if (json_format(body, sizeof body, "\"port\":\"%s\",\"version\":\"%s\",\"mode\":\"%s\"",
                  shown.c_str(), v.c_str(), mode) >= 0) {
    pipe_send_event(env_.events, "towmcu_version", body);
  }
  if (!v.empty()) {
    report_.logf("info", "[%s] %s", mode, v.c_str());
  } else {
    report_.log("err", "查询版本失败 — 设备无响应");
  }
}

void TowmcuUpdater::towmcu_enter_iap_job(const std::string& port) {
  report_.log("", "发送进入下载模式 (cmd 50) ...");
  // Every outcome sends "iap_entered"; an empty port tells the UI that no IAP port is known.
  if (!towmcu_send_enter_download(env_, port)) {
    report_.log("err", "进入下载模式失败 — 无法打开端口");
    pipe_send_event(env_.events, "iap_entered", "\"port\":\"\"");
    return;
  }
  pause(env_.timing.enter_download_pause_ms);
  report_.log("", "寻找 IAP 端口 (TOWMCUIAP) ...");
  // Given the stop event so that shutdown ends the search early.
  const std::string p = towmcu_find_iap_port(env_, &runner_.stop_event());
  if (!p.empty()) {
    report_.logf("info", "已进入 IAP: %s (ZARN-IAP)", p.c_str());
    char body[256];
    if (json_format(body, sizeof body, "\"port\":\"%s\"", p.c_str()) >= 0) {
      pipe_send_event(env_.events, "iap_entered", body);
    }
  } else {
    report_.log("err", "未找到 IAP 端口 — 请检查设备");
    pipe_send_event(env_.events, "iap_entered", "\"port\":\"\"");
  }
}

}  // namespace zarn
