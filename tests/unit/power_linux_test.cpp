// Sleep and resume notices of the Linux main loop, against a private bus daemon that the
// test starts (DBUS_SYSTEM_BUS_ADDRESS points the loop at it) and connections of its own that
// play logind and an impostor.
#ifdef __linux__

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/main_loop.h"
#include "test_util.h"

extern char** environ;

namespace zarn::platform {
namespace {

using PowerChange = MainLoop::PowerChange;

constexpr char kLogind[] = "org.freedesktop.login1";

// Anyone may own any name and send anything: the loop's own checks are what is tested.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// dbus-daemon --nofork on a socket in a temporary directory; stopped with the object.
class PrivateBus {
 public:
  // Empty address() when the daemon cannot be started; reason() says why.
  PrivateBus() {
    const std::string config_path = (dir_.path() / "bus.conf").string();
    std::string config = kBusConfig;
    config.replace(config.find("@SOCKET@"), 8, (dir_.path() / "bus").string());
    std::ofstream(config_path) << config;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      reason_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string config_arg = "--config-file=" + config_path;
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                    const_cast<char*>("--print-address"), const_cast<char*>("--nofork"),
                    nullptr};
    const int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (r != 0) {
      pid_ = -1;
      ::close(out[0]);
      reason_ = "dbus-daemon cannot be started (" + std::string(std::strerror(r)) +
                "); scripts/setup-debian.sh installs it";
      return;
    }
    // The address is its first line, once the socket listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t nl = line.find('\n');
    if (nl == std::string::npos) {
      reason_ = "dbus-daemon printed no address";
      return;
    }
    address_ = line.substr(0, nl);
  }

  ~PrivateBus() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& address() const { return address_; }
  const std::string& reason() const { return reason_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string reason_;
};

// One client connection of the test's own.
struct Peer {
  explicit Peer(const std::string& address) {
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      bus = sd_bus_flush_close_unref(bus);
    }
  }
  ~Peer() { sd_bus_flush_close_unref(bus); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool own(const char* name) { return sd_bus_request_name(bus, name, 0) >= 0; }
  bool release(const char* name) { return sd_bus_release_name(bus, name) >= 0; }

  std::string unique_name() {
    const char* n = nullptr;
    return sd_bus_get_unique_name(bus, &n) >= 0 && n != nullptr ? n : "";
  }

  // PrepareForSleep(going_to_sleep), to all or to one connection.
  void prepare_for_sleep(bool going_to_sleep, const char* destination = nullptr) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &m, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "PrepareForSleep"),
              0);
    if (destination != nullptr) {
      ASSERT_GE(sd_bus_message_set_destination(m, destination), 0);
    }
    ASSERT_GE(sd_bus_message_append(m, "b", going_to_sleep ? 1 : 0), 0);
    ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
    sd_bus_message_unref(m);
    ASSERT_GE(sd_bus_flush(bus), 0);
  }

  // A round trip to the daemon: everything sent before it has been routed.
  void sync() {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetId", &error, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }

  // Every other client's unique name: the loop's connection is among them.
  std::vector<std::string> other_clients(const std::vector<std::string>& except) {
    std::vector<std::string> out;
    char** names = nullptr;
    if (sd_bus_list_names(bus, &names, nullptr) < 0) return out;
    const std::string self = unique_name();
    for (char** n = names; *n != nullptr; ++n) {
      const std::string name = *n;
      bool skip = name[0] != ':' || name == self;
      for (const std::string& e : except) skip = skip || name == e;
      if (!skip) out.push_back(name);
      free(*n);
    }
    free(names);
    return out;
  }

  sd_bus* bus = nullptr;
};

class ScopedSystemBus {
 public:
  explicit ScopedSystemBus(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedSystemBus() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

const char* name_of(PowerChange c) { return c == PowerChange::kSuspend ? "suspend" : "resume"; }

std::vector<std::string> names_of(const std::vector<PowerChange>& changes) {
  std::vector<std::string> out;
  for (const PowerChange c : changes) out.emplace_back(name_of(c));
  return out;
}

class PowerWatchLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    if (bus_.address().empty()) GTEST_SKIP() << bus_.reason();
    system_bus_.emplace(bus_.address());
    loop_ = create_main_loop(shutdown_);
    ASSERT_NE(loop_, nullptr);
    // A notice that never comes fails its test instead of hanging it.
    loop_->set_timer(99, 10000, false, [this] { loop_->quit(); });
  }
  void TearDown() override {
    loop_.reset();
    system_bus_.reset();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // Watches, runs the loop until `count` notices came (or the guard timer fired).
  bool watch(size_t count) {
    return loop_->watch_power([this, count](PowerChange c) {
      seen_.push_back(c);
      if (seen_.size() == count) loop_->quit();
    });
  }

  PrivateBus bus_;
  std::optional<ScopedSystemBus> system_bus_;
  Event shutdown_;
  sigset_t saved_mask_{};
  std::unique_ptr<MainLoop> loop_;
  std::vector<PowerChange> seen_;
};

TEST_F(PowerWatchLinux, LogindsPrepareForSleepBringsSuspendThenResumeInOrder) {
  Peer logind(bus_.address());
  ASSERT_TRUE(logind.own(kLogind));
  ASSERT_TRUE(watch(2));
  loop_->set_timer(1, 10, false, [&] {
    logind.prepare_for_sleep(true);
    logind.prepare_for_sleep(false);
  });
  loop_->run();
  EXPECT_EQ(names_of(seen_), (std::vector<std::string>{"suspend", "resume"}));
}

TEST_F(PowerWatchLinux, TheSameSignalFromAConnectionWithoutTheNameIsIgnored) {
  Peer logind(bus_.address());
  Peer impostor(bus_.address());
  ASSERT_TRUE(logind.own(kLogind));
  ASSERT_TRUE(watch(1));
  loop_->set_timer(1, 10, false, [&] {
    // Broadcast, and addressed to each other client (the loop's among them): the daemon
    // filters only the broadcast by its sender.
    impostor.prepare_for_sleep(true);
    for (const std::string& to : impostor.other_clients({logind.unique_name()})) {
      impostor.prepare_for_sleep(true, to.c_str());
    }
    impostor.sync();
    // Queued behind whatever got through.
    logind.prepare_for_sleep(false);
  });
  loop_->run();
  EXPECT_EQ(names_of(seen_), (std::vector<std::string>{"resume"}));
}

TEST_F(PowerWatchLinux, FollowsTheNameFromOwnerToOwner) {
  // Nobody owns it at first (logind starting after the driver).
  ASSERT_TRUE(watch(2));
  Peer first(bus_.address());
  Peer second(bus_.address());
  loop_->set_timer(1, 10, false, [&] {
    ASSERT_TRUE(first.own(kLogind));
    first.prepare_for_sleep(true);
    ASSERT_TRUE(first.release(kLogind));
    // No longer the owner: ignored, also when sent to the loop directly.
    first.prepare_for_sleep(true);
    for (const std::string& to : first.other_clients({second.unique_name()})) {
      first.prepare_for_sleep(true, to.c_str());
    }
    first.sync();
    ASSERT_TRUE(second.own(kLogind));
    second.prepare_for_sleep(false);
  });
  loop_->run();
  EXPECT_EQ(names_of(seen_), (std::vector<std::string>{"suspend", "resume"}));
}

TEST_F(PowerWatchLinux, ALaterWatchReplacesTheHandler) {
  Peer logind(bus_.address());
  ASSERT_TRUE(logind.own(kLogind));
  int first_calls = 0;
  ASSERT_TRUE(loop_->watch_power([&](PowerChange) { ++first_calls; }));
  ASSERT_TRUE(watch(1));
  loop_->set_timer(1, 10, false, [&] { logind.prepare_for_sleep(true); });
  loop_->run();
  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(names_of(seen_), (std::vector<std::string>{"suspend"}));
}

// Without a usable system bus there are no notices, and start-up goes on.
TEST(PowerWatchLinuxNoBus, UnreachableBusGivesFalse) {
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  test::TempDir dir;
  // A socket that listens but never answers: the connect is bounded.
  const std::string silent = (dir.path() / "silent").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const struct {
    const char* what;
    std::string address;
  } cases[] = {
      {"no socket", "unix:path=" + (dir.path() / "missing").string()},
      {"nobody answers", "unix:path=" + silent},
      {"not an address", "bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSystemBus env(c.address);
    Event shutdown;
    std::unique_ptr<MainLoop> loop = create_main_loop(shutdown);
    ASSERT_NE(loop, nullptr);
    EXPECT_FALSE(loop->watch_power([](PowerChange) {}));
  }
  ::close(listener);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace zarn::platform

#endif  // __linux__
