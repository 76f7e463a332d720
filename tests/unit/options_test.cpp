// Command line of the driver: the allow list of the Net service is checked while parsing.
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace zarn
