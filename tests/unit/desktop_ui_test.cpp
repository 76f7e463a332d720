// The driver's desktop side on a recording desktop: the debug window's toggling, its close
// button and its lines, the tooltip reaching the tray, the menu and commands reaching the
// tray model, message boxes in the log, and the order of the end.
#include "app/desktop_ui.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"
#include "fakes/fake_main_loop.h"
#include "fakes/fake_pipe_transport.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using platform::BoxIcon;
using platform::MenuItem;

// Each platform call is kept as one string in call order, so a test checks a whole sequence of
// tray and window actions with a single comparison; menus and window lines are kept apart from
// these calls.
class RecordingDesktop final : public platform::Desktop {
 public:
  // The stored handlers stand in for desktop events: a test calls command, debug_window_closed or
  // tray_menu on them as if the user had acted.
  void set_handlers(platform::DesktopHandlers h) override { handlers = std::move(h); }
  bool tray_add(const std::string& tip) override {
    calls.push_back("tray_add " + tip);
    // has_tray decides what tray_add reports, so a test can act as a desktop without a tray.
    return has_tray;
  }
  void tray_set_tooltip(const std::string& tip) override { calls.push_back("tooltip " + tip); }
  void tray_remove() override { calls.push_back("tray_remove"); }
  void show_menu(const std::vector<MenuItem>& items) override { menus.push_back(items); }
  void message_box(const std::string& text, const std::string& caption, BoxIcon icon) override {
    // Any icon other than kError is recorded as "warn"; the text is kept as given, newlines
    // included.
    calls.push_back("box " + caption + "|" + text + (icon == BoxIcon::kError ? "|error" : "|warn"));
  }
  bool debug_window_show() override {
    calls.push_back("show");
    // Returning has_window lets a test act as a desktop that cannot show the window; the call is
    // recorded either way.
    return has_window;
  }
  void debug_window_hide() override { calls.push_back("hide"); }
  void post_debug_line(std::string line) override { lines.push_back(line); }
  void debug_window_destroy() override { calls.push_back("destroy"); }

  bool has_tray = true;
  bool has_window = true;
  platform::DesktopHandlers handlers;
  std::vector<std::string> calls;
  std::vector<std::string> lines;  // window lines, with their time prefix and CR LF
  std::vector<std::vector<MenuItem>> menus;
};

class DesktopUiTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so log, clock and bus exist before the driver takes
  // the log and the bus environment, and the driver, loop and desktop exist before the DesktopUi
  // is built from them.
  DesktopUiTest()
      : bus(clock, log.log()),
        driver(*log.log(), std::make_unique<test::FakePipeTransport>(
                               std::make_shared<test::FakePipeTransport::State>()),
               bus.env()),
        app(driver, loop, desktop) {}

  // Window lines without the "[hh:mm:ss.mmm] " prefix and CR LF.
  std::vector<std::string> window_texts() const {
    std::vector<std::string> out;
    for (const std::string& l : desktop.lines) {
      // Every posted line begins with a time prefix of fixed length, so it is cut by length and
      // not parsed.
      std::string t = l.substr(fakes::LogCapture::kWindowPrefix);
      // The line end is removed only when the line actually ends in CR LF; any other ending is
      // kept.
      if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
      out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> state_lines() { return log.lines_starting("Debug window state"); }

  fakes::LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  Driver driver;
  test::FakeMainLoop loop;
  RecordingDesktop desktop;
  DesktopUi app;
};

// Each show posts an "opened" banner, and a line logged while the window is hidden never reaches
// it, so the second banner directly follows the first logged line.
TEST_F(DesktopUiTest, DebugWindowOpensClosesAndOpensAgain) {
  desktop.handlers.command(IDM_DEBUG_WINDOW);
  EXPECT_TRUE(driver.log.window_visible());
  log_window(&driver.log, "Net service START on port %u", 5251u);
  desktop.handlers.debug_window_closed();  // its close button
  EXPECT_FALSE(driver.log.window_visible());
  log_window(&driver.log, "not shown while hidden");
  desktop.handlers.command(IDM_DEBUG_WINDOW);

  EXPECT_EQ(window_texts(),
            (std::vector<std::string>{"=== Debug window opened ===", "Net service START on port 5251",
                                      "=== Debug window opened ==="}));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"show", "hide", "show"}));
  EXPECT_EQ(state_lines(), (std::vector<std::string>{"Debug window state changed to: VISIBLE",
                                                     "Debug window state changed to: HIDDEN",
                                                     "Debug window state changed to: VISIBLE"}));
  // The menu item is checked while the window shows.
  desktop.handlers.tray_menu();
  ASSERT_EQ(desktop.menus.size(), 1u);
  const std::vector<MenuItem>& menu = desktop.menus[0];
  ASSERT_GE(menu.size(), 3u);
  // The tray menu ends with the debug-window item, a separator and exit, so the item sits third
  // from the end.
  EXPECT_EQ(menu[menu.size() - 3].id, IDM_DEBUG_WINDOW);
  EXPECT_TRUE(menu[menu.size() - 3].checked);

  desktop.handlers.command(IDM_DEBUG_WINDOW);  // the menu item hides it as well
  EXPECT_FALSE(driver.log.window_visible());
  EXPECT_EQ(desktop.calls.back(), "hide");
  EXPECT_EQ(state_lines().back(), "Debug window state changed to: HIDDEN");
}

// When show fails, visibility stays false and neither a banner nor a state line is written.
TEST_F(DesktopUiTest, WithoutADebugWindowNothingChanges) {
  desktop.has_window = false;
  desktop.handlers.command(IDM_DEBUG_WINDOW);
  EXPECT_FALSE(driver.log.window_visible());
  EXPECT_TRUE(desktop.lines.empty());
  EXPECT_TRUE(state_lines().empty());
}

TEST_F(DesktopUiTest, TooltipReachesTheTrayUntilClosed) {
  EXPECT_TRUE(app.add_tray());
  {
    // The shell state is changed and the tooltip pushed while holding the shell's lock.
    std::lock_guard<std::mutex> g(driver.shell.lock());
    driver.shell.net.running = true;
    driver.shell.update_tray_tooltip();
  }
  // Closing destroys the debug window before removing the tray, and later tooltip updates make no
  // desktop call, as the expected calls show.
  app.close();
  {
    std::lock_guard<std::mutex> g(driver.shell.lock());
    driver.shell.update_tray_tooltip();  // after the end: goes nowhere
  }
  EXPECT_EQ(desktop.calls,
            (std::vector<std::string>{"tray_add ZARN 8K Driver - 未连接",
                                      "tooltip ZARN 8K Driver - 未连接 | Net:5251", "destroy",
                                      "tray_remove"}));
}

TEST_F(DesktopUiTest, ErrorBoxesAreLoggedOnOneLine) {
  // The box keeps the real newline, while the log line shows it as the two characters backslash
  // and n so the entry stays on one line.
  app.message_box("无法检测到设备\n请确认设备已连接且上电", "错误", BoxIcon::kError);
  EXPECT_EQ(desktop.calls.back(), "box 错误|无法检测到设备\n请确认设备已连接且上电|error");
  EXPECT_EQ(log.lines_starting("MESSAGE BOX"),
            std::vector<std::string>{"MESSAGE BOX 错误: 无法检测到设备\\n请确认设备已连接且上电"});
}

TEST_F(DesktopUiTest, ExitEndsTheLoop) {
  // The exit command asks the main loop to quit exactly once.
  desktop.handlers.command(IDM_EXIT);
  EXPECT_EQ(loop.quits, 1);
}

}  // namespace
}  // namespace zarn
