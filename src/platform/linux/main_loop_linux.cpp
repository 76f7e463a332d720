// Main-thread loop: poll over an eventfd (posted work and quit), a signalfd (SIGINT,
// SIGTERM), one timerfd per timer, and the sources (bus connections) added to it.
#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/main_loop_linux.h"
#include "platform/linux/power_linux.h"
#include "platform/linux/syscall_linux.h"

namespace zarn::platform {
namespace {

struct Timer {
  int fd = -1;
  bool repeat = false;
  uint64_t generation = 0;  // tells a restarted timer from the one poll reported
  std::function<void()> fn;
};

class PollMainLoop final : public FdMainLoop {
 public:
  PollMainLoop(Event& shutdown, int wake_fd, int signal_fd)
      : shutdown_(shutdown), wake_fd_(wake_fd), signal_fd_(signal_fd) {}

  ~PollMainLoop() override {
    power_.reset();  // removes its source while the sources are still there
    for (auto& [id, t] : timers_) ::close(t.fd);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    ::close(signal_fd_);
    ::close(wake_fd_);
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ended_) {
        queue_.push_back(std::move(work));
        wake();
        return;
      }
    }
    // The loop is gone: `work` is destroyed here, outside the lock, without running.
  }

  void set_timer(unsigned id, uint32_t ms, bool repeat, std::function<void()> fn) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      if (fd < 0) return;
      it = timers_.emplace(id, Timer{}).first;
      it->second.fd = fd;
    }
    Timer& t = it->second;
    t.repeat = repeat;
    t.generation = ++generation_;
    t.fn = std::move(fn);
    // A zero time would disarm a timerfd; the shortest real period is 1 ms.
    const uint32_t period = ms == 0 ? 1 : ms;
    const timespec ts{static_cast<time_t>(period / 1000), static_cast<long>(period % 1000) * 1000000L};
    itimerspec its{};
    its.it_value = ts;
    if (repeat) its.it_interval = ts;
    // Re-arming also clears an expiry of the old setting that has not been read yet.
    ::timerfd_settime(t.fd, 0, &its, nullptr);
  }

  void kill_timer(unsigned id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    ::close(it->second.fd);
    timers_.erase(it);
  }

  bool watch_ports(const std::string& port_dir, std::function<void()> on_change) override {
    if (inotify_fd_ < 0) {
      inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (inotify_fd_ < 0) return false;
    }
    // Entries appearing or going: device nodes, and the links a port directory holds.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (::inotify_add_watch(inotify_fd_, port_dir.c_str(), mask) < 0) return false;
    // /dev holds every device of the machine: only terminals can be serial ports.
    only_tty_names_ = (port_dir == "/dev" || port_dir == "/dev/");
    on_ports_ = std::move(on_change);
    return true;
  }

  bool watch_power(std::function<void(PowerChange)> fn) override {
    if (power_ && power_->open()) {
      power_->set_handler(std::move(fn));
      return true;
    }
    power_.reset();
    power_ = open_power_watch(*this, std::move(fn));
    return power_ != nullptr;
  }

  unsigned add_source(PollSource source) override {
    const unsigned key = ++source_keys_;
    sources_.emplace(key, std::move(source));
    return key;
  }

  void remove_source(unsigned key) override { sources_.erase(key); }

  int run() override {
    std::vector<pollfd> fds;
    std::vector<std::pair<unsigned, uint64_t>> polled;  // timer id and generation per fd
    struct PolledSource {
      unsigned key;
      size_t index;  // in fds, or SIZE_MAX without a descriptor
      uint64_t deadline_ms;
    };
    std::vector<PolledSource> polled_sources;
    while (!quit_.load()) {
      fds.clear();
      polled.clear();
      polled_sources.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({signal_fd_, POLLIN, 0});
      for (const auto& [id, t] : timers_) {
        fds.push_back({t.fd, POLLIN, 0});
        polled.emplace_back(id, t.generation);
      }
      const size_t inotify_index = fds.size();
      if (inotify_fd_ >= 0) fds.push_back({inotify_fd_, POLLIN, 0});
      uint64_t first_deadline = UINT64_MAX;
      for (auto& [key, source] : sources_) {
        int fd = -1;
        short events = 0;
        uint64_t deadline = UINT64_MAX;
        if (source.prepare) source.prepare(&fd, &events, &deadline);
        size_t index = SIZE_MAX;
        if (fd >= 0) {
          index = fds.size();
          fds.push_back({fd, events, 0});
        }
        polled_sources.push_back({key, index, deadline});
        if (deadline < first_deadline) first_deadline = deadline;
      }
      uint32_t wait_ms = kWaitForever;
      if (first_deadline != UINT64_MAX) {
        const uint64_t now = detail::monotonic_ms();
        wait_ms = first_deadline <= now ? 0
                  : static_cast<uint32_t>(std::min<uint64_t>(first_deadline - now, 60000));
      }
      if (detail::poll_for(fds.data(), fds.size(), wait_ms) < 0) break;
      if (inotify_fd_ >= 0 && (fds[inotify_index].revents & POLLIN)) drain_port_events();

      if (fds[1].revents & POLLIN) drain_signals();
      if (fds[0].revents & POLLIN) run_posted();
      for (size_t i = 0; i < polled.size() && !quit_.load(); ++i) {
        if (fds[i + 2].revents & POLLIN) fire_timer(polled[i].first, polled[i].second);
      }
      const uint64_t now = detail::monotonic_ms();
      for (const PolledSource& p : polled_sources) {
        if (quit_.load()) break;
        const bool ready = p.index != SIZE_MAX && fds[p.index].revents != 0;
        if (!ready && p.deadline_ms > now) continue;
        // A callback may have removed the source meanwhile.
        auto it = sources_.find(p.key);
        if (it != sources_.end() && it->second.dispatch) {
          std::function<void()> dispatch = it->second.dispatch;
          dispatch();
        }
      }
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      dropped.swap(queue_);
    }
    dropped.clear();
    shutdown_.set();
    return 0;
  }

  void quit() override {
    quit_.store(true);
    std::lock_guard<std::mutex> lock(mu_);
    wake();
  }

 private:
  // Caller holds mu_ (or is the only thread), so writes never outlive the descriptor.
  void wake() {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void drain_signals() {
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      quit_.store(true);
    }
  }

  void run_posted() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(queue_);
    }
    // After quit nothing more runs (as with messages to a destroyed window); what is left
    // of the batch is destroyed on return.
    while (!batch.empty() && !quit_.load()) {
      std::function<void()> work = std::move(batch.front());
      batch.pop_front();
      work();
    }
  }

  void drain_port_events() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        const char* name = ev->len ? ev->name : "";
        if (!only_tty_names_ || std::strncmp(name, "tty", 3) == 0) changed = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (changed && on_ports_ && !quit_.load()) on_ports_();
  }

  void fire_timer(unsigned id, uint64_t generation) {
    auto it = timers_.find(id);
    // Killed or restarted by an earlier callback of this round: not this expiry's timer.
    if (it == timers_.end() || it->second.generation != generation) return;
    uint64_t expirations = 0;
    if (::read(it->second.fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
      return;
    }
    if (!it->second.repeat) {
      std::function<void()> fn = std::move(it->second.fn);
      kill_timer(id);
      fn();
      return;
    }
    // A copy: the callback may kill or restart its own timer.
    std::function<void()> fn = it->second.fn;
    fn();
  }

  Event& shutdown_;
  const int wake_fd_;
  const int signal_fd_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;  // guards queue_ and ended_
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  // Main thread only.
  std::map<unsigned, Timer> timers_;
  uint64_t generation_ = 0;
  int inotify_fd_ = -1;
  bool only_tty_names_ = false;
  std::function<void()> on_ports_;
  std::map<unsigned, PollSource> sources_;
  unsigned source_keys_ = 0;
  std::unique_ptr<PowerWatch> power_;
};

}  // namespace

std::unique_ptr<MainLoop> create_main_loop(Event& shutdown) {
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  // The entry point blocks these before any thread starts; blocking them here too keeps the
  // loop's own thread right when it is used elsewhere (tests).
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &quit_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return nullptr;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(signal_fd);
    return nullptr;
  }
  return std::make_unique<PollMainLoop>(shutdown, wake_fd, signal_fd);
}

}  // namespace zarn::platform
