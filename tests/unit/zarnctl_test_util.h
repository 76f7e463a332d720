#pragma once
// Shared by the zarnctl format tests: argument lists and the lines the driver would send.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarnctl/json_value.h"

namespace zarn::ctl::test {

using Args = std::vector<std::string>;

// One event line as zarnctl reads it; a line that does not parse fails the test.
inline JsonValue parse(const std::string& line) {
  std::optional<JsonValue> v = JsonValue::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v.value_or(JsonValue());
}

}  // namespace zarn::ctl::test
