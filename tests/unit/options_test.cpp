// Command line of the driver: the allow list of the Net service is checked while parsing; a
// pipe name too long for its endpoints is refused before anything is made.
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pipe_transport.h"

namespace zarn {
namespace {

TEST(OptionsTest, NetAllowIsValidatedWhileParsing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string net_allow;  // kept text, or a piece of the error
  };
  const Case cases[] = {
      {{"zarn8k-driver"}, true, ""},
      {{"zarn8k-driver", "--net-allow", "10.0.0.5"}, true, "10.0.0.5"},
      {{"zarn8k-driver", "--net-allow", "192.168.1.0/24, 10.0.0.5", "--headless"}, true,
       "192.168.1.0/24, 10.0.0.5"},
      {{"zarn8k-driver", "--net-allow", "10.0.0.0/40"}, false, "--net-allow: bad address \"10.0.0.0/40\""},
      {{"zarn8k-driver", "--net-allow", "localhost"}, false, "--net-allow: bad address \"localhost\""},
      {{"zarn8k-driver", "--net-allow"}, false, "option --net-allow needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    DriverOptions o;
    std::string error;
    ASSERT_EQ(parse_driver_options(c.args, &o, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(o.net_allow, c.net_allow);
      EXPECT_TRUE(o.headless == (c.args.back() == "--headless"));
    } else {
      EXPECT_EQ(error.rfind(c.net_allow, 0), 0u) << error;
    }
  }
  EXPECT_NE(std::string(driver_usage()).find("--net-allow LIST"), std::string::npos);
}

TEST(OptionsTest, NetIdIsDecimalOrHexOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t id;
  };
  const Case cases[] = {
      {"7", true, 7},
      {"010", true, 10},  // a leading zero is decimal, never octal
      {"0", true, 0},
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"4294967295", true, 0xFFFFFFFFu},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"0x", false, 0},
      {"0b101", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"12abc", false, 0},
      {"0x1g", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DriverOptions o;
    std::string error;
    ASSERT_EQ(parse_driver_options({"zarn8k-driver", "--net-id", c.text}, &o, &error), c.ok)
        << error;
    if (c.ok) {
      EXPECT_EQ(o.net_id, c.id);
    } else {
      EXPECT_EQ(error, std::string("--net-id needs a 32-bit number, decimal or 0x-hex, got ") +
                           c.text);
    }
  }
}

// The tools endpoint's name is the pipe's with "_tools" appended, so the pipe may be six
// shorter than the longest endpoint name of the system.
TEST(OptionsTest, PipeNameMustLeaveRoomForTheToolsEndpoint) {
  const platform::EndpointNameLimit limit = platform::endpoint_name_limit();
  const std::string longest(limit.longest - 6, 'p');
  EXPECT_EQ(pipe_name_error(longest), "");
  for (const std::string& pipe : {longest + "p", longest + "pppppp", longest + "ppppppp"}) {
    EXPECT_EQ(pipe_name_error(pipe),
              "the control pipe name is too long: " + pipe + " has " +
                  std::to_string(pipe.size()) + " " + limit.unit + ", at most " +
                  std::to_string(limit.longest - 6) + " fit, as the tools endpoint beside it (" +
                  pipe + "_tools) is 6 longer");
  }
}

}  // namespace
}  // namespace zarn
