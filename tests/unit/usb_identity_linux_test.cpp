// A port's USB identity (vendor, product, serial string) from fixture sysfs trees. The
// files are outside input: odd numbers, long or endless attributes, names that are paths.
#ifdef __linux__

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "fakes/sysfs_fixture.h"
#include "platform/ports.h"
#include "test_util.h"

namespace zarn {
namespace {

using Path = std::filesystem::path;
using platform::UsbIdentity;

// Each test gets a fresh temporary directory that stands in for the sysfs root, a SysfsFixture
// writing device trees into it, and root hub 1 to hang devices from. Members are built in
// declaration order, so dir exists before fx reads dir.path(), and fx before hub asks it for the
// hub.
class UsbIdentityLinuxTest : public ::testing::Test {
 protected:
  UsbIdentityLinuxTest() : fx(dir.path()), hub(fx.root_hub(1)) {}

  // Only sysfs_root is set, so the lookup reads the fixture tree while the other MachinePaths
  // fields keep their defaults.
  platform::MachinePaths paths() const {
    platform::MachinePaths p;
    p.sysfs_root = dir.str();
    return p;
  }

  // A cdc_acm port on device 1-N.
  Path acm(const std::string& tty, int n, const fakes::UsbDeviceFiles& files) {
    // The device name comes from the hub and n, so n = 3 gives "1-3". The tty hangs from interface
    // 0, which is bound to cdc_acm. The device directory is returned so a test can rewrite its
    // attribute files.
    const Path dev = fx.device(hub, "1-" + std::to_string(n), files);
    fx.acm_tty(tty, fx.interface(dev, 0, "cdc_acm"));
    return dev;
  }

  bool identity(const std::string& port, UsbIdentity* out) {
    return platform::port_usb_identity(paths(), port, out);
  }

  test::TempDir dir;
  fakes::SysfsFixture fx;
  Path hub;
};

TEST_F(UsbIdentityLinuxTest, AcmAndUsbSerialPortsGiveTheirDevicesIdentity) {
  acm("ttyACM0", 1, {.vid = 0x5a52, .pid = 0x4d01, .serial = "ZM-0001"});
  const Path dev = fx.device(hub, "1-2", {.vid = 0x1A86, .pid = 0x7523, .serial = "A1b2"});
  fx.usb_serial_tty("ttyUSB0", fx.interface(dev, 0, "ch341"));
  acm("ttyACM1", 3, {.vid = 0x0001, .pid = 0xffff});  // no serial string

  const struct {
    const char* port;
    uint16_t vid;
    uint16_t pid;
    const char* serial;
  } cases[] = {
      {"ttyACM0", 0x5a52, 0x4d01, "ZM-0001"},
      {"ttyUSB0", 0x1a86, 0x7523, "A1b2"},
      {"ttyACM1", 0x0001, 0xffff, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Every field starts out wrong, so each case shows that the lookup overwrites all three. That
    // includes the serial: ttyACM1 has no serial file and must end with an empty string, not
    // "stale".
    UsbIdentity id{.vid = 7, .pid = 7, .serial = "stale"};
    ASSERT_TRUE(identity(c.port, &id));
    EXPECT_EQ(id.vid, c.vid);
    EXPECT_EQ(id.pid, c.pid);
    EXPECT_EQ(id.serial, c.serial);
  }
}

TEST_F(UsbIdentityLinuxTest, PortsWithoutAUsbDeviceHaveNone) {
  fx.platform_tty("ttyS0");
  // A tty entry whose device link leads nowhere.
  std::filesystem::create_directories(dir.path() / "class/tty/ttyACM9");
  // The link points at "gone", which is never created.
  std::filesystem::create_directory_symlink(dir.path() / "gone", dir.path() / "class/tty/ttyACM9/device");
  acm("ttyACM0", 1, {.vid = 0x5a52, .pid = 0x4d01, .serial = "S"});
  // Each port must fail and leave the output as it was. The list covers a non-USB tty, the
  // dangling link and a port that does not exist. It also covers empty names, dot entries and
  // names with a slash, which are refused even where they would resolve, as "../tty/ttyACM0" would
  // to the working ttyACM0.
  for (const char* port : {"ttyS0", "ttyACM9", "ttyACM7", "", ".", "..", "../tty/ttyACM0",
                           "ttyACM0/..", "/ttyACM0"}) {
    SCOPED_TRACE(port);
    UsbIdentity id{.vid = 1, .pid = 2, .serial = "kept"};
    EXPECT_FALSE(identity(port, &id));
    EXPECT_EQ(id.vid, 1);
    EXPECT_EQ(id.serial, "kept");
  }
}

// The accepted form is one to four hex digits in either case, then at most one line feed. So "1\n"
// reads as 0x0001, while "15a52" has five digits and "5a52\n\n" has two line feeds. Prefixes,
// signs and spaces on either side are refused.
TEST_F(UsbIdentityLinuxTest, OnlyOneToFourHexDigitsAreAVendorOrProduct) {
  const Path dev = acm("ttyACM0", 1, {.vid = 0x5a52, .pid = 0x4d01, .serial = "S"});
  const struct {
    const char* text;
    bool ok;
    uint16_t value;
  } cases[] = {
      {"5a52\n", true, 0x5a52}, {"5A52", true, 0x5a52}, {"1\n", true, 0x0001},
      {"", false, 0},           {"\n", false, 0},       {"0x5a", false, 0},
      {"+5a5", false, 0},       {"-1", false, 0},       {" 5a5", false, 0},
      {"5a52 ", false, 0},      {"15a52", false, 0},    {"5a5g", false, 0},
      {"5a52\n\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    fakes::SysfsFixture::write(dev / "idVendor", c.text);
    UsbIdentity id;
    EXPECT_EQ(identity("ttyACM0", &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id.vid, c.value);
    }
  }
  // idVendor is made valid again so that only idProduct is bad. The whole lookup still fails, so
  // the product is held to the same rule.
  fakes::SysfsFixture::write(dev / "idVendor", "5a52\n");
  fakes::SysfsFixture::write(dev / "idProduct", "zzzz\n");
  UsbIdentity id;
  EXPECT_FALSE(identity("ttyACM0", &id));
}

// Only one trailing line feed is removed, and length is counted in UTF-16 units rather than bytes.
// For example, 130 é are cut to 126 units, which is 252 bytes. "A" plus 70 emoji keeps 1 + 62 × 2
// = 125 units, because a 63rd emoji would need 127 and the cut falls before it rather than inside
// the pair.
TEST_F(UsbIdentityLinuxTest, SerialIsKeptAsBytesUpTo126Utf16Units) {
  const Path dev = acm("ttyACM0", 1, {.vid = 0x5a52, .pid = 0x4d01});
  const std::string e_acute = "\xC3\xA9";           // U+00E9: one unit, two bytes
  const std::string emoji = "\xF0\x9F\x90\xAD";     // U+1F42D: two units, four bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* what;
    std::string file;
    std::string serial;
  } cases[] = {
      {"one line feed taken off", "AB12\n", "AB12"},
      {"only the last one", "AB12\n\n", "AB12\n"},
      {"no line feed", "AB12", "AB12"},
      {"spaces and controls stay", " a\tb\r\n", " a\tb\r"},
      {"bytes that are no UTF-8 stay", "\xFF\xFE" "x\n", "\xFF\xFE" "x"},
      {"126 fit", std::string(126, 'Z') + "\n", std::string(126, 'Z')},
      {"longer is cut", std::string(200, 'Z') + "\n", std::string(126, 'Z')},
      {"more than a page", std::string(10000, 'Z'), std::string(126, 'Z')},
      {"cut between characters", times(e_acute, 130) + "\n", times(e_acute, 126)},
      {"a pair is never split", "A" + times(emoji, 70) + "\n", "A" + times(emoji, 62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::SysfsFixture::write(dev / "serial", c.file);
    UsbIdentity id;
    ASSERT_TRUE(identity("ttyACM0", &id));
    EXPECT_EQ(id.serial, c.serial);
  }
}

TEST_F(UsbIdentityLinuxTest, AttributeThatIsNoFileIsNotWaitedFor) {
  // A fifo nobody writes would hold an ordinary open and read for ever.
  const Path dev = acm("ttyACM0", 1, {.vid = 0x5a52, .pid = 0x4d01});
  // mkfifo fails on an existing path, so success here shows the device had no serial file. The
  // lookup must return instead of blocking on the fifo, and it reads that serial as empty.
  ASSERT_EQ(::mkfifo((dev / "serial").c_str(), 0600), 0);
  UsbIdentity id;
  ASSERT_TRUE(identity("ttyACM0", &id));
  EXPECT_EQ(id.serial, "");
  // idVendor exists, so it is removed before the fifo can take its name. A vendor that is no
  // regular file fails the whole lookup.
  std::filesystem::remove(dev / "idVendor");
  ASSERT_EQ(::mkfifo((dev / "idVendor").c_str(), 0600), 0);
  EXPECT_FALSE(identity("ttyACM0", &id));
}

}  // namespace
}  // namespace zarn

#endif  // __linux__
