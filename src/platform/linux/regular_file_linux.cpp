#include "platform/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::platform {

RegularFileResult read_regular_file(const std::string& path, uint64_t max_bytes) {
  RegularFileResult res;
  // The kind of file is settled before it is opened: opening a terminal raises its modem
  // lines (DTR/RTS, which can reset a board on a port someone else uses) and drops them again
  // on close, and opening a FIFO waits for a writer. stat follows a symbolic link, so a link
  // to a firmware image still works.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    res.error = static_cast<uint32_t>(errno);
    return res;
  }
  if (!S_ISREG(before.st_mode)) {
    res.status = RegularFileStatus::kNotRegular;
    return res;
  }
  // O_NONBLOCK and O_NOCTTY in case the path was swapped for a FIFO or a terminal after the
  // check; the handle is checked again below and such a file is never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    res.error = static_cast<uint32_t>(errno);
    return res;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    res.error = static_cast<uint32_t>(errno);
    res.status = RegularFileStatus::kReadFailed;
  } else if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    // Not the file that was checked.
    res.status = RegularFileStatus::kNotRegular;
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    res.size = static_cast<uint64_t>(st.st_size);
    res.status = RegularFileStatus::kTooLarge;
  } else {
    res.size = static_cast<uint64_t>(st.st_size);
    res.bytes.resize(static_cast<size_t>(res.size));
    size_t got = 0;
    while (got < res.bytes.size()) {
      const ssize_t n = ::read(fd, res.bytes.data() + got, res.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) res.error = static_cast<uint32_t>(errno);
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got == res.bytes.size()) {
      res.status = RegularFileStatus::kOk;
    } else {
      res.bytes.clear();
      res.status = RegularFileStatus::kReadFailed;
    }
  }
  ::close(fd);
  return res;
}

}  // namespace zarn::platform
