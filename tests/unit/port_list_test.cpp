/*
 * Checks sort_port_names and port_list_body. Without natural order, names of COM and a number sort
 * by that number and other names compare as text. With natural order, digit runs compare as
 * numbers. port_list_body lists the names in the given order inside a "ports" array and escapes
 * their quotes.
 */
#include "device/port_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

using Names = std::vector<std::string>;

TEST(PortOrder, ComNumbersThenTextOrNaturalOrder) {
  const struct {
    Names in;
    bool natural;
    Names want;
  } cases[] = {
      {{"COM3", "COM10", "COM9"}, false, {"COM3", "COM9", "COM10"}},
      {{"COM12", "CNCA0"}, false, {"CNCA0", "COM12"}},   // compared as text
      {{"COMX", "COM2"}, false, {"COMX", "COM2"}},       // COMX reads as number 0
      {{"COM", "COM1"}, false, {"COM", "COM1"}},         // too short: text, prefix first
      {{"ttyUSB10", "ttyUSB2"}, false, {"ttyUSB10", "ttyUSB2"}},
      {{"ttyUSB10", "ttyUSB2", "ttyACM0"}, true, {"ttyACM0", "ttyUSB2", "ttyUSB10"}},
      {{"ttyZ10", "ttyZ2", "ttyZ02x", "ttyZ"}, true, {"ttyZ", "ttyZ2", "ttyZ02x", "ttyZ10"}},
      {{"COM3", "COM10", "ttyS1"}, true, {"COM3", "COM10", "ttyS1"}},
  };
  for (const auto& c : cases) {
    Names got = c.in;
    sort_port_names(&got, c.natural);
    // The message names the first input and the flag, which tells a failing case apart from the
    // others in the table.
    EXPECT_EQ(got, c.want) << c.in.front() << " natural=" << c.natural;
  }
}

TEST(PortListBody, NamesInOrderEscaped) {
  EXPECT_EQ(port_list_body({}), "\"ports\":[]");
  EXPECT_EQ(port_list_body({"COM3", "COM9"}), "\"ports\":[\"COM3\",\"COM9\"]");
  EXPECT_EQ(port_list_body({"we\"ird"}), "\"ports\":[\"we\\\"ird\"]");
}

}  // namespace
}  // namespace zarn
