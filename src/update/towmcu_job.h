#pragma once
// The two-MCU board's jobs: firmware update (mode detection, enter-download, IAP port
// hand-over, flashing, reconnection), version query and enter-IAP. Reports through pipe
// events ("iap2_log", "iap2_progress", "iap2_done", "towmcu_version", "iap_entered").
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "update/block_transfer.h"
#include "update/update_env.h"

namespace zarn {

// Owner of the two-MCU jobs: their flags and threads. One per driver.
class TowmcuUpdater {
 public:
  explicit TowmcuUpdater(UpdateEnv env);
  ~TowmcuUpdater();  // ends like shutdown()
  TowmcuUpdater(const TowmcuUpdater&) = delete;
  TowmcuUpdater& operator=(const TowmcuUpdater&) = delete;

  bool running() const { return towmcu_running_.load(std::memory_order_acquire); }
  void request_cancel() { towmcu_cancel_requested_.store(true, std::memory_order_release); }

  // Pipe thread; nothing happens while an update runs.
  void towmcu_start_file(const std::string& port, const std::string& path);
  void towmcu_start_memory(const std::string& port, const uint8_t* bytes, size_t count);
  // Refused with an "iap2_log" warning while an update or another such query runs.
  void start_version_job(const std::string& port);
  void start_enter_iap_job(const std::string& port);

  // Erase, program, verify and end on a port where the board waits for firmware.
  bool towmcu_flash(const std::string& port, const std::vector<uint8_t>& image);

  void shutdown();
  void wait_idle();  // tests: until no job thread runs

 private:
  // The update thread: `path` is read there when from_file, else `image` is the firmware.
  void launch(std::string port, bool from_file, std::string path, std::vector<uint8_t> image);
  // A version or enter-IAP query on a thread of its own; refused while another runs.
  void start_query(const std::string& port, void (TowmcuUpdater::*job)(const std::string&));
  void towmcu_job(const std::string& port, const std::vector<uint8_t>& image);
  void towmcu_version_job(const std::string& port);
  void towmcu_enter_iap_job(const std::string& port);
  // false when shutdown has begun or no thread can be created.
  bool spawn(const char* name, std::function<void()> body);
  void pause(uint32_t ms);
  void reconnect_main(const std::string& port);

  // A job thread and whether its body has returned (then joining it does not wait).
  struct JobThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  UpdateEnv env_;
  // "iap2_log", "iap2_progress", "iap2_done".
  TransferReporter report_;
  platform::Event stop_event_;  // set by shutdown(); cuts the pauses short
  std::atomic<bool> towmcu_running_{false};
  std::atomic<bool> towmcu_cancel_requested_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> query_running_{false};  // a version / enter-IAP query runs
  std::mutex threads_mu_;  // guards threads_
  std::list<JobThread> threads_;
};

}  // namespace zarn
