// The tray menu as a dbusmenu host sees it: ids, labels, marks and which entries run a
// command, for the menus the tray model builds.
#ifdef __linux__

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray.h"
#include "platform/linux/dbusmenu_linux.h"

namespace zarn {
namespace {

using platform::DbusMenuNode;

// One line per node: "ID LABEL", then " ->CMD" when a click runs a command, " [x]" when
// checked, " (grey)" when disabled; "ID ---" for a separator; children indented.
void render(const DbusMenuNode& node, const std::string& indent, std::vector<std::string>* out) {
  for (const DbusMenuNode& n : node.children) {
    std::string line = indent + std::to_string(n.id) + " " + (n.separator ? "---" : n.label);
    if (n.command != 0) line += " ->" + std::to_string(n.command);
    if (n.checked) line += " [x]";
    if (!n.enabled) line += " (grey)";
    if (n.submenu) line += " >";
    out->push_back(line);
    render(n, indent + "  ", out);
  }
}

std::vector<std::string> rendered(const TrayMenuInput& in) {
  std::vector<std::string> out;
  render(platform::dbusmenu_tree(build_tray_menu(in)), "", &out);
  return out;
}

const std::vector<std::string> kTail = {
    "3 ---", "2007 调试窗口 ->2007", "4 ---", "2006 退出 ->2006"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST(DbusMenuTree, MenusOfTheTrayModel) {
  TrayMenuInput no_ports;
  TrayMenuInput ports;
  ports.ports = {"ttyACM0", "tty_odd"};
  TrayMenuInput connected;
  connected.main = {true, "ttyUSB0", 921600};
  connected.net = {true, 5251};
  connected.local_ip = "192.168.1.5";

  struct Case {
    const char* name;
    TrayMenuInput in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no ports: one greyed entry that runs nothing", no_ports,
       with_tail({"1 无可用串口 (grey)", "2 ---", "2002 Net 服务 ->2002"})},
      {"ports: a submenu, underscores kept literal", ports,
       with_tail({"1 连接串口 >", "  3000 ttyACM0 ->3000", "  3001 tty__odd ->3001", "2 ---",
                  "2002 Net 服务 ->2002"})},
      {"connected with the Net service running", connected,
       with_tail({"2001 断开串口 (ttyUSB0 @ 921600) ->2001", "1 切换波特率 >",
                  "  4000 115200 ->4000", "  4001 230400 ->4001", "  4002 460800 ->4002",
                  "  4003 921600 ->4003 [x]", "  4004 1000000 ->4004", "  4005 1500000 ->4005",
                  "  4006 2000000 ->4006", "  4007 3000000 ->4007", "  4008 4000000 ->4008",
                  "2 ---", "2002 Net 服务 (192.168.1.5:5251) ->2002 [x]"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.in), c.want) << c.name;
  }
}

TEST(DbusMenuTree, PortsPastTheIdRangeAreListedButRunNothing) {
  TrayMenuInput in;
  for (int i = 0; i < 101; ++i) in.ports.push_back("ttyS" + std::to_string(i));
  const DbusMenuNode tree = platform::dbusmenu_tree(build_tray_menu(in));
  const DbusMenuNode& ports = tree.children.at(0);
  ASSERT_EQ(ports.children.size(), 101u);
  EXPECT_EQ(ports.children[99].id, 3099);
  EXPECT_EQ(ports.children[99].command, 3099u);
  const DbusMenuNode& last = ports.children[100];
  EXPECT_EQ(last.label, "ttyS100");
  EXPECT_EQ(last.command, 0u);
  EXPECT_TRUE(last.enabled);
  // Its id is one no command uses, and every id of the tree is found again.
  EXPECT_LT(last.id, 2001);
  EXPECT_EQ(platform::dbusmenu_find(tree, last.id), &last);
  EXPECT_EQ(platform::dbusmenu_find(tree, 3099), &ports.children[99]);
  EXPECT_EQ(platform::dbusmenu_find(tree, 2001), nullptr);
}

TEST(SniTooltip, CutAt127Utf16UnitsOnACharacterBoundary) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"ZARN 8K Driver - 未连接", "ZARN 8K Driver - 未连接"},
      {std::string(127, 'a'), std::string(127, 'a')},
      {std::string(130, 'a'), std::string(127, 'a')},
      // A character outside the BMP takes two units: it does not fit in the last one.
      {std::string(126, 'a') + "\xF0\x9F\x98\x80", std::string(126, 'a')},
      {std::string(125, 'a') + "\xF0\x9F\x98\x80", std::string(125, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::sni_tooltip_text(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace zarn

#endif  // __linux__
