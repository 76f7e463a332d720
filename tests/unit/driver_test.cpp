// The driver's owners wired together, and the order of its shutdown.
#include "app/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_pipe_transport.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

class DriverTest : public ::testing::Test {
 protected:
  DriverTest()
      : bus(clock, log.log()),
        pipe(std::make_shared<test::FakePipeTransport::State>()),
        driver(*log.log(), std::make_unique<test::FakePipeTransport>(pipe), bus.env()) {
    bus.add_port("ttyD0", /*with_device=*/false);
  }

  fakes::LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  std::shared_ptr<test::FakePipeTransport::State> pipe;
  Driver driver;
};

// Bounded polling, for failures only.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

TEST_F(DriverTest, TheWritersDrainIsLoggedBeforeTheDriverStops) {
  driver.start();
  ASSERT_TRUE(serial_open(driver.main_serial, "ttyD0", 115200));
  ASSERT_TRUE(serial_start(driver.main_serial, &driver.shutdown));
  // The first frame sticks in the port; two more wait behind it in the queue.
  bus.hold_writes(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serial_send_json(driver.main_serial, "{\"cmd\":46}"));
  ASSERT_TRUE(bus.wait_write_blocked());
  std::thread stopper([this] { driver.stop(); });
  // Once the writer is told to stop, the stuck write completes and the rest is drained.
  ASSERT_TRUE(eventually([this] { return !driver.main_serial.writer_running(); }));
  bus.hold_writes(false);
  stopper.join();

  const std::vector<std::string> lines = log.lines();
  const auto stop = std::find(lines.begin(), lines.end(), "DRIVER STOP");
  ASSERT_NE(stop, lines.end());
  EXPECT_EQ(stop + 1, lines.end());
  EXPECT_EQ(std::count(lines.begin(), stop, "SERIAL WRITE (drain) 24 bytes"), 2);
  EXPECT_FALSE(driver.main_serial.is_open());
}

TEST_F(DriverTest, StopRunsOnceAndEndsEveryThread) {
  driver.start();
  ASSERT_TRUE(serial_open(driver.main_serial, "ttyD0", 115200));
  ASSERT_TRUE(serial_start(driver.main_serial, &driver.shutdown));
  driver.stop();
  driver.stop();
  EXPECT_FALSE(driver.main_serial.writer_running());
  EXPECT_FALSE(driver.server.connected());
  EXPECT_EQ(log.lines_starting("DRIVER STOP").size(), 1u);
}

}  // namespace
}  // namespace zarn
