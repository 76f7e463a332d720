#include "app/shell.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(Tooltip, FollowsTheConnectionAndTheNetService) {
  const struct {
    MainConnectionState main;
    NetServiceState net;
    const char* want;
  } cases[] = {
      {{false, "", 0}, {false, 5251}, "ZARN 8K Driver - 未连接"},
      {{true, "COM5", 921600}, {true, 5251}, "ZARN 8K Driver - COM5 @ 921600 | Net:5251"},
      {{false, "COM5", 921600}, {true, 6000}, "ZARN 8K Driver - 未连接 | Net:6000"},
      {{true, "ttyUSB0", 115200}, {false, 5251}, "ZARN 8K Driver - ttyUSB0 @ 115200"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_tooltip(c.main, c.net), c.want);
}

TEST(Tooltip, CutAt127Units) {
  MainConnectionState m{true, std::string(200, 'P'), 1};
  const std::string t = build_tooltip(m, NetServiceState{});
  EXPECT_EQ(t.size(), 127u);
  EXPECT_EQ(t.substr(0, 20), "ZARN 8K Driver - PPP");
}

TEST(Shell, PortNameKeepsFifteenCharactersAndTooltipReachesTheTray) {
  Shell shell;
  std::string tray;
  shell.set_tray_sink([&](const std::string& t) { tray = t; });
  shell.set_main_port("COM1234567890123456");
  EXPECT_EQ(shell.main.port, "COM123456789012");
  shell.main.connected = true;
  shell.main.baud = 115200;
  shell.update_tray_tooltip();
  EXPECT_EQ(tray, "ZARN 8K Driver - COM123456789012 @ 115200");
  EXPECT_EQ(shell.tooltip(), tray);
}

}  // namespace
}  // namespace zarn
