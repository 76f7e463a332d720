/*
 * Checks the tray tooltip text and how ShellState keeps the main port name. build_tooltip writes
 * the name and baud for a connected port, and the not-connected text for a disconnected one,
 * whatever port it still holds. A running net service appends its port. ShellState stores the port
 * name whole, shows at most fifteen characters of it in the tooltip, and hands that text to the
 * tray sink.
 */
#include "shell/shell_state.h"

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

// Fifteen counts characters, not bytes: 17 CJK characters keep 15, and the 15-character name with
// the two-byte é stays whole.
TEST(Tooltip, ShowsAtMostFifteenCharactersOfThePort) {
  const struct {
    std::string name;
    const char* want;
  } cases[] = {
      {std::string(200, 'P'), "ZARN 8K Driver - PPPPPPPPPPPPPPP @ 1"},
      {"端口一二三四五六七八九十甲乙丙丁", "ZARN 8K Driver - 端口一二三四五六七八九十甲乙丙 @ 1"},
      {"COM12345678901é", "ZARN 8K Driver - COM12345678901é @ 1"},  // 15 characters: whole
      {"ttyUSB-设备-0123456", "ZARN 8K Driver - ttyUSB-设备-01234 @ 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_tooltip(MainConnectionState{true, c.name, 1}, NetServiceState{}), c.want)
        << c.name;
  }
}

// set_main_port stores the name whole, while the tooltip built from it shows only its first 15
// characters, usb-ZARN_8K_Mou.
TEST(ShellState, PortNameIsKeptWholeAndTooltipReachesTheTray) {
  ShellState shell;
  std::string tray;
  shell.set_tray_sink([&](const std::string& t) { tray = t; });
  shell.set_main_port("usb-ZARN_8K_Mouse_0001-if00");
  EXPECT_EQ(shell.main.port, "usb-ZARN_8K_Mouse_0001-if00");
  shell.main.connected = true;
  shell.main.baud = 115200;
  shell.update_tray_tooltip();
  EXPECT_EQ(tray, "ZARN 8K Driver - usb-ZARN_8K_Mou @ 115200");
  // tooltip() returns the same text that was last handed to the sink.
  EXPECT_EQ(shell.tooltip(), tray);
}

}  // namespace
}  // namespace zarn
