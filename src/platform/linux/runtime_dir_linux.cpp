#include "platform/linux/runtime_dir_linux.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::platform::detail {

namespace {
constexpr const char* kSocketName = "zarn_8k_driver";
}

bool ensure_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat: a symlink planted by someone else must not redirect us.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string pipe_name_for(const char* xdg_runtime_dir, const std::string& tmp_base) {
  // The XDG rules say a relative value is to be ignored.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    std::string dir = xdg_runtime_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + kSocketName;
  }
  const std::string dir = tmp_base + "/zarn8k-" + std::to_string(::geteuid());
  if (!ensure_private_dir(dir)) return "";
  return dir + "/" + kSocketName;
}

}  // namespace zarn::platform::detail
