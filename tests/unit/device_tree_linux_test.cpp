// The sysfs device tree on fixture trees, and the two-MCU discovery through it.
#ifdef __linux__

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/sysfs_fixture.h"
#include "platform/device_tree.h"
#include "test_util.h"
#include "update/towmcu_ports.h"

namespace zarn {
namespace {

using platform::DevInst;
using platform::DeviceText;
using Path = std::filesystem::path;

constexpr uint16_t kWch = 0x1a86;
constexpr uint16_t kBoard = 0xfe0c;

class DeviceTreeLinuxTest : public ::testing::Test {
 protected:
  // dir is declared before fx, so the temporary directory exists before the fixture is built on
  // its path; reordering the members would hand fx a path that isn't there yet.
  DeviceTreeLinuxTest() : fx(dir.path()) {}
  std::unique_ptr<platform::DeviceTree> open() { return platform::open_device_tree(paths()); }

  // Only sysfs_root is set, so every tree opened here reads the fixture's directory and nothing
  // else from the machine.
  platform::MachinePaths paths() const {
    platform::MachinePaths p;
    p.sysfs_root = dir.str();
    return p;
  }

  // The instance of a COM port by its name.
  DevInst port(platform::DeviceTree& tree, const std::string& name) {
    // EXPECT rather than ASSERT, so a failed listing still reaches the search and the "no port"
    // failure below.
    std::vector<DevInst> ports;
    EXPECT_TRUE(tree.com_port_devices(&ports));
    for (DevInst d : ports) {
      std::string n;
      if (tree.port_name(d, &n) && n == name) return d;
    }
    ADD_FAILURE() << "no port " << name;
    // 0 marks "not found"; a failure has already been recorded, so callers using it fail later
    // rather than crash here.
    return 0;
  }

  static std::string id_of(platform::DeviceTree& tree, DevInst d) {
    std::string id;
    // On failure the id stays empty and the test keeps going with a recorded failure.
    EXPECT_TRUE(tree.device_id(d, &id));
    return id;
  }

  // A board port (cdc_acm) with the given serial on hub `hub`.
  Path board(const Path& hub, const std::string& name, const std::string& serial,
             const std::string& tty) {
    // bcd 0x0100 shows up as REV_0100 in the hardware ids, and interface 0 becomes MI_00 in the
    // interface ids.
    const Path dev = fx.device(hub, name,
                               {.vid = kWch, .pid = kBoard, .bcd = 0x0100, .serial = serial,
                                .product = "TowMCU Board"});
    // The tty hangs below interface 0, which is bound to cdc_acm with the text "CDC ACM"; that
    // text becomes the port's description.
    fx.acm_tty(tty, fx.interface(dev, 0, "cdc_acm", "CDC ACM"));
    return dev;
  }

  test::TempDir dir;
  fakes::SysfsFixture fx;
};

TEST_F(DeviceTreeLinuxTest, CompositeInterfaceIdsAndParents) {
  const Path hub = fx.root_hub(1);
  const Path dev = board(hub, "1-2", "TOWMCULEFT", "ttyACM0");
  fx.interface(dev, 2, "cdc_data");
  auto tree = open();

  const DevInst acm = port(*tree, "ttyACM0");
  // Interface ids keep the parent's VID and PID, add MI_ with the interface number, and end in a
  // generated 6&<8 hex digits>&0&0000 part rather than the serial.
  EXPECT_TRUE(std::regex_match(id_of(*tree, acm),
                               std::regex(R"(USB\\VID_1A86&PID_FE0C&MI_00\\6&[0-9A-F]{8}&0&0000)")))
      << id_of(*tree, acm);
  std::vector<std::string> hw;
  ASSERT_TRUE(tree->hardware_ids(acm, &hw));
  // Hardware ids run from most to least specific: with the revision first, then without it.
  EXPECT_EQ(hw, (std::vector<std::string>{"USB\\VID_1A86&PID_FE0C&REV_0100&MI_00",
                                          "USB\\VID_1A86&PID_FE0C&MI_00"}));

  DevInst usb = 0;
  ASSERT_TRUE(tree->parent(acm, &usb));
  // The device node's id ends in its serial, since TOWMCULEFT is usable as it stands.
  EXPECT_EQ(id_of(*tree, usb), "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT");
  ASSERT_TRUE(tree->hardware_ids(usb, &hw));
  EXPECT_EQ(hw, (std::vector<std::string>{"USB\\VID_1A86&PID_FE0C&REV_0100",
                                          "USB\\VID_1A86&PID_FE0C"}));
  DevInst root_hub = 0;
  ASSERT_TRUE(tree->parent(usb, &root_hub));
  // Only the 23-character prefix is fixed: the root hub's id also starts with the generated 5
  // form, and its hash part isn't checked.
  EXPECT_EQ(id_of(*tree, root_hub).substr(0, 23), "USB\\VID_1D6B&PID_0002\\5");
  DevInst none = 0;
  // The root hub is the top of the chain; parent reports false there.
  EXPECT_FALSE(tree->parent(root_hub, &none));

  std::string text;
  ASSERT_TRUE(tree->text(acm, DeviceText::kFriendlyName, &text));
  // Friendly name is the device's product followed by the tty name in parentheses.
  EXPECT_EQ(text, "TowMCU Board (ttyACM0)");
  ASSERT_TRUE(tree->text(acm, DeviceText::kDescription, &text));
  EXPECT_EQ(text, "CDC ACM");
  // The USB device node itself carries no friendly name; only the port interface does.
  EXPECT_FALSE(tree->text(usb, DeviceText::kFriendlyName, &text));

  // Every device and interface under bus/usb/devices, the second interface included.
  std::vector<DevInst> all;
  ASSERT_TRUE(tree->all_devices(&all));
  // Four nodes: the root hub, the board, and its interfaces 0 and 2.
  EXPECT_EQ(all.size(), 4u);
}

TEST_F(DeviceTreeLinuxTest, GeneratedDeviceIdsWhenTheSerialCannotServe) {
  const Path hub = fx.root_hub(3);
  // A serial containing '&' can't be used in an id, and 3-4 has no serial at all; both fall back
  // to generated ids.
  fx.device(hub, "3-1", {.vid = kWch, .pid = kBoard, .serial = "A&B"});
  fx.device(hub, "3-4", {.vid = kWch, .pid = kBoard});
  auto tree = open();
  std::vector<DevInst> all;
  ASSERT_TRUE(tree->all_devices(&all));
  std::vector<std::string> ids;
  for (DevInst d : all) ids.push_back(id_of(*tree, d));
  ASSERT_EQ(ids.size(), 3u);  // 3-1, 3-4, usb3
  // The last field is the port number from the sysfs name: 3-1 gives 1 and 3-4 gives 4.
  EXPECT_TRUE(std::regex_match(ids[0], std::regex(R"(USB\\VID_1A86&PID_FE0C\\5&[0-9A-F]{8}&0&1)")))
      << ids[0];
  EXPECT_TRUE(std::regex_match(ids[1], std::regex(R"(USB\\VID_1A86&PID_FE0C\\5&[0-9A-F]{8}&0&4)")))
      << ids[1];
  // Offset 24 is just past "USB\VID_1A86&PID_FE0C\5&", so this compares the two 8-digit hashes;
  // different devices must get different hashes.
  EXPECT_NE(ids[0].substr(24, 8), ids[1].substr(24, 8));
}

TEST_F(DeviceTreeLinuxTest, EnumeratesBoardPortsThroughTheReader) {
  const Path hub = fx.root_hub(1);
  const Path ext = fx.device(hub, "1-1", {.vid = 0x05e3, .pid = 0x0610, .product = "USB2.0 Hub"});
  // Port names may be anything; COMn ones sort by number, others first.
  board(ext, "1-1.1", "TOWMCULEFT", "COM10");
  board(ext, "1-1.2", "TOWMCURIGHT", "COM9");
  // The non-ASCII tail is dropped from the serial ("TOWMCU"), which then maps to no side.
  board(ext, "1-1.3", "TOWMCU\xC3\xA9", "ttyACM2");
  // Serial matching is case-sensitive: lowercase towmcuiap gets no side.
  board(ext, "1-1.5", "towmcuiap", "ttyACM4");
  // usb-serial driver: the port dir sits inside the interface; no product file.
  const Path iap = fx.device(ext, "1-1.4", {.vid = kWch, .pid = kBoard, .serial = "TOWMCUIAP"});
  fx.usb_serial_tty("ttyUSB0", fx.interface(iap, 0, "ch343"));
  // Same vendor, another product.
  const Path ch340 = fx.device(hub, "1-3", {.vid = kWch, .pid = 0x7523, .serial = "TOWMCULEFT",
                                            .product = "USB Serial"});
  fx.usb_serial_tty("ttyUSB1", fx.interface(ch340, 0, "ch341"));
  fx.platform_tty("ttyS0");

  auto tree = open();
  const std::vector<TowmcuPort> ports = towmcu_enumerate_ports(*tree);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (const TowmcuPort& p : ports) got.emplace_back(p.port, p.serial, p.side, p.desc);
  // Expected order: non-COM names sorted by name come first, then COM9 before COM10 by number
  // rather than by text. Sides come from the serial: LEFT, RIGHT and IAP map to Left, Right and
  // IAP. The usb-serial port has no product text, so its description reads "USB Serial Device".
  EXPECT_EQ(got, (decltype(got){
                     {"ttyACM2", "TOWMCU", "", "TowMCU Board (ttyACM2)"},
                     {"ttyACM4", "towmcuiap", "", "TowMCU Board (ttyACM4)"},
                     {"ttyUSB0", "TOWMCUIAP", "IAP", "USB Serial Device (ttyUSB0)"},
                     {"COM9", "TOWMCURIGHT", "Right", "TowMCU Board (COM9)"},
                     {"COM10", "TOWMCULEFT", "Left", "TowMCU Board (COM10)"},
                 }));

  // The usb-serial port is a node of its own below the interface.
  const DevInst usb0 = port(*tree, "ttyUSB0");
  DevInst up = 0;
  ASSERT_TRUE(tree->parent(usb0, &up));
  // The parent of the ttyUSB0 node is interface 0 of the board, identified by its MI_00 id prefix.
  EXPECT_EQ(id_of(*tree, up).substr(0, 30), "USB\\VID_1A86&PID_FE0C&MI_00\\6&");
  // The usb-serial port node's own id carries no VID_ part.
  EXPECT_EQ(id_of(*tree, usb0).find("VID_"), std::string::npos);
  // ttyS0 lies on no USB device: not a COM port of this tree.
  std::vector<DevInst> com;
  ASSERT_TRUE(tree->com_port_devices(&com));
  // Six: ttyACM2, ttyACM4, COM9, COM10, ttyUSB0 and ttyUSB1; ttyS0 is the only tty left out.
  EXPECT_EQ(com.size(), 6u);
}

TEST_F(DeviceTreeLinuxTest, UnboundInterfaceIsProblem28) {
  const Path hub = fx.root_hub(2);
  const Path dev = fx.device(hub, "2-1", {.vid = kWch, .pid = kBoard, .bcd = 0x0100,
                                          .serial = "TOWMCULEFT", .product = "TowMCU Board"});
  // Interfaces created with an empty driver stay unbound; each of them is reported as a problem.
  fx.interface(dev, 0, "");
  fx.interface(dev, 1, "", "Data");
  const Path ok = fx.device(hub, "2-2", {.vid = kWch, .pid = 0x7523, .product = "CH340"});
  fx.usb_serial_tty("ttyUSB0", fx.interface(ok, 0, "ch341"));
  // This device itself has no driver, so the problem list gets an entry for the device and one for
  // its interface.
  const Path bare = fx.device(hub, "2-3", {.vid = kWch, .pid = 0x55d4, .driver = ""});
  fx.interface(bare, 0, "");

  auto tree = open();
  const Ch343DriverStatus s = ch343_driver_check(*tree);
  EXPECT_TRUE(s.present);
  EXPECT_TRUE(s.problem);
  std::vector<std::tuple<std::string, std::string, uint32_t>> got;
  for (const Ch343Problem& p : s.problems) got.emplace_back(p.pid, p.name, p.code);
  // Names come from the interface text, falling back to the product; the bound ch341 interface
  // yields no entry.
  EXPECT_EQ(got, (decltype(got){
                     {"FE0C", "TowMCU Board", 28},  // no interface text: the product
                     {"FE0C", "Data", 28},
                     {"55D4", "", 28},  // the device itself has no driver either
                     {"55D4", "", 28},
                 }));
}

TEST_F(DeviceTreeLinuxTest, MachineTreeUsesTheConfiguredRoot) {
  board(fx.root_hub(1), "1-1", "TOWMCURIGHT", "ttyACM0");
  // These overloads take MachinePaths and open their own tree from sysfs_root.
  const std::vector<TowmcuPort> ports = towmcu_enumerate_ports(paths());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].side, "Right");
  EXPECT_TRUE(ch343_driver_check(paths()).present);

  // A root without the tree: the lists cannot be obtained.
  platform::MachinePaths missing;
  missing.sysfs_root = (dir.path() / "missing").string();
  // When the tree can't be read, the port list is empty and the driver is reported as not present;
  // no error is raised.
  EXPECT_TRUE(towmcu_enumerate_ports(missing).empty());
  EXPECT_FALSE(ch343_driver_check(missing).present);
  auto tree = platform::open_device_tree(missing);
  std::vector<DevInst> out;
  // The tree object still opens; only its list calls report failure.
  EXPECT_FALSE(tree->com_port_devices(&out));
  EXPECT_FALSE(tree->all_devices(&out));
}

}  // namespace
}  // namespace zarn

#endif  // __linux__
