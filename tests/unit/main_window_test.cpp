// The main thread's notices: the main serial connection's loss and the port-change timer.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/shell_state.h"
#include "shell/shell_owner.h"
#include "device/serial_connection.h"
#include "fakes/fake_main_loop.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "pipe/driver_parts.h"

namespace zarn {
namespace {

// Connects a MainWindow to a fake serial bus, a SerialConnection on it, shell state and a
// ShellOwner that writes UI events into the fake UI. Members are built in declaration order, so
// clock_ and log_ exist before bus_, and bus_ exists before conn_, which is built from its env.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest()
      : bus_(clock_, log_.log()),
        conn_(bus_.env()),
        owner_(shell_, conn_, [&] {
          ShellOwnerEnv e;
          e.log = log_.log();
          e.events = &ui_;
          return e;
        }()),
        window_(loop_, parts_) {
    bus_.add_port("COM5");
    parts_.events = &ui_;
    parts_.owner = &owner_;
    // The window's port list comes from ports_, which each test sets before it triggers a port
    // change.
    parts_.enum_ports = [this] { return ports_; };
  }
  // Closes the connection in the destructor body, before any member is destroyed.
  ~MainWindowTest() override { serial_close(conn_); }

  // The state a successful connect leaves behind.
  void connect_main() {
    ASSERT_TRUE(serial_open(conn_, "COM5", 115200));
    ASSERT_TRUE(serial_start(conn_, nullptr));
    // Sets the shell fields too, because on_serial_lost acts only while shell_.main.connected is
    // true, as the stale-notice test shows.
    shell_.main.connected = true;
    shell_.set_main_port("COM5");
    shell_.main.baud = 115200;
  }

  fakes::LogCapture log_;
  fakes::FakeUi ui_;
  fakes::FakeClock clock_{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus_;
  SerialConnection conn_;
  test::FakeMainLoop loop_;
  ShellState shell_;
  ShellOwner owner_;
  DriverParts parts_;
  MainWindow window_;
  std::vector<std::string> ports_;
};

// The first notice, carrying the current generation, closes the port, clears connected, resets the
// tooltip and writes one serial_disconnected event. The second finds nothing connected and writes
// nothing more.
TEST_F(MainWindowTest, LossOfTheCurrentConnectionIsReportedOnce) {
  connect_main();
  const int gen = conn_.generation();
  window_.on_serial_lost(gen);
  window_.on_serial_lost(gen);  // a second notice finds it disconnected
  EXPECT_FALSE(conn_.is_open());
  EXPECT_FALSE(shell_.main.connected);
  EXPECT_EQ(shell_.tooltip(), "ZARN 8K Driver - 未连接");
  EXPECT_EQ(ui_.written(), "{\"type\":\"serial_disconnected\"}\n");
}

// An older generation is ignored. So is the current one once shell state says not connected.
// Neither one closes the port or writes an event.
TEST_F(MainWindowTest, StaleOrUnconnectedNoticesAreIgnored) {
  connect_main();
  window_.on_serial_lost(conn_.generation() - 1);  // from an earlier start
  EXPECT_TRUE(conn_.is_open());
  EXPECT_TRUE(shell_.main.connected);
  shell_.main.connected = false;                   // e.g. after a failed rate switch
  window_.on_serial_lost(conn_.generation());
  EXPECT_TRUE(conn_.is_open());
  EXPECT_EQ(ui_.written(), "");
}

TEST_F(MainWindowTest, UnplugPostsTheNoticeThatCleansUp) {
  // The loss notice only posts work onto the loop, so the cleanup runs when the test drains the
  // queue.
  conn_.set_loss_notice([this](int g) { loop_.post([this, g] { window_.on_serial_lost(g); }); });
  connect_main();
  bus_.unplug("COM5");
  // The notice comes from the reader thread; poll the loop's queue, not under the bus lock.
  for (int i = 0; i < 1000 && loop_.posted_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(loop_.posted_count(), 1u);
  loop_.run_posted();
  EXPECT_EQ(ui_.written(), "{\"type\":\"serial_disconnected\"}\n");
}

// Three quick changes leave a single 400 ms one-shot timer. Only when it fires does the window
// enumerate ports and write both ports_changed and ports_list.
TEST_F(MainWindowTest, PortChangesAreDebouncedIntoOneNotice) {
  ports_ = {"COM3", "COM9"};
  window_.on_port_change();
  window_.on_port_change();
  window_.on_port_change();
  ASSERT_EQ(loop_.timers.size(), 1u);
  EXPECT_EQ(loop_.timers.at(TIMER_PORTS_CHANGED).ms, 400u);
  EXPECT_FALSE(loop_.timers.at(TIMER_PORTS_CHANGED).repeat);
  EXPECT_EQ(ui_.written(), "");
  ASSERT_TRUE(loop_.fire(TIMER_PORTS_CHANGED));
  EXPECT_FALSE(loop_.fire(TIMER_PORTS_CHANGED));  // one-shot
  EXPECT_EQ(ui_.written(),
            "{\"type\":\"ports_changed\",\"ports\":[\"COM3\",\"COM9\"]}\n"
            "{\"type\":\"ports_list\",\"ports\":[\"COM3\",\"COM9\"]}\n");
}

}  // namespace
}  // namespace zarn
