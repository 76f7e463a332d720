#include "shell/device_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/probe.h"
#include "device/replies.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "platform/event.h"
#include "shell/shell_owner.h"
#include "shell/shell_state.h"

namespace zarn {
namespace {

using fakes::FakeClock;
using fakes::FakeSerialBus;

// The device link, the shell owner and the follower on the fake serial bus; the ports the
// machine lists and their USB identities are the fixture's.
class FollowerTest : public ::testing::Test {
 protected:
  FollowerTest() {
    bus.add_port("ttyR0");
    bus.add_port("ttyR1");
    link.slots.router.set_listeners({&replies});  // lost slot devices reach the UI
    link.list_ports = [this] { return ports; };
    link.usb_identity = [this](const std::string& port, platform::UsbIdentity* out) {
      for (const auto& [name, id] : identities) {
        if (name == port) {
          *out = id;
          return true;
        }
      }
      return false;
    };
    FollowerEnv e;
    e.link = &link;
    e.owner = &owner;
    e.log = log.log();
    e.events = &ui;
    e.retry = [this](bool on) { retrying = on; };
    follower = std::make_unique<DeviceFollower>(e);
  }
  ~FollowerTest() override {
    link.slots.close_all();
    serial_close(link.main);
  }

  ShellOwnerEnv owner_env() {
    ShellOwnerEnv e;
    e.slots = &link.slots;
    e.log = log.log();
    e.events = &ui;
    e.shutdown = &stop;
    e.link = &link;
    return e;
  }
  // The event lines since the last call.
  std::vector<std::string> fresh() {
    const std::vector<std::string> all = ui.lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  bool connected() {
    std::lock_guard<std::mutex> g(shell.lock());
    return shell.main.connected;
  }

  fakes::LogCapture log;
  FakeClock clock{fakes::kSerialClockStartMs};
  FakeSerialBus bus{clock, log.log()};
  platform::Event stop;
  fakes::FakeUi ui;
  DeviceLink link{&stop, bus.env()};
  ReplyForwarder replies{&ui, log.log()};
  ShellState shell;
  ShellOwner owner{shell, link.main, owner_env()};
  std::unique_ptr<DeviceFollower> follower;
  std::vector<std::string> ports{"ttyR0", "ttyR1"};
  std::vector<std::pair<std::string, platform::UsbIdentity>> identities;
  bool retrying = false;
  size_t seen_ = 0;
};

const char kDisconnected[] = "{\"type\":\"serial_disconnected\"}";

// After a resume, a connection whose port no longer works is closed as lost, followed or
// not; a working one stays.
TEST_F(FollowerTest, ResumeClosesADeadConnectionAsLost) {
  ASSERT_TRUE(owner.connect("ttyR0", 115200, {}).ok());
  ASSERT_EQ(slot_attach(link.slots, 1, "ttyR1", 115200), 1);
  fresh();
  follower->on_resume();  // both still work
  EXPECT_TRUE(connected());
  EXPECT_TRUE(link.slots.slot[1].connected.load());
  EXPECT_EQ(fresh(), std::vector<std::string>{});

  bus.fail_error_queries_after(0);
  const int closed = bus.ports_closed();
  follower->on_resume();
  EXPECT_FALSE(connected());
  EXPECT_FALSE(link.main.is_open());
  EXPECT_FALSE(link.slots.slot[1].connection.load());
  EXPECT_EQ(bus.ports_closed(), closed + 2);  // no dead handle stays open
  EXPECT_EQ(fresh(), (std::vector<std::string>{
                            kDisconnected,
                            "{\"type\":\"device_lost\",\"dev\":1,\"role\":\"none\",\"message\":\"设备已断开\"}"}));
  EXPECT_FALSE(follower->waiting());  // following is off
  EXPECT_FALSE(retrying);
}

// With following on, the lost main connection is awaited and connected again at its rate
// when a look finds it; the tooltip says the driver waits meanwhile.
TEST_F(FollowerTest, AwaitedMainConnectionComesBackAtItsRate) {
  follower->set_enabled(true);
  ASSERT_TRUE(owner.connect("ttyR0", 115200, {}).ok());
  ports = {"ttyR1"};  // gone from the machine
  follower->on_lost(kMainConnectionSlot, link.main.generation());
  EXPECT_FALSE(connected());
  EXPECT_TRUE(follower->waiting());
  EXPECT_TRUE(retrying);
  EXPECT_NE(shell.tooltip().find("等待设备重新连接"), std::string::npos) << shell.tooltip();
  follower->look();  // not back yet
  EXPECT_FALSE(connected());
  ports = {"ttyR0", "ttyR1"};
  fresh();
  follower->look();
  EXPECT_TRUE(connected());
  const std::vector<std::string> back = fresh();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], "{\"type\":\"serial_connected\",\"port\":\"ttyR0\",\"baud\":115200}");
  EXPECT_EQ(back[1].rfind("{\"type\":\"device_list\",", 0), 0u) << back[1];
  EXPECT_FALSE(follower->waiting());
  EXPECT_FALSE(retrying);
  EXPECT_EQ(shell.tooltip().find("等待"), std::string::npos) << shell.tooltip();
}

// A device is found by its USB identity under another name; a port of another identity
// under its old name is never opened; a user's disconnect ends waiting.
TEST_F(FollowerTest, FollowsTheUsbIdentityAndNeverAnotherDevice) {
  bus.add_port("ttyR2");
  const platform::UsbIdentity ours{0x5A52, 0x4D01, "SN-OURS"};
  const platform::UsbIdentity other{0x5A52, 0x4D01, "SN-OTHER"};
  identities = {{"ttyR0", ours}};
  follower->set_enabled(true);
  ASSERT_TRUE(owner.connect("ttyR0", 115200, {}).ok());
  follower->on_lost(kMainConnectionSlot, link.main.generation());
  // The old name now belongs to another device; ours is not there yet.
  identities = {{"ttyR0", other}};
  ports = {"ttyR0", "ttyR1"};
  const size_t opens = bus.opens().size();
  follower->look();
  EXPECT_FALSE(connected());
  EXPECT_EQ(bus.opens().size(), opens);
  // Ours came back as ttyR2.
  identities = {{"ttyR0", other}, {"ttyR2", ours}};
  ports = {"ttyR0", "ttyR1", "ttyR2"};
  follower->look();
  EXPECT_TRUE(connected());
  EXPECT_EQ(link.main.port_name(), "ttyR2");
  // Lost again, then disconnected by the user: not connected again when it is back.
  follower->on_lost(kMainConnectionSlot, link.main.generation());
  ASSERT_TRUE(owner.disconnect().ok());
  follower->look();
  EXPECT_FALSE(connected());
  EXPECT_FALSE(follower->waiting());
}

// A slot device returns to its slot with the role set by hand; switching following off
// forgets it.
TEST_F(FollowerTest, SlotDeviceReturnsWithItsRole) {
  follower->set_enabled(true);
  ASSERT_EQ(slot_attach(link.slots, 0, "ttyR1", 115200), 0);
  ASSERT_TRUE(slot_set_role(link.slots, 0, ROLE_KBD));
  const int gen = link.slots.slot[0].connection.load()->generation();
  follower->on_lost(1, gen);  // another slot's notice: stale
  EXPECT_TRUE(link.slots.slot[0].connected.load());
  follower->on_lost(0, gen + 1);  // a later generation than this connection's: stale
  EXPECT_TRUE(link.slots.slot[0].connected.load());
  ports = {"ttyR0"};
  follower->on_lost(0, gen);
  EXPECT_FALSE(link.slots.slot[0].connected.load());
  EXPECT_TRUE(follower->waiting());
  ports = {"ttyR0", "ttyR1"};
  fresh();
  follower->look();
  ASSERT_TRUE(link.slots.slot[0].connected.load());
  EXPECT_EQ(link.slots.slot[0].role.load(), ROLE_KBD);
  EXPECT_TRUE(link.slots.slot[0].manual.load());
  EXPECT_EQ(fresh().at(0), "{\"type\":\"device_attached\",\"dev\":0,\"port\":\"ttyR1\",\"baud\":115200}");
  // Lost again and following switched off: it stays lost.
  follower->on_lost(0, link.slots.slot[0].connection.load()->generation());
  follower->set_enabled(false);
  EXPECT_FALSE(follower->waiting());
  follower->look();
  EXPECT_FALSE(link.slots.slot[0].connected.load());
}

}  // namespace
}  // namespace zarn
