// termios2 needs the kernel's termbits, which clash with glibc's <termios.h>: keep them apart.
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "platform/linux/serial_linux.h"

namespace zarn::platform::detail {

int set_custom_rate(int fd, uint32_t rate) {
  struct termios2 t2 {};
  if (ioctl(fd, TCGETS2, &t2) != 0) return errno;
  t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t2.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t2.c_ispeed = rate;
  t2.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &t2) != 0) return errno;
  return 0;
}

}  // namespace zarn::platform::detail
