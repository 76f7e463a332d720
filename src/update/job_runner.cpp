/*
 * Runs one update job at a time for its owner. A start sets the cancel and running flags, makes
 * the hold on the main serial connection and hands a shared Launch to a thread made by spawn. On
 * that thread, run reads the firmware file if one was given, calls the owner's Job with the image
 * and hold, and reports a failure if an exception ended it. finish then releases the image, the
 * hold and the running flag, in that order. Every thread spawn makes is kept in threads_ so
 * wait_idle and shutdown can join it, and once stopping_ is set no launch or spawn goes ahead.
 */
#include "update/job_runner.h"

#include <optional>
#include <system_error>
#include <utility>

#include "diag/log.h"
#include "diag/thread_guard.h"
#include "update/firmware_file.h"

namespace zarn {

// What one start hands its thread. Shared, so that the thread's body stays cheap to copy
// (an image of up to 16 MiB is never copied on the way).
struct UpdateJobRunner::Launch {
  // Empty until launch emplaces it, and reset in finish.
  std::optional<UpdateHold> hold;
  bool from_file = false;
  std::string path;
  std::vector<uint8_t> image;
  Job job;
};

UpdateJobRunner::UpdateJobRunner(const UpdateEnv& env, const TransferReporter& report,
                                 UpdateJob kind, const char* thread_name,
                                 const char* no_thread_log)
    : env_(env),
      report_(report),
      kind_(kind),
      thread_name_(thread_name),
      no_thread_log_(no_thread_log) {}

UpdateJobRunner::~UpdateJobRunner() { shutdown(); }

// A running job of this owner always makes it busy. Otherwise a device job is blocked by any hold
// on the main connection, and a board job only by a hold on `board_port`. Without an owner, only
// the running flag counts.
bool UpdateJobRunner::busy(const std::string& board_port) const {
  if (running()) return true;
  if (env_.owner == nullptr) return false;
  return kind_ == UpdateJob::kDevice ? env_.owner->held() : env_.owner->held_on(board_port);
}

bool UpdateJobRunner::refuse_oversized(size_t count) const {
  if (count <= kFirmwareMaxBytes) return false;
  report_.fail(firmware_memory_error(count).c_str());
  return true;
}

void UpdateJobRunner::start_file(const std::string& board_port, const std::string& path,
                                 Job job) {
  if (running()) return;
  auto l = std::make_shared<Launch>();
  l->from_file = true;
  l->path = path;
  l->job = std::move(job);
  launch(board_port, std::move(l));
}

void UpdateJobRunner::start_memory(const std::string& board_port, const uint8_t* bytes,
                                   size_t count, Job job) {
  if (running()) return;
  // A null pointer is checked as a zero-byte image, so it is refused like an empty one and no byte
  // is read.
  const std::string refusal = firmware_memory_error(bytes == nullptr ? 0 : count);
  if (!refusal.empty()) {
    report_.fail(refusal.c_str());
    return;
  }
  auto l = std::make_shared<Launch>();
  l->image.assign(bytes, bytes + count);
  l->job = std::move(job);
  launch(board_port, std::move(l));
}

void UpdateJobRunner::launch(const std::string& board_port, std::shared_ptr<Launch> l) {
  if (stopping()) return;
  // Both before the thread exists: a second start is refused and an early cancel counts.
  cancel_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  // From here on connect, disconnect and rate switch of a held connection are refused.
  l->hold.emplace(env_.owner, kind_, board_port, &stopping_);
  // The lambda holds the shared Launch, so the Launch lives until the thread's body ends even
  // though this call returns at once.
  if (spawn(thread_name_, [this, l] { run(*l); })) return;
  // During shutdown no failure is reported. Either way finish clears the hold and the flag, so a
  // failed spawn does not block later starts.
  if (!stopping()) {
    log_file(env_.log, "%s", no_thread_log_);
    // The UI waits for the job's end: it gets one.
    report_.fail("升级异常终止");
  }
  finish(*l);
}

void UpdateJobRunner::run(Launch& l) {
  // run_guarded returns false only when the body ended by an exception. A file read error returns
  // normally after reporting its own failure, so the UI gets a single failure.
  const bool whole = run_guarded(env_.log, thread_name_, [&] {
    if (l.from_file) {
      FirmwareImage file = firmware_read_file(l.path);
      if (!file.error.empty()) {
        report_.fail(file.error.c_str());
        return;
      }
      l.image = std::move(file.bytes);
    }
    l.job(l.image, *l.hold);
  });
  if (!whole) report_.fail("升级异常终止");
  finish(l);
}

void UpdateJobRunner::finish(Launch& l) {
  // shrink_to_fit gives the image's memory back now, not when the last owner of the shared Launch
  // lets go.
  l.image.clear();
  l.image.shrink_to_fit();
  l.hold.reset();
  running_.store(false, std::memory_order_release);
}

bool UpdateJobRunner::start_thread(std::thread& thread, std::function<void()> body) const {
  if (env_.start_thread) return env_.start_thread(thread, std::move(body));
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool UpdateJobRunner::spawn(const char* name, std::function<void()> body) {
  std::lock_guard<std::mutex> g(threads_mu_);
  if (stopping()) return false;
  // Threads whose body has returned are joined here, so the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // std::list keeps jt's address stable while other entries are erased or added, so the body can
  // set its done flag through this reference.
  JobThread& jt = threads_.emplace_back();
  const bool started = start_thread(jt.thread, [this, &jt, name, body = std::move(body)] {
    run_guarded(env_.log, name, body);
    jt.done.store(true, std::memory_order_release);
  });
  if (!started) threads_.pop_back();
  return started;
}

void UpdateJobRunner::wait_idle() {
  for (;;) {
    std::list<JobThread> taken;
    {
      std::lock_guard<std::mutex> g(threads_mu_);
      // Threads are joined outside the lock, because a body that calls spawn needs that lock. The
      // loop repeats because threads may be added while the taken ones are being joined.
      taken.splice(taken.end(), threads_);
    }
    if (taken.empty()) return;
    for (JobThread& jt : taken) {
      if (jt.thread.joinable()) jt.thread.join();
    }
  }
}

void UpdateJobRunner::shutdown() {
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    // Set under the lock that spawn checks it with. Every spawn either adds its thread before this
    // point, where wait_idle finds it, or sees the flag and refuses.
    stopping_.store(true, std::memory_order_release);
  }
  cancel_.store(true, std::memory_order_release);
  stop_event_.set();
  wait_idle();
}

}  // namespace zarn
