#pragma once
// Where the control socket lives when no --pipe is given.
#include <string>

namespace zarn::platform::detail {

// Creates (if missing) and checks the private directory `dir`: a real directory, not a
// symlink, owned by the effective user, mode 0700. false when it is anything else, so the
// socket is never put where another user could replace it.
bool ensure_private_dir(const std::string& dir);

// The socket path for this environment: $XDG_RUNTIME_DIR/zarn_8k_driver if that is set,
// else tmp_base/zarn8k-<uid>/zarn_8k_driver; "" when the private directory is unsafe.
std::string pipe_name_for(const char* xdg_runtime_dir, const std::string& tmp_base);

}  // namespace zarn::platform::detail
