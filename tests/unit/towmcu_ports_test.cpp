// Two-MCU port discovery and the vendor 1A86 driver check, over a device tree given as a
// table of nodes.
#include "update/towmcu_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/device_tree.h"

namespace zarn {
namespace {

using platform::DevInst;
using platform::DeviceText;

// One device instance; a missing field reads as failing.
struct FakeNode {
  DevInst dev = 0;
  std::optional<DevInst> parent = std::nullopt;
  std::optional<std::string> id = std::nullopt;
  std::optional<std::string> port = std::nullopt;  // "PortName"
  std::optional<std::string> friendly = std::nullopt;
  std::optional<std::string> desc = std::nullopt;
  std::optional<std::vector<std::string>> hwids = std::nullopt;
  std::optional<uint32_t> problem = std::nullopt;
  bool com = false;  // exposes the COM-port interface
};

class FakeDeviceTree : public platform::DeviceTree {
 public:
  explicit FakeDeviceTree(std::vector<FakeNode> nodes) {
    for (FakeNode& n : nodes) {
      order_.push_back(n.dev);
      nodes_[n.dev] = std::move(n);
    }
  }
  bool lists_fail = false;
  std::vector<DevInst> ids_read;  // every device_id call, in order

  bool com_port_devices(std::vector<DevInst>* out) override {
    if (lists_fail) return false;
    for (DevInst d : order_) {
      if (nodes_[d].com) out->push_back(d);
    }
    return true;
  }
  bool all_devices(std::vector<DevInst>* out) override {
    if (lists_fail) return false;
    *out = order_;
    return true;
  }
  bool device_id(DevInst d, std::string* id) override {
    ids_read.push_back(d);
    return get(&FakeNode::id, d, id);
  }
  bool parent(DevInst d, DevInst* out) override { return get(&FakeNode::parent, d, out); }
  bool port_name(DevInst d, std::string* name) override { return get(&FakeNode::port, d, name); }
  bool text(DevInst d, DeviceText which, std::string* utf8) override {
    return get(which == DeviceText::kFriendlyName ? &FakeNode::friendly : &FakeNode::desc, d, utf8);
  }
  bool hardware_ids(DevInst d, std::vector<std::string>* ids) override {
    return get(&FakeNode::hwids, d, ids);
  }
  bool problem(DevInst d, uint32_t* code) override { return get(&FakeNode::problem, d, code); }

 private:
  template <typename T>
  bool get(std::optional<T> FakeNode::*field, DevInst d, T* out) {
    const auto it = nodes_.find(d);
    if (it == nodes_.end() || !(it->second.*field)) return false;
    *out = *(it->second.*field);
    return true;
  }

  std::map<DevInst, FakeNode> nodes_;
  std::vector<DevInst> order_;
};

// A COM port node on a board device with the given instance ID.
std::vector<FakeNode> direct_port(DevInst d, const std::string& id, const std::string& port) {
  return {{.dev = d, .id = id, .port = port, .com = true}};
}

std::vector<FakeNode> join(std::initializer_list<std::vector<FakeNode>> parts) {
  std::vector<FakeNode> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using PortRow = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<PortRow> rows(const std::vector<TowmcuPort>& ports) {
  std::vector<PortRow> out;
  for (const TowmcuPort& p : ports) out.emplace_back(p.port, p.serial, p.side, p.desc);
  return out;
}

TEST(TowmcuSide, ExactCaseSensitiveNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TOWMCULEFT", "Left"}, {"TOWMCURIGHT", "Right"}, {"TOWMCUIAP", "IAP"},
      {"towmculeft", ""},     {"TOWMCULEFT2", ""},      {"TOWMCU", ""},
      {"", ""},
  };
  for (const auto& [serial, side] : cases) EXPECT_EQ(towmcu_side(serial), side) << serial;
}

TEST(TowmcuUsbSerial, ReadsTheSerialPartOfABoardId) {
  struct Case {
    const char* id;
    bool found;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_1A86&PID_FE0C\\TOWMCULEFT", true, "TOWMCULEFT"},
      {"USB\\VID_1A86&PID_FE0C\\towmculeft", true, "towmculeft"},
      // Cut before the first character outside 7-bit ASCII.
      {"USB\\VID_1A86&PID_FE0C\\TOWMCU\xC3\xA9LEFT", true, "TOWMCU"},
      {"USB\\VID_1A86&PID_FE0C\\\xC3\xA9X", false, ""},
      // Generated identifiers of composite interfaces carry "&".
      {"USB\\VID_1A86&PID_FE0C&MI_00\\6&1A2B3C4D&0&0000", false, ""},
      {"USB\\VID_1A86&PID_FE0C\\", false, ""},
      {"USB\\VID_1A86&PID_7523\\TOWMCULEFT", false, ""},
      {"USB\\VID_0403&PID_FE0C\\TOWMCULEFT", false, ""},
      {"USB\\vid_1a86&pid_fe0c\\TOWMCULEFT", false, ""},
      // The last backslash counts.
      {"USB\\VID_1A86&PID_FE0C\\A\\TOWMCUIAP", true, "TOWMCUIAP"},
  };
  for (const Case& c : cases) {
    FakeDeviceTree tree({{.dev = 1, .id = c.id}});
    std::string serial;
    EXPECT_EQ(towmcu_usb_serial(tree, 1, &serial), c.found) << c.id;
    EXPECT_EQ(serial, c.serial) << c.id;
  }
}

// A chain 1 -> 2 -> ... -> length, only the last carrying the board's serial; the others
// are interface-like instances with "&" in their last part.
FakeDeviceTree chain(DevInst length) {
  std::vector<FakeNode> nodes;
  for (DevInst d = 1; d <= length; ++d) {
    FakeNode n{.dev = d, .id = "USB\\VID_1A86&PID_FE0C&MI_00\\6&0&" + std::to_string(d)};
    if (d < length) n.parent = d + 1;
    if (d == length) n.id = "USB\\VID_1A86&PID_FE0C\\TOWMCURIGHT";
    nodes.push_back(n);
  }
  return FakeDeviceTree(nodes);
}

TEST(TowmcuUsbSerial, WalksUpAtMostSixInstances) {
  std::string serial;
  FakeDeviceTree six = chain(6);
  EXPECT_TRUE(towmcu_usb_serial(six, 1, &serial));
  EXPECT_EQ(serial, "TOWMCURIGHT");

  FakeDeviceTree seven = chain(7);
  serial.clear();
  EXPECT_FALSE(towmcu_usb_serial(seven, 1, &serial));
  EXPECT_EQ(seven.ids_read, (std::vector<DevInst>{1, 2, 3, 4, 5, 6}));
}

TEST(TowmcuUsbSerial, UnreadableIdMovesToTheParent) {
  FakeDeviceTree tree({{.dev = 1, .parent = 2},
                       {.dev = 2, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCUIAP"}});
  std::string serial;
  EXPECT_TRUE(towmcu_usb_serial(tree, 1, &serial));
  EXPECT_EQ(serial, "TOWMCUIAP");
}

TEST(TowmcuEnumerate, ListsBoardPortsSortedByComNumber) {
  FakeDeviceTree tree(join({
      // Composite board: the port is an interface, the serial sits on its USB parent.
      {{.dev = 10, .parent = 11, .id = "USB\\VID_1A86&PID_FE0C&MI_00\\6&2F1E3D4C&0&0000",
        .port = "COM10", .friendly = "USB-SERIAL CH343 (COM10)", .com = true},
       {.dev = 11, .parent = 12, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT"},
       {.dev = 12, .id = "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0"}},
      // No friendly name: the device description.
      {{.dev = 20, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCURIGHT", .port = "COM9",
        .desc = "USB-SERIAL CH343", .com = true}},
      // Neither: the serial string; lower case gives no side.
      direct_port(30, "USB\\VID_1A86&PID_FE0C\\towmculeft", "COM2"),
      // Not a COMn name: counts as 0 and comes first.
      direct_port(40, "USB\\VID_1A86&PID_FE0C\\TOWMCUIAP", "ttyACM0"),
      // Vendor 1A86, another product: not the board.
      direct_port(50, "USB\\VID_1A86&PID_7523\\TOWMCULEFT", "COM1"),
      // No "PortName": skipped.
      {{.dev = 60, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT", .com = true}},
      // The board's serial on a device without the COM-port interface.
      {{.dev = 70, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT", .port = "COM3"}},
  }));
  EXPECT_EQ(rows(towmcu_enumerate_ports(tree)),
            (std::vector<PortRow>{
                {"ttyACM0", "TOWMCUIAP", "IAP", "TOWMCUIAP"},
                {"COM2", "towmculeft", "", "towmculeft"},
                {"COM9", "TOWMCURIGHT", "Right", "USB-SERIAL CH343"},
                {"COM10", "TOWMCULEFT", "Left", "USB-SERIAL CH343 (COM10)"},
            }));
}

TEST(TowmcuEnumerate, ComNamesOfOtherShapesCountAsZero) {
  // "COM" alone, lower case and a missing number all sort with the non-COM names, before COM1.
  const std::vector<std::string> names = {"COM1", "COM", "com5", "COMx", "COM0"};
  std::vector<FakeNode> nodes;
  DevInst d = 1;
  for (const std::string& n : names) {
    nodes.push_back({.dev = d, .id = "USB\\VID_1A86&PID_FE0C\\S" + std::to_string(d), .port = n,
                     .com = true});
    ++d;
  }
  FakeDeviceTree tree(nodes);
  const std::vector<TowmcuPort> ports = towmcu_enumerate_ports(tree);
  ASSERT_EQ(ports.size(), names.size());
  EXPECT_EQ(ports.back().port, "COM1");
}

TEST(TowmcuEnumerate, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes
  FakeDeviceTree tree(
      {{.dev = 1, .id = "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT", .port = "COM4", .friendly = name,
        .com = true}});
  const std::vector<TowmcuPort> ports = towmcu_enumerate_ports(tree);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].desc, name.substr(0, 254));
}

TEST(TowmcuEnumerate, ListFailureGivesNothing) {
  FakeDeviceTree tree(direct_port(1, "USB\\VID_1A86&PID_FE0C\\TOWMCULEFT", "COM4"));
  tree.lists_fail = true;
  EXPECT_TRUE(towmcu_enumerate_ports(tree).empty());
}

using ProblemRow = std::tuple<std::string, std::string, uint32_t>;

std::vector<ProblemRow> rows(const std::vector<Ch343Problem>& problems) {
  std::vector<ProblemRow> out;
  for (const Ch343Problem& p : problems) out.emplace_back(p.pid, p.name, p.code);
  return out;
}

TEST(Ch343DriverCheck, ListsVendorDevicesWithProblems) {
  std::string long_name(300, 'x');
  FakeDeviceTree tree({
      // Driver not installed; the revision after the product ID is not part of it.
      {.dev = 1, .friendly = "USB Serial", .desc = "CH343",
       .hwids = std::vector<std::string>{"USB\\VID_1A86&PID_FE0C&REV_0100", "USB\\VID_1A86&PID_FE0C"},
       .problem = 28},
      // Working: counts as present, no entry.
      {.dev = 2, .friendly = "USB-SERIAL CH340 (COM3)",
       .hwids = std::vector<std::string>{"USB\\VID_1A86&PID_7523&REV_0264"}, .problem = 0},
      // Another vendor with a problem: not ours.
      {.dev = 3, .friendly = "Other", .hwids = std::vector<std::string>{"USB\\VID_0403&PID_6001"},
       .problem = 28},
      // Status unreadable; the first ID with the vendor counts, lower-case digits are kept.
      {.dev = 4, .desc = "CH9102",
       .hwids = std::vector<std::string>{"ACPI\\PNP0501", "USB\\VID_1A86&PID_55d4&MI_00",
                                         "USB\\VID_1A86&PID_FFFF"}},
      // No name at all; no "PID_" in the ID.
      {.dev = 5, .hwids = std::vector<std::string>{"USB\\VID_1A86"}, .problem = 10},
      // More than seven digits are cut to seven; a long name to 255 bytes.
      {.dev = 6, .friendly = long_name,
       .hwids = std::vector<std::string>{"USB\\VID_1A86&PID_123456789"}, .problem = 43},
      // Hardware IDs unreadable: skipped.
      {.dev = 7, .problem = 28},
  });
  const Ch343DriverStatus s = ch343_driver_check(tree);
  EXPECT_TRUE(s.present);
  EXPECT_TRUE(s.problem);
  EXPECT_EQ(rows(s.problems), (std::vector<ProblemRow>{
                                  {"FE0C", "USB Serial", 28},
                                  {"55d4", "CH9102", 0xFFFFFFFFu},
                                  {"", "", 10},
                                  {"1234567", std::string(255, 'x'), 43},
                              }));
}

TEST(Ch343DriverCheck, PresentWithoutProblemsAndAbsent) {
  FakeDeviceTree working(
      {{.dev = 1, .hwids = std::vector<std::string>{"USB\\VID_1A86&PID_FE0C"}, .problem = 0}});
  Ch343DriverStatus s = ch343_driver_check(working);
  EXPECT_TRUE(s.present);
  EXPECT_FALSE(s.problem);
  EXPECT_TRUE(s.problems.empty());

  FakeDeviceTree other(
      {{.dev = 1, .hwids = std::vector<std::string>{"USB\\VID_0403&PID_6001"}, .problem = 28}});
  s = ch343_driver_check(other);
  EXPECT_FALSE(s.present);
  EXPECT_FALSE(s.problem);

  working.lists_fail = true;
  s = ch343_driver_check(working);
  EXPECT_FALSE(s.present);
  EXPECT_FALSE(s.problem);
  EXPECT_TRUE(s.problems.empty());
}

}  // namespace
}  // namespace zarn
