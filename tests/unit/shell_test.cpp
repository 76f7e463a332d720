/*
 * Checks the tray tooltip and the Shell's main port handling. build_tooltip follows the connection
 * and net service states, and its result is at most 127 bytes long. set_main_port stores at most
 * fifteen characters and cuts only between UTF-8 characters. The tooltip built from that stored
 * name reaches the tray sink, and tooltip() returns the same text.
 */
#include "shell/shell.h"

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

// Here 127 counts bytes of the std::string; a 200-letter port alone would overrun it.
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
  // The name has 19 characters, and only the first 15 are kept: COM123456789012.
  shell.set_main_port("COM1234567890123456");
  EXPECT_EQ(shell.main.port, "COM123456789012");
  shell.main.connected = true;
  shell.main.baud = 115200;
  shell.update_tray_tooltip();
  EXPECT_EQ(tray, "ZARN 8K Driver - COM123456789012 @ 115200");
  EXPECT_EQ(shell.tooltip(), tray);
}

// 17 CJK characters in 51 bytes keep 15 characters in 45 bytes, never part of a multi-byte
// sequence.
TEST(Shell, PortNameIsCutAtACharacterNotInsideOne) {
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"端口一二三四五六七八九十甲乙丙丁", "端口一二三四五六七八九十甲乙丙"},  // 17 characters, 51 bytes
      {"COM12345678901é", "COM12345678901é"},  // 15 characters, 16 bytes: whole
      {"ttyUSB-设备-0123456", "ttyUSB-设备-01234"},
  };
  for (const auto& c : cases) {
    Shell shell;
    shell.set_main_port(c.name);
    EXPECT_EQ(shell.main.port, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace zarn
