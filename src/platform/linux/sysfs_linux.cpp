/*
 * Bounded readers over a sysfs tree, used to find the USB interface behind a tty. read_attr opens
 * an attribute without blocking, refuses anything but a regular file and caps the read at
 * kAttrMax; read_hex16 parses short hex IDs on top of it. usb_port_node resolves
 * class/tty/NAME/device with realpath and then tests that target, or its parent, for the markers
 * is_usb_interface_dir checks.
 */
#include "platform/linux/sysfs_linux.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform::sysfs {

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_attr(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  // O_NONBLOCK: a fifo planted in a tree given on the command line must not hang start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A device node or fifo here yields nullopt instead of being read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string s(kAttrMax, '\0');
  size_t got = 0;
  while (got < s.size()) {
    const ssize_t n = ::read(fd, s.data() + got, s.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; any other error stops the loop, so the bytes read so far are still
    // returned.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  s.resize(got);
  // Only one trailing line feed is removed.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::optional<unsigned> read_hex16(const std::string& dir, const char* name) {
  const std::optional<std::string> s = read_attr(dir, name);
  // At most four digits keeps the value within 0 to 0xFFFF; for example "1a2B" gives 0x1A2B.
  if (!s || s->empty() || s->size() > 4) return std::nullopt;
  unsigned v = 0;
  for (const char c : *s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + digit;
  }
  return v;
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path with no slash, or whose only slash is the leading one, yields "/".
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_usb_device_dir(const std::string& dir) {
  return exists(dir + "/idVendor") && exists(dir + "/idProduct");
}

bool is_usb_interface_dir(const std::string& dir) {
  return exists(dir + "/bInterfaceNumber") && is_usb_device_dir(parent_dir(dir));
}

std::optional<UsbPortNode> usb_port_node(const std::string& root, const std::string& name) {
  // A name is one entry of class/tty, never a path of its own.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<std::string> target = real_path(root + "/class/tty/" + name + "/device");
  if (!target) return std::nullopt;
  // The tty's device link points at the USB interface itself.
  if (is_usb_interface_dir(*target)) return UsbPortNode{*target, *target, false};
  const std::string up = parent_dir(*target);
  // The link points at a port dir whose parent is the interface.
  if (is_usb_interface_dir(up)) return UsbPortNode{*target, up, true};
  return std::nullopt;
}

}  // namespace zarn::platform::sysfs
