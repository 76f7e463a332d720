/*
 * Runs a device firmware update on the runner's thread: takes the serial port over from the shell,
 * opens it at the known rate or probes for one, switches to the requested rate, and runs the
 * shared block transfer. After the restart pause it probes again and hands the port back to the
 * shell at the rate found. The runner supplies the image and the hold, and its stop event also
 * ends the job's sleeps and link waits.
 */
#include "update/iap_job.h"

#include <utility>

#include "device/serial_connection.h"
#include "device/baud.h"
#include "diag/log.h"
#include "shell/shell_owner.h"
#include "update/block_transfer.h"
#include "update/update_link.h"

namespace zarn {

// report_ and runner_ read env_, the moved-in copy, so env_ has to be initialised before them.
IapUpdater::IapUpdater(UpdateEnv env)
    : env_(std::move(env)),
      report_(kDeviceTransferTexts, env_.events, env_.log),
      runner_(env_, report_, UpdateJob::kDevice, "iap job", "IAP job thread could not be started") {
  if (!env_.sleep) {
    // The default sleep waits on the stop event, so shutdown wakes a pause instead of waiting it
    // out.
    env_.sleep = [this](uint32_t ms) { runner_.stop_event().wait(ms); };
  }
  // The link's waits end with the job's pauses: shutdown() must not wait out a time-out.
  env_.stop = &runner_.stop_event();
}

IapUpdater::~IapUpdater() { shutdown(); }

UpdateJobRunner::Job IapUpdater::update_job(uint32_t baud) {
  return [this, baud](std::vector<uint8_t>& image, UpdateHold& hold) {
    iap_job(image, baud, hold);
  };
}

void IapUpdater::iap_start_file(const std::string& path, uint32_t baud) {
  runner_.start_file({}, path, update_job(baud));
}

void IapUpdater::iap_start_memory(const uint8_t* bytes, size_t count, uint32_t baud) {
  runner_.start_memory({}, bytes, count, update_job(baud));
}

void IapUpdater::shutdown() { runner_.shutdown(); }

void IapUpdater::wait_idle() { runner_.wait_idle(); }

void IapUpdater::iap_job(const std::vector<uint8_t>& image, uint32_t baud, UpdateHold& hold) {
  UpdatePort link;
  // Closes the link before reporting, the same order block_transfer keeps.
  auto fail = [&](const char* reason) {
    link.reset();
    report_.fail(reason);
  };
  auto cancelled = [this] { return runner_.cancelled(); };

  const size_t size = image.size();
  report_.logf("", "固件大小: %ld 字节 (%.1f KB)", static_cast<long>(size),
               static_cast<double>(size) / 1024.0);

  const TakeOver taken = hold.take_over();
  const std::string port = taken.port;
  uint32_t b = taken.baud;
  if (port.empty()) {
    fail("未指定串口端口");
    return;
  }

  // A baud of 0 from the takeover means no known rate: the open is skipped and the rate is probed.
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

  // A requested baud of 0 keeps the link's current rate; an equal rate also skips the switch.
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
  steps.cancelled = cancelled;
  // On failure block_transfer has already closed the link and reported.
  if (!block_transfer(exchanger, image, report_, steps)) return;
  report_.log("", "等待设备重启...");
  env_.sleep(env_.timing.restart_pause_ms);
  report_.log("", "重新连接设备...");
  // Skipped while the runner stops, so shutdown does not wait for a probe.
  if (!runner_.stopping()) reconnect(port, b, hold);
}

void IapUpdater::reconnect(const std::string& port, uint32_t baud, UpdateHold& hold) {
  UpdatePort probe;
  const uint32_t rate = update_probe_baud(env_, port, baud, &probe);
  if (rate == 0 || !probe) {
    report_.log("warn", "自动重连失败，请手动连接");
    return;
  }
  // The probe's port is closed first, because give_back reopens the same port for the shell.
  probe.reset();
  // "serial_connected" comes with a reopened connection; a failed reopen says nothing more.
  // A board job still on this connection reopens it when it ends (kDeferred).
  const ShellOutcome out = hold.give_back(port, rate, true);
  if (out.ok()) {
    report_.logf("info", "已重连 @ %lu", static_cast<unsigned long>(out.baud));
  } else if (out.result == ShellResult::kStartFailed) {
    report_.log("warn", "自动重连失败，请手动连接");
  }
}

}  // namespace zarn
