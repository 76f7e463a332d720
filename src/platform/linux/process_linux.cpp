// Single-instance lock, executable location, log file, start-up message.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/linux/sni_desktop_linux.h"
#include "platform/linux/syscall_linux.h"

namespace zarn::platform {
namespace {

// Holds the flock for as long as the descriptor is open; the lock file itself stays, since
// removing it would let a later instance lock a different file of the same name.
class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }
  FlockInstanceLock(const FlockInstanceLock&) = delete;
  FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& pipe_name) {
  const std::string path = pipe_name + ".lock";
  // A lock file we cannot open counts as held: better refuse to start than run twice.
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FlockInstanceLock>(fd);
}

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

char path_separator() { return '/'; }

std::FILE* open_log_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The log may hold device data: make an older, wider file owner-only too.
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Linux timers are precise already.
TimerResolution::TimerResolution() = default;
TimerResolution::~TimerResolution() = default;

void detail::write_stderr_line(const std::string& text) {
  std::string line = text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void show_startup_error(const char* utf8_text, const char* utf8_caption, bool headless) {
  const std::string text = utf8_text ? utf8_text : "";
  // stderr always; in a desktop session also a notification, the message box of Linux.
  detail::write_stderr_line(text);
  if (!headless) notify_once(utf8_caption ? utf8_caption : "", text);
}

}  // namespace zarn::platform
