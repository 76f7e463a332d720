#pragma once
// What both update jobs share around their own steps: the running and cancel flags, the hold
// of the main serial connection, the job's thread (the firmware file read on it), and the
// failure a UI still gets when the thread cannot start or an exception ends it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "shell/shell_owner.h"
#include "update/block_transfer.h"
#include "update/update_env.h"

namespace zarn {

// One per update owner (IapUpdater, TowmcuUpdater). It uses the owner's env and reporter by
// reference, so the owner declares it after them; its threads run the owner's job steps, so
// the owner's destructor ends it (shutdown) before anything else goes.
class UpdateJobRunner {
 public:
  // The job's own steps, on its thread: the image to flash and the job's hold.
  using Job = std::function<void(std::vector<uint8_t>& image, UpdateHold& hold)>;

  // `env` and `report` are the owner's. `thread_name` names the job's thread in the log;
  // `no_thread_log` is the log file line written when that thread cannot be created.
  UpdateJobRunner(const UpdateEnv& env, const TransferReporter& report, UpdateJob kind,
                  const char* thread_name, const char* no_thread_log);
  ~UpdateJobRunner();  // ends like shutdown()
  UpdateJobRunner(const UpdateJobRunner&) = delete;
  UpdateJobRunner& operator=(const UpdateJobRunner&) = delete;

  bool running() const { return running_.load(std::memory_order_acquire); }
  // A cancel, or shutdown (which also cancels).
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
  void request_cancel() { cancel_.store(true, std::memory_order_release); }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Set by shutdown(); the jobs' pauses and link waits end on it.
  platform::Event& stop_event() { return stop_event_; }
  const platform::Event& stop_event() const { return stop_event_; }

  // Pipe thread: whether a start must be refused because an update job already works on the
  // connection this one would use: this owner's job runs, or another job holds the main
  // serial connection that this one takes over (the device's job always takes it; the
  // board's when `board_port` is the port the main connection was last opened on).
  bool busy(const std::string& board_port = {}) const;

  // Pipe thread: true, with the refusal reported as a failed job ("固件数据过大: ..."), when
  // an image of `count` bytes is too large to flash. A memory start checks this before it
  // decodes anything.
  bool refuse_oversized(size_t count) const;

  // Pipe thread; nothing happens while this owner's job runs. The flags are set and the hold
  // made before the thread exists, so a second start is refused and an early cancel counts.
  // A file is read on the job's thread, before any port is touched.
  void start_file(const std::string& board_port, const std::string& path, Job job);
  // An empty or too large image is refused without a job.
  void start_memory(const std::string& board_port, const uint8_t* bytes, size_t count,
                    Job job);

  // A short job of the owner's (no flags, no hold) on a thread of its own, guarded like the
  // update job; false when shutdown has begun or no thread can be created.
  bool spawn(const char* name, std::function<void()> body);

  // Cancels, cuts pauses short, joins every thread; no job starts afterwards.
  void shutdown();
  // Until no thread of this runner runs (tests).
  void wait_idle();

 private:
  struct Launch;
  struct JobThread {
    std::thread thread;
    std::atomic<bool> done{false};  // its body has returned: joining does not wait
  };

  void launch(const std::string& board_port, std::shared_ptr<Launch> l);
  void run(Launch& l);
  // The hold ends before the flag clears: a next job's hold must not be ended by this one.
  void finish(Launch& l);
  bool start_thread(std::thread& thread, std::function<void()> body) const;

  const UpdateEnv& env_;
  const TransferReporter& report_;
  const UpdateJob kind_;
  const char* const thread_name_;
  const char* const no_thread_log_;
  platform::Event stop_event_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};
  std::mutex threads_mu_;  // guards threads_ and the stopping_ check of spawn
  std::list<JobThread> threads_;
};

}  // namespace zarn
