// Control pipe on an AF_UNIX stream socket.
//
// An endpoint is served by one or more transports, each serving one client at a time (the
// UI pipe has one, the tools endpoint several); they share the listening socket and take
// turns accepting from it. A client beyond them is refused at once rather than left
// waiting, as a Windows pipe does. The listening socket stays open while every transport
// serves (a closed one would make the driver look absent), so such a client's connect
// completes in the kernel's backlog. A refuser thread watches the backlog while all serve:
// it accepts each newcomer, writes kPipeBusyLine and closes it without reading a byte, so
// nothing such a client sent is ever carried out, and nothing waits in the backlog to be
// served after a client has gone (its user has long been told it failed).
//
// A newcomer is only refused while every served client is still there: one that connects
// after a served client has hung up (its server thread has yet to notice) is next in line
// and is accepted by wait_client, unless it too has hung up by then.
//
// Should the refuser thread not start (no threads left to the process), the serving threads
// refuse newcomers themselves: their reads also watch the listening socket while the endpoint
// is full, so the endpoint goes on serving and nobody is left waiting in its backlog.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/runtime_dir_linux.h"
#include "platform/linux/syscall_linux.h"
#include "platform/pipe_transport.h"

namespace zarn::platform {
namespace {

constexpr int kBacklog = 4;
// Pause after accept() ran out of descriptors or memory, so the wait does not spin.
constexpr uint32_t kAcceptRetryMs = 100;

bool make_address(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

enum class PathState { kFree, kStale, kInUse };

// What sits at the socket path. Only a socket nobody listens on may be removed; a live
// socket or any other kind of file is left alone.
PathState probe_path(const std::string& path, const sockaddr_un& addr, socklen_t len) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathState::kFree : PathState::kInUse;
  if (!S_ISSOCK(st.st_mode)) return PathState::kInUse;
  // Non-blocking, so a listener with a full backlog (EAGAIN) cannot hold us up.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PathState::kInUse;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED ? PathState::kStale : PathState::kInUse;
}

bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

// The other end of a connected socket has closed it (or we shut it down to drop it).
bool peer_hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool start_std_thread(std::function<void()> body, std::thread* out) {
  try {
    *out = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Tells a newcomer that the endpoint is full and closes it, without reading a byte. Only
// our own user learns why; anyone else is just closed, as wait_client does.
void turn_away(int fd) {
  if (peer_allowed(fd)) {
    ::send(fd, kPipeBusyLine.data(), kPipeBusyLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The listening socket of one endpoint, shared by the transports that serve it (one for the
// UI pipe, several for the tools endpoint). Each transport serves one client at a time; the
// refuser thread runs while all of them serve.
class Listener {
 public:
  // What a serving thread's look at the backlog came to (refuse_newcomer).
  enum class Newcomer { kRefused, kNone, kNextInLine, kRetryLater };

  Listener(std::string path, size_t slots, ThreadStarter start_thread)
      : path_(std::move(path)),
        slots_(slots),
        start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)) {}
  ~Listener() {
    stop_refuser(take_refuser());
    close_socket();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A transport starts using the socket; binds it when nobody has. false: try again later
  // (name_taken() tells whether something else holds the path).
  bool open(bool* name_taken) {
    std::lock_guard<std::mutex> g(mu_);
    *name_taken = false;
    if (listen_fd_ >= 0) return true;
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!make_address(path_, &addr, &len)) return false;
    switch (probe_path(path_, addr, len)) {
      case PathState::kInUse:
        *name_taken = true;
        return false;
      case PathState::kStale:
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
        break;
      case PathState::kFree:
        break;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Linux creates the socket file with the socket inode's mode (less the umask), so this
    // makes it owner-only from the start without touching the process-wide umask.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return false;
    }
    // Belt and braces for kernels that ignore the mode above; nobody can connect before
    // listen(), so there is no window with wider access.
    struct stat st {};
    if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0 ||
        ::listen(fd, kBacklog) != 0) {
      ::unlink(path_.c_str());
      ::close(fd);
      return false;
    }
    bound_dev_ = st.st_dev;
    bound_ino_ = st.st_ino;
    listen_fd_ = fd;
    return true;
  }

  // A transport's server ends: the last one closes the socket and removes its file.
  void release() {
    std::unique_ptr<Refuser> r;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (--users_ > 0) return;
      r = std::move(refuser_);
    }
    stop_refuser(std::move(r));
    close_socket();
  }
  void add_user() {
    std::lock_guard<std::mutex> g(mu_);
    ++users_;
  }

  int fd() {
    std::lock_guard<std::mutex> g(mu_);
    return listen_fd_;
  }

  // `client` is served from now on; when that fills the last free transport, newcomers are
  // refused until one of the served clients goes.
  void serve(int client) {
    std::lock_guard<std::mutex> g(mu_);
    served_.push_back(client);
    if (served_.size() >= slots_ && !refuser_ && listen_fd_ >= 0) {
      auto r = std::make_unique<Refuser>();
      Refuser* raw = r.get();
      if (start_thread_([this, raw, fd = listen_fd_] { refuse_while_full(raw->stop, fd); },
                        &r->thread)) {
        refuser_ = std::move(r);
        refuse_inline_ = false;
      } else {
        refuse_inline_ = true;
      }
    }
  }

  // `client` is no longer served (before it is closed).
  void unserve(int client) {
    std::unique_ptr<Refuser> r;
    {
      std::lock_guard<std::mutex> g(mu_);
      served_.erase(std::remove(served_.begin(), served_.end(), client), served_.end());
      r = std::move(refuser_);
      refuse_inline_ = false;
    }
    stop_refuser(std::move(r));
  }

  // The listening socket while the serving threads refuse newcomers themselves (the endpoint
  // is full and its refuser thread could not start); -1 otherwise.
  int inline_refusal_fd() {
    std::lock_guard<std::mutex> g(mu_);
    return refuse_inline_ ? listen_fd_ : -1;
  }

  // A serving thread found the listening socket readable while refusing inline.
  Newcomer refuse_newcomer(int listen_fd) {
    int err = 0;
    const int fd = take_newcomer_while_full(listen_fd, &err);
    if (fd >= 0) {
      turn_away(fd);
      return Newcomer::kRefused;
    }
    if (err == 0) return Newcomer::kNextInLine;
    if (err == EAGAIN || err == EINTR) return Newcomer::kNone;  // another thread took it
    return Newcomer::kRetryLater;
  }

 private:
  struct Refuser {
    Event stop;
    std::thread thread;
  };

  std::unique_ptr<Refuser> take_refuser() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(refuser_);
  }

  static void stop_refuser(std::unique_ptr<Refuser> r) {
    if (!r) return;
    r->stop.set();
    if (r->thread.joinable()) r->thread.join();
  }

  void close_socket() {
    std::lock_guard<std::mutex> g(mu_);
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Remove the socket file only if it is still the one we bound.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
  }

  // Takes the next newcomer to refuse. -1 with *err == 0: none is to be refused, as a
  // transport is free or about to be (a served client has hung up and its server thread has
  // yet to notice), so the newcomer is next in line; -1 with *err set: accept4 failed.
  // Checked and taken under the lock, so a transport that unserve() frees counts at once,
  // even before the refuser is told to stop.
  int take_newcomer_while_full(int listen_fd, int* err) {
    std::lock_guard<std::mutex> g(mu_);
    *err = 0;
    if (served_.size() < slots_) return -1;
    for (int fd : served_) {
      if (peer_hung_up(fd)) return -1;
    }
    // Non-blocking socket: never waits with the lock held.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) *err = errno;
    return fd;
  }

  // The refuser thread, while every transport serves a client: every other connection is
  // told it is busy and closed unread. Ends on `stop`, or once a transport is free or a
  // served client has hung up. The listening socket outlives it (it is closed only after
  // the refuser is joined).
  void refuse_while_full(const Event& stop, int listen_fd) {
    for (;;) {
      pollfd fds[2] = {{static_cast<int>(stop.native()), POLLIN, 0}, {listen_fd, POLLIN, 0}};
      if (detail::poll_for(fds, 2, kWaitForever) < 0) return;
      if (fds[0].revents & POLLIN) return;
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[1].revents & POLLIN)) continue;
      int err = 0;
      const int fd = take_newcomer_while_full(listen_fd, &err);
      if (fd < 0) {
        if (err == 0) return;
        if (!accept_error_is_transient(err)) return;
        if (err != EINTR && err != EAGAIN && stop.wait(kAcceptRetryMs)) return;
        continue;
      }
      turn_away(fd);
    }
  }

  const std::string path_;
  const size_t slots_;
  const ThreadStarter start_thread_;
  std::mutex mu_;  // guards everything below
  int listen_fd_ = -1;
  size_t users_ = 0;
  std::vector<int> served_;
  std::unique_ptr<Refuser> refuser_;  // runs while served_ fills every transport
  bool refuse_inline_ = false;        // full, and the refuser could not start
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
};

class UnixSocketTransport final : public PipeTransport {
 public:
  explicit UnixSocketTransport(std::shared_ptr<Listener> listener)
      : listener_(std::move(listener)) {}
  ~UnixSocketTransport() override {
    close_client();
    close_instance();
  }
  UnixSocketTransport(const UnixSocketTransport&) = delete;
  UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

  bool name_taken() const override { return name_taken_; }

  bool create_instance() override {
    if (!listener_->open(&name_taken_)) return false;
    if (!holding_) {
      holding_ = true;
      listener_->add_user();
    }
    return true;
  }

  WaitResult wait_client(const Event& stop) override {
    for (;;) {
      const int listen_fd = listener_->fd();
      if (!holding_ || listen_fd < 0) return WaitResult::kFailed;
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {static_cast<int>(stop.native()), POLLIN, 0}};
      if (detail::poll_for(fds, 2, kWaitForever) < 0) return WaitResult::kFailed;
      if (fds[1].revents & POLLIN) return WaitResult::kStopped;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::kFailed;
      if (!(fds[0].revents & POLLIN)) continue;
      // The socket is non-blocking: another transport of the endpoint may have taken the
      // newcomer first (EAGAIN).
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (!accept_error_is_transient(err)) return WaitResult::kFailed;
        if (err != EINTR && err != EAGAIN && stop.wait(kAcceptRetryMs)) return WaitResult::kStopped;
        continue;
      }
      // A client that has already hung up left its requests behind: nobody waits for
      // their answers (zarnctl gave up on them), so they are not carried out.
      if (!peer_allowed(fd) || peer_hung_up(fd)) {
        ::close(fd);
        continue;
      }
      client_fd_.store(fd);
      listener_->serve(fd);
      return WaitResult::kConnected;
    }
  }

  long read(char* buf, size_t cap, const Event& stop) override {
    const int fd = client_fd_.load();
    if (fd < 0 || cap == 0) return 0;
    // Watching the backlog for the refuser that could not start: given up for this read once
    // a newcomer turns out to be next in line, paused after accept ran out of descriptors.
    bool watch = true;
    uint64_t watch_after = 0;
    for (;;) {
      int listen_fd = -1;
      uint32_t wait_ms = kWaitForever;
      if (watch) {
        const uint64_t now = detail::monotonic_ms();
        if (now >= watch_after) {
          listen_fd = listener_->inline_refusal_fd();
        } else {
          wait_ms = static_cast<uint32_t>(watch_after - now);
        }
      }
      // poll skips an entry whose descriptor is negative.
      pollfd fds[3] = {{fd, POLLIN, 0},
                       {static_cast<int>(stop.native()), POLLIN, 0},
                       {listen_fd, POLLIN, 0}};
      if (detail::poll_for(fds, 3, wait_ms) < 0) return 0;
      if (fds[1].revents & POLLIN) return -1;
      if (fds[2].revents & POLLIN) {
        switch (listener_->refuse_newcomer(listen_fd)) {
          case Listener::Newcomer::kRefused:
          case Listener::Newcomer::kNone:
            break;
          case Listener::Newcomer::kNextInLine:
            watch = false;
            break;
          case Listener::Newcomer::kRetryLater:
            watch_after = detail::monotonic_ms() + kAcceptRetryMs;
            break;
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      const ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
      if (n > 0) return static_cast<long>(n);
      if (n == 0) return 0;
      if (errno != EINTR && errno != EAGAIN) return 0;
    }
  }

  bool write(const char* data, size_t len, uint32_t timeout_ms) override {
    const int fd = client_fd_.load();
    if (fd < 0) return false;
    const bool forever = timeout_ms == kWaitForever;
    const uint64_t deadline = detail::monotonic_ms() + timeout_ms;
    size_t done = 0;
    while (done < len) {
      // MSG_NOSIGNAL: a client that went away is an error here, never a SIGPIPE.
      const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      uint32_t left = kWaitForever;
      if (!forever) {
        const uint64_t now = detail::monotonic_ms();
        if (now >= deadline) return false;
        left = static_cast<uint32_t>(deadline - now);
      }
      pollfd p{fd, POLLOUT, 0};
      if (detail::poll_for(&p, 1, left) <= 0) return false;
      if (!(p.revents & POLLOUT)) return false;
    }
    return true;
  }

  long try_write(const char* data, size_t len) override {
    const int fd = client_fd_.load();
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        // What went out already stays counted; the next write meets the error again.
        return done > 0 ? static_cast<long>(done) : -1;
      }
    }
    return static_cast<long>(done);
  }

  void abort_client() override {
    const int fd = client_fd_.load();
    // Ends the server's pending read (recv returns 0) and a write waiting for room (poll
    // reports POLLHUP, send EPIPE) without closing the descriptor under them.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void close_client() override {
    const int fd = client_fd_.exchange(-1);
    if (fd < 0) return;
    listener_->unserve(fd);
    ::close(fd);
  }

  void close_instance() override {
    if (!holding_) return;
    holding_ = false;
    listener_->release();
  }

 private:
  const std::shared_ptr<Listener> listener_;
  bool holding_ = false;     // server thread: this transport counts as a user of the socket
  bool name_taken_ = false;  // server thread
  // Set and cleared on the server thread; read by the writer and by abort_client, which the
  // server keeps away while it changes (see PipeTransport). Atomic so a reader never sees a
  // torn value.
  std::atomic<int> client_fd_{-1};
};

class UnixSocketClient final : public PipeClient {
 public:
  explicit UnixSocketClient(int fd) : fd_(fd) {}
  ~UnixSocketClient() override { ::close(fd_); }
  UnixSocketClient(const UnixSocketClient&) = delete;
  UnixSocketClient& operator=(const UnixSocketClient&) = delete;

  bool write_all(const char* data, size_t len) override {
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::send(fd_, data + done, len - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  long read(char* buf, size_t cap, uint32_t timeout_ms) override {
    if (cap == 0) return 0;
    if (busy_) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = detail::poll_for(&p, 1, timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (fresh_ && refused()) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
      if (n > 0) {
        fresh_ = false;
        return static_cast<long>(n);
      }
      if (n == 0) return -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return -1;
    }
  }

  bool busy() override {
    if (!busy_ && fresh_) refused();
    return busy_;
  }

 private:
  // Whether the first bytes waiting are the server's refusal (sent in one piece, so it
  // arrives whole); if so it is taken and busy_ set.
  bool refused() {
    char head[kPipeBusyLine.size()];
    ssize_t n = 0;
    do {
      n = ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof head) ||
        std::string_view(head, sizeof head) != kPipeBusyLine) {
      return false;
    }
    ::recv(fd_, head, sizeof head, MSG_DONTWAIT);
    busy_ = true;
    return true;
  }

  const int fd_;
  bool fresh_ = true;  // nothing read yet
  bool busy_ = false;
};

}  // namespace

std::unique_ptr<PipeTransport> create_pipe_transport(const std::string& name,
                                                     ThreadStarter start_thread) {
  return std::make_unique<UnixSocketTransport>(
      std::make_shared<Listener>(name, 1, std::move(start_thread)));
}

std::vector<std::unique_ptr<PipeTransport>> create_pipe_transports(const std::string& name,
                                                                   size_t count,
                                                                   ThreadStarter start_thread) {
  auto listener = std::make_shared<Listener>(name, count, std::move(start_thread));
  std::vector<std::unique_ptr<PipeTransport>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<UnixSocketTransport>(listener));
  return out;
}

std::unique_ptr<PipeClient> connect_pipe(const std::string& name, std::string* error,
                                         bool* busy) {
  // A busy server accepts the connection and then refuses it (PipeClient::busy).
  if (busy) *busy = false;
  auto fail = [error](std::string why) -> std::unique_ptr<PipeClient> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (name.empty()) return fail("no usable socket path (the private runtime directory is unsafe)");
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(name, &addr, &len)) return fail("socket path too long: " + name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + detail::errno_text(errno));
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    err = errno;
    if (err == EINTR) {
      // The connect goes on in the background; calling it again would fail. Wait for it.
      pollfd p{fd, POLLOUT, 0};
      socklen_t err_len = sizeof err;
      if (detail::poll_for(&p, 1, kWaitForever) < 0 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    const char* hint = err == ENOENT || err == ECONNREFUSED ? " (is zarn8k-driver running?)" : "";
    return fail("cannot connect to " + name + ": " + detail::errno_text(err) + hint);
  }
  return std::make_unique<UnixSocketClient>(fd);
}

EndpointNameLimit endpoint_name_limit() { return {sizeof(sockaddr_un::sun_path) - 1, "bytes"}; }

size_t endpoint_name_length(const std::string& name) { return name.size(); }

std::string default_pipe_name() { return detail::pipe_name_for(::getenv("XDG_RUNTIME_DIR"), "/tmp"); }

}  // namespace zarn::platform
