#pragma once
// The device firmware update job: takes the device's port over from the main serial
// connection, erases, programs and verifies the image block by block over the update link,
// ends the update and reconnects the main serial connection. Reports through pipe events
// ("iap_log", "iap_progress", "iap_done", "serial_connected").
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/block_transfer.h"
#include "update/job_runner.h"
#include "update/update_env.h"

namespace zarn {

// Owner of the device update: its job runner (flags, hold, thread). One per driver; tests
// build their own with a fake environment.
class IapUpdater {
 public:
  explicit IapUpdater(UpdateEnv env);
  // Ends like shutdown().
  ~IapUpdater();
  IapUpdater(const IapUpdater&) = delete;
  IapUpdater& operator=(const IapUpdater&) = delete;

  bool running() const { return runner_.running(); }
  // "iap_cancel": takes effect before the next block.
  void request_cancel() { runner_.request_cancel(); }
  // The start requests' checks (busy, image size) go through it.
  UpdateJobRunner& runner() { return runner_; }
  const UpdateJobRunner& runner() const { return runner_; }

  // Pipe thread. Nothing happens while a job runs; every outcome is reported by events. A
  // file is read on the job's thread (firmware_read_file), before the port is touched.
  void iap_start_file(const std::string& path, uint32_t baud);
  void iap_start_memory(const uint8_t* bytes, size_t count, uint32_t baud);

  // Cancels a running job, cuts its pauses short, and joins it. The job does not reconnect
  // the main serial connection once shutdown has begun.
  void shutdown();

  // Waits until no job runs and its thread has ended (tests).
  void wait_idle();

  const UpdateEnv& env() const { return env_; }

 private:
  UpdateJobRunner::Job update_job(uint32_t baud);
  void iap_job(const std::vector<uint8_t>& image, uint32_t baud, UpdateHold& hold);
  void reconnect(const std::string& port, uint32_t baud, UpdateHold& hold);

  UpdateEnv env_;  // its sleep cuts pauses short on shutdown unless a test gave its own
  // "iap_log" lines (also written to the log file), "iap_progress", "iap_done".
  TransferReporter report_;
  UpdateJobRunner runner_;
};

}  // namespace zarn
