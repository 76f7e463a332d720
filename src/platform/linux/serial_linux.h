#pragma once
// Linux serial helpers shared by the backend's serial files.
#include <cstdint>

namespace zarn::platform::detail {

// Sets a rate that has no B-constant (termios2, BOTHER) on terminal fd. 0 or errno.
// Lives in its own file: the kernel's termios2 header cannot meet glibc's <termios.h>.
int set_custom_rate(int fd, uint32_t rate);

}  // namespace zarn::platform::detail
