#pragma once

#include <cstdint>

namespace devsim {

// Rates the host has set on the terminal, in bits per second.
struct LineRate {
  std::uint32_t out = 0;  // host transmits at this rate: what the device hears
  std::uint32_t in = 0;   // host receives at this rate: what the device must send at
};

// Reads the rate of a pseudo-terminal from its master side. TCGETS2 reports arbitrary
// (BOTHER) rates; the plain termios call is the fall-back. False when both fail.
bool read_line_rate(int master_fd, LineRate& rate);

}  // namespace devsim
