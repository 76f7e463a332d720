#pragma once
// zarn8k-driver: command line, start-up, main loop and shutdown. Portable; the platform's
// entry point (src/main/main_*.cpp) only converts its arguments to UTF-8 and calls this.
#include <string>
#include <vector>

namespace zarn {

int driver_main(const std::vector<std::string>& args);

}  // namespace zarn
