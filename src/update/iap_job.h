#pragma once
// The device firmware update job: takes the device's port over from the main serial
// connection, erases, programs and verifies the image block by block over the update link,
// ends the update and reconnects the main serial connection. Reports through pipe events
// ("iap_log", "iap_progress", "iap_done", "serial_connected").
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/block_transfer.h"
#include "update/update_env.h"

namespace zarn {

// Owner of the device update: its flags and its job thread. One per driver; tests build
// their own with a fake environment.
class IapUpdater {
 public:
  explicit IapUpdater(UpdateEnv env);
  // Ends like shutdown().
  ~IapUpdater();
  IapUpdater(const IapUpdater&) = delete;
  IapUpdater& operator=(const IapUpdater&) = delete;

  bool running() const { return iap_running_.load(std::memory_order_acquire); }
  // "iap_cancel": takes effect before the next block.
  void request_cancel() { iap_cancel_requested_.store(true, std::memory_order_release); }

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
  // The job thread: `path` is read there when from_file, else `image` is the firmware.
  void launch(bool from_file, std::string path, std::vector<uint8_t> image, uint32_t baud);
  // The job's reason to end early: a cancel, or shutdown (which also cancels).
  bool cancelled() const { return iap_cancel_requested_.load(std::memory_order_acquire); }
  void iap_job(std::vector<uint8_t> image, uint32_t baud);
  void reconnect(const std::string& port, uint32_t baud);

  UpdateEnv env_;  // its sleep cuts pauses short on shutdown unless a test gave its own
  // "iap_log" lines (also written to the log file), "iap_progress", "iap_done".
  TransferReporter report_;
  platform::Event wake_;  // set by shutdown()
  std::atomic<bool> iap_running_{false};
  std::atomic<bool> iap_cancel_requested_{false};
  std::atomic<bool> stopping_{false};
  std::mutex thread_mu_;  // guards job_
  std::thread job_;
};

}  // namespace zarn
