// Only the kernel's termios structures are visible here: <asm/termbits.h> and glibc's
// <termios.h> cannot share a translation unit.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace devsim {

bool read_line_rate_termios2(int master_fd, std::uint32_t& out, std::uint32_t& in) {
  struct termios2 t {};
  // On a pty master the terminal ioctls act on the slave, whose settings the host made.
  if (ioctl(master_fd, TCGETS2, &t) != 0) return false;
  out = t.c_ospeed;
  in = t.c_ispeed != 0 ? t.c_ispeed : t.c_ospeed;
  return true;
}

}  // namespace devsim
