/*
 * Reads the rates the host set on a pty. It asks the kernel termios2 call first, which reports
 * arbitrary rates, and otherwise uses tcgetattr, mapping the standard speed_t constants to bits
 * per second.
 */
#include "line_rate.h"

#include <termios.h>

namespace devsim {

// Defined where only the kernel termios headers are included, since they cannot share a unit with
// <termios.h>.
bool read_line_rate_termios2(int master_fd, std::uint32_t& out, std::uint32_t& in);

namespace {

std::uint32_t speed_value(speed_t s) {
  switch (s) {
    case B0: return 0;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B2500000: return 2500000;
    case B3000000: return 3000000;
    case B3500000: return 3500000;
    case B4000000: return 4000000;
    // Unlisted constants read as 0.
    default: return 0;
  }
}

}  // namespace

bool read_line_rate(int master_fd, LineRate& rate) {
  if (read_line_rate_termios2(master_fd, rate.out, rate.in)) return true;
  struct termios t {};
  if (tcgetattr(master_fd, &t) != 0) return false;
  rate.out = speed_value(cfgetospeed(&t));
  const std::uint32_t in = speed_value(cfgetispeed(&t));
  // An input speed of 0 means the input runs at the output rate.
  rate.in = in != 0 ? in : rate.out;
  return true;
}

}  // namespace devsim
