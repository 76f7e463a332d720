#include "update/iap_job.h"

#include <system_error>
#include <utility>

#include "device/serial_connection.h"
#include "device/baud.h"
#include "diag/log.h"
#include "diag/thread_guard.h"
#include "shell/shell_owner.h"
#include "update/block_transfer.h"
#include "update/firmware_file.h"
#include "update/update_link.h"

namespace zarn {

IapUpdater::IapUpdater(UpdateEnv env)
    : env_(std::move(env)), report_(kDeviceTransferTexts, env_.events, env_.log) {
  if (!env_.sleep) {
    env_.sleep = [this](uint32_t ms) { wake_.wait(ms); };
  }
  // The link's waits end with the job's pauses: shutdown() must not wait out a time-out.
  env_.stop = &wake_;
}

IapUpdater::~IapUpdater() { shutdown(); }

void IapUpdater::iap_start_file(const std::string& path, uint32_t baud) {
  if (running()) return;
  launch(true, path, {}, baud);
}

void IapUpdater::iap_start_memory(const uint8_t* bytes, size_t count, uint32_t baud) {
  if (running()) return;
  const std::string refusal = firmware_memory_error(bytes == nullptr ? 0 : count);
  if (!refusal.empty()) {
    report_.fail(refusal.c_str());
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
            report_.fail(file.error.c_str());
            if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
            iap_running_.store(false, std::memory_order_release);
            return;
          }
          image = std::move(file.bytes);
        }
        iap_job(std::move(image), baud);
      });
      if (!whole && running()) {
        report_.fail("升级异常终止");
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
  UpdatePort link;

  auto finish = [&] {
    image.clear();
    image.shrink_to_fit();
    // The hold ends before the flag: a next job's hold must not be ended by this one.
    if (env_.owner != nullptr) env_.owner->release(UpdateJob::kDevice);
    iap_running_.store(false, std::memory_order_release);
  };
  auto fail = [&](const char* reason) {
    link.reset();
    report_.fail(reason);
    finish();
  };

  const size_t size = image.size();
  report_.logf("", "固件大小: %ld 字节 (%.1f KB)", static_cast<long>(size),
               static_cast<double>(size) / 1024.0);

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
    report_.logf("", "打开 %s @ %lu ...", port.c_str(), static_cast<unsigned long>(b));
    link = update_port_open(env_, port, b);
  }
  if (!link) {
    report_.log("", "探测波特率...");
    b = update_probe_baud(env_, port, b, &link);
    if (b == 0 || !link) {
      fail(cancelled() ? "用户取消" : "无法连接设备");
      return;
    }
  }
  report_.logf("", "已连接 @ %lu", static_cast<unsigned long>(b));

  if (baud == 0) {
    report_.logf("", "保持当前波特率 %lu (不切换)", static_cast<unsigned long>(b));
  } else if (baud != b) {
    report_.logf("", "切换波特率 %lu -> %lu ...", static_cast<unsigned long>(b),
                 static_cast<unsigned long>(baud));
    // A rate the device does not have (a negative "baud" included) is never sent to it.
    if (!baud_in_table(baud) || !update_switch_baud(env_, &link, port, b, baud)) {
      fail(cancelled() ? "用户取消" : "波特率切换失败");
      return;
    }
    report_.log("", "波特率切换成功");
    b = baud;
  }

  UpdatePortExchanger exchanger(env_, link);
  TransferSteps steps;
  steps.timing = &env_.timing;
  steps.clock = env_.clock;
  steps.cancelled = [this] { return cancelled(); };
  if (!block_transfer(exchanger, image, report_, steps)) {
    finish();
    return;
  }
  report_.log("", "等待设备重启...");
  env_.sleep(env_.timing.restart_pause_ms);
  report_.log("", "重新连接设备...");
  if (!stopping_.load(std::memory_order_acquire)) reconnect(port, b);
  finish();
}

void IapUpdater::reconnect(const std::string& port, uint32_t baud) {
  UpdatePort probe;
  const uint32_t rate = update_probe_baud(env_, port, baud, &probe);
  if (rate == 0 || !probe) {
    report_.log("warn", "自动重连失败，请手动连接");
    return;
  }
  probe.reset();
  if (env_.owner == nullptr) return;
  // "serial_connected" comes with a reopened connection; a failed reopen says nothing more.
  const ShellOutcome out = env_.owner->give_back(UpdateJob::kDevice, port, rate, true, &stopping_);
  if (out.ok()) {
    report_.logf("info", "已重连 @ %lu", static_cast<unsigned long>(rate));
  } else if (out.result == ShellResult::kStartFailed) {
    report_.log("warn", "自动重连失败，请手动连接");
  }
}

}  // namespace zarn
