#pragma once
// The two-MCU board's jobs: firmware update (mode detection, enter-download, IAP port
// hand-over, flashing, reconnection), version query and enter-IAP. Reports through pipe
// events ("iap2_log", "iap2_progress", "iap2_done", "towmcu_version", "iap_entered").
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/block_transfer.h"
#include "update/job_runner.h"
#include "update/update_env.h"

namespace zarn {

// Owner of the two-MCU jobs: the update's runner (flags, hold, threads) and the queries' flag.
// One per driver.
class TowmcuUpdater {
 public:
  explicit TowmcuUpdater(UpdateEnv env);
  ~TowmcuUpdater();  // ends like shutdown()
  TowmcuUpdater(const TowmcuUpdater&) = delete;
  TowmcuUpdater& operator=(const TowmcuUpdater&) = delete;

  bool running() const { return runner_.running(); }
  void request_cancel() { runner_.request_cancel(); }
  // The start requests' checks (busy, image size) go through it.
  UpdateJobRunner& runner() { return runner_; }
  const UpdateJobRunner& runner() const { return runner_; }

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
  UpdateJobRunner::Job update_job(const std::string& port);
  // A version or enter-IAP query on a thread of its own; refused while another runs.
  void start_query(const std::string& port, void (TowmcuUpdater::*job)(const std::string&));
  void towmcu_job(const std::string& port, const std::vector<uint8_t>& image, UpdateHold& hold);
  void towmcu_version_job(const std::string& port);
  void towmcu_enter_iap_job(const std::string& port);
  void pause(uint32_t ms);
  void reconnect_main(const std::string& port, UpdateHold& hold);

  UpdateEnv env_;
  // "iap2_log", "iap2_progress", "iap2_done".
  TransferReporter report_;
  UpdateJobRunner runner_;
  std::atomic<bool> query_running_{false};  // a version / enter-IAP query runs
};

}  // namespace zarn
