// Sleep and resume from logind: PrepareForSleep(true) before the machine sleeps,
// PrepareForSleep(false) after it woke. Only logind may say so: the signal counts when its
// sender is the connection that owns org.freedesktop.login1 right now. The bus daemon
// applies a sender match only to broadcasts; a signal addressed to us directly passes it, and
// sd-bus itself cannot tell which unique name owns a well-known one, so we follow the owner
// (GetNameOwner, then NameOwnerChanged) and compare.
#include "platform/linux/power_linux.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/syscall_linux.h"

namespace zarn::platform {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kSleepRule[] =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
constexpr char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
// How long start-up may wait for the bus to accept us and answer, in all.
constexpr uint64_t kConnectMs = 2000;
// Messages handled per dispatch before the loop gets a turn.
constexpr int kProcessBatch = 64;

class LogindPowerWatch final : public PowerWatch {
 public:
  LogindPowerWatch(FdMainLoop& loop, sd_bus* bus, std::function<void(MainLoop::PowerChange)> fn)
      : loop_(loop), bus_(bus), fn_(std::move(fn)) {}

  ~LogindPowerWatch() override {
    if (source_ != 0) loop_.remove_source(source_);
    sd_bus_slot_unref(sleep_match_);
    sd_bus_slot_unref(owner_match_);
    // Nothing of ours waits to be sent; a flush would wait out the bus's own time-outs on a
    // daemon that never answered.
    sd_bus_close_unref(bus_);
  }

  LogindPowerWatch(const LogindPowerWatch&) = delete;
  LogindPowerWatch& operator=(const LogindPowerWatch&) = delete;

  bool start() {
    if (!wait_ready()) return false;
    // From here every call waits at most what is left of the connect bound.
    const uint64_t now = detail::monotonic_ms();
    const uint64_t left_ms = deadline_ms_ > now ? deadline_ms_ - now : 1;
    sd_bus_set_method_call_timeout(bus_, left_ms * 1000);
    // The owner match first: a change after GetNameOwner's answer then still reaches us.
    if (sd_bus_add_match(bus_, &owner_match_, kOwnerRule, &LogindPowerWatch::on_owner_changed,
                         this) < 0) {
      return false;
    }
    if (sd_bus_add_match(bus_, &sleep_match_, kSleepRule, &LogindPowerWatch::on_sleep, this) < 0) {
      return false;
    }
    if (!read_owner()) return false;
    source_ = loop_.add_source(PollSource{
        [this](int* fd, short* events, uint64_t* deadline_ms) { prepare(fd, events, deadline_ms); },
        [this] { process(); }});
    return true;
  }

  void set_handler(std::function<void(MainLoop::PowerChange)> fn) override { fn_ = std::move(fn); }

  bool open() const override { return sd_bus_is_open(bus_) > 0; }

 private:
  bool wait_ready() {
    deadline_ms_ = detail::monotonic_ms() + kConnectMs;
    for (;;) {
      const int ready = sd_bus_is_ready(bus_);
      if (ready > 0) return true;
      if (ready < 0) return false;
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      const uint64_t now = detail::monotonic_ms();
      if (now >= deadline_ms_) return false;
      if (sd_bus_wait(bus_, (deadline_ms_ - now) * 1000) < 0) return false;
    }
  }

  // The current owner's unique name; none yet is no error (logind may start later).
  bool read_owner() {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
                               &error, &reply, "s", kLogindName);
    bool ok = true;
    if (r >= 0) {
      const char* owner = nullptr;
      if (sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) owner_ = owner;
    } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      owner_.clear();
    } else {
      ok = false;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
  }

  void prepare(int* fd, short* events, uint64_t* deadline_ms) {
    // A bus whose daemon went away is not polled again; no more notices come.
    if (sd_bus_is_open(bus_) <= 0) {
      *fd = -1;
      return;
    }
    *fd = sd_bus_get_fd(bus_);
    const int e = sd_bus_get_events(bus_);
    *events = static_cast<short>(e < 0 ? 0 : e);
    uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) *deadline_ms = usec / 1000;
    if (pending_) *deadline_ms = 0;
  }

  void process() {
    pending_ = false;
    for (int i = 0; i < kProcessBatch; ++i) {
      if (sd_bus_process(bus_, nullptr) <= 0) return;
    }
    pending_ = true;  // more queued: the next round goes on without waiting
  }

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerWatch*>(userdata);
    // Only the bus daemon itself sends as org.freedesktop.DBus; peers carry unique names.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::string(sender) != kBusName) return 0;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::string(name) == kLogindName) self->owner_ = new_owner;
    return 0;
  }

  static int on_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerWatch*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || self->owner_.empty() || self->owner_ != sender) return 0;
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    // A copy: the handler may replace itself.
    const std::function<void(MainLoop::PowerChange)> fn = self->fn_;
    if (fn) fn(sleeping ? MainLoop::PowerChange::kSuspend : MainLoop::PowerChange::kResume);
    return 0;
  }

  FdMainLoop& loop_;
  sd_bus* bus_;  // owned
  std::function<void(MainLoop::PowerChange)> fn_;
  sd_bus_slot* sleep_match_ = nullptr;
  sd_bus_slot* owner_match_ = nullptr;
  std::string owner_;  // unique name owning org.freedesktop.login1; empty: nobody
  unsigned source_ = 0;
  bool pending_ = false;
  uint64_t deadline_ms_ = 0;
};

}  // namespace

std::unique_ptr<PowerWatch> open_power_watch(FdMainLoop& loop,
                                             std::function<void(MainLoop::PowerChange)> fn) {
  sd_bus* bus = nullptr;
  // Honours DBUS_SYSTEM_BUS_ADDRESS. A missing socket fails here at once.
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  auto watch = std::make_unique<LogindPowerWatch>(loop, bus, std::move(fn));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace zarn::platform
