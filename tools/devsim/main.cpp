// zarn-devsim: simulated devices on pseudo-terminals, driven by line commands on stdin
// and on an optional Unix-domain control socket. See README.md beside this file.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using devsim::Context;
using devsim::Simulator;

// Cap on a buffered partial command line. A longer line is discarded and answered with one error.
constexpr std::size_t kMaxLine = 1 << 20;

// One --device option after parsing. The name and baud are already checked, and the kind defaults
// to mouse.
struct DeviceArg {
  std::string name;
  std::uint32_t baud;
  devsim::Kind kind;
  devsim::UsbArg usb;
};

// One --board option. Names are checked only later, when add_board runs.
struct BoardArg {
  std::string name;
  std::string left;
  std::string right;
  // True for the "iap" suffix: the board starts in its loader.
  bool loader = false;
};

struct Options {
  std::string port_dir;
  std::string sysfs_root;
  std::vector<BoardArg> boards;
  std::string control;
  std::string record;
  std::string stream_log;
  std::vector<DeviceArg> devices;
  bool pace = false;
  // --no-ack clears it; devices acknowledge commands by default.
  bool ack = true;
  bool verbose = false;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: zarn-devsim --port-dir DIR [options]\n"
      "  --port-dir DIR              entries DIR/NAME -> /dev/pts/N are created here\n"
      "  --device NAME:BAUD[:KIND][:usb=SERIAL]  a device (repeatable); KIND mouse\n"
      "                              (default), keyboard, composite or silent; usb=: a USB\n"
      "                              identity with that serial string (empty: none)\n"
      "  --board NAME:LEFT:RIGHT[:iap]  a two-MCU board (repeatable); iap: starts in its\n"
      "                              loader, on the left port\n"
      "  --sysfs-root DIR            publish the USB identity of board ports and of devices\n"
      "                              with usb= in a sysfs tree here\n"
      "  --control PATH              also accept commands on this Unix-domain socket\n"
      "  --record FILE               append every frame and event as JSON lines\n"
      "  --stream-log FILE           append 'NAME Y NS' per counted report sent\n"
      "  --pace                      move bytes no faster than the line rate allows\n"
      "  --no-ack                    devices start without acknowledging commands\n"
      "  --verbose                   log to stderr\n"
      "Commands (stdin and socket, one per line): type 'help'.\n"
      "Without --control, end of stdin ends the simulator.\n",
      to);
}

// NAME:BAUD[:KIND][:usb=SERIAL]; the serial is the rest of the text.
bool parse_device_arg(const std::string& text, DeviceArg& out) {
  std::string arg = text;
  // ":usb=" is searched first and everything after it is the serial, so a serial may hold colons.
  // Example: "m1:115200:keyboard:usb=A:B" gives serial "A:B" and leaves "m1:115200:keyboard".
  const std::size_t usb = arg.find(":usb=");
  if (usb != std::string::npos) {
    if (!devsim::parse_usb_arg(std::string_view(arg).substr(usb + 1), out.usb)) return false;
    arg.resize(usb);
  }
  const std::size_t a = arg.find(':');
  if (a == std::string::npos) return false;
  const std::size_t b = arg.find(':', a + 1);
  out.name = arg.substr(0, a);
  // Without a second colon the baud runs to the end of the text, as in "m1:9600".
  const std::string baud = arg.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  std::optional<devsim::Kind> kind = devsim::Kind::mouse;
  if (b != std::string::npos) kind = devsim::parse_kind(arg.substr(b + 1));
  if (!kind || !devsim::valid_port_name(out.name) || !devsim::parse_rate(baud, out.baud)) {
    return false;
  }
  out.kind = *kind;
  return true;
}

// Splits on every colon, so "b:l:r:iap" yields four parts. Empty parts pass here and are rejected
// by add_board.
bool parse_board_arg(const std::string& text, BoardArg& out) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return false;
  // "app" is accepted explicitly and means the same as leaving the mode out.
  if (parts.size() == 4 && parts[3] != "iap" && parts[3] != "app") return false;
  out.name = parts[0];
  out.left = parts[1];
  out.right = parts[2];
  out.loader = parts.size() == 4 && parts[3] == "iap";
  return true;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the following argument as the option's value. It fails when the option is last.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--port-dir") {
      if (!value(o.port_dir)) return false;
    } else if (arg == "--sysfs-root") {
      if (!value(o.sysfs_root)) return false;
    } else if (arg == "--board") {
      std::string text;
      BoardArg b;
      if (!value(text) || !parse_board_arg(text, b)) {
        std::fprintf(stderr, "zarn-devsim: bad --board: %s\n", text.c_str());
        return false;
      }
      o.boards.push_back(b);
    } else if (arg == "--control") {
      if (!value(o.control)) return false;
    } else if (arg == "--record") {
      if (!value(o.record)) return false;
    } else if (arg == "--stream-log") {
      if (!value(o.stream_log)) return false;
    } else if (arg == "--device") {
      std::string text;
      DeviceArg d;
      if (!value(text) || !parse_device_arg(text, d)) {
        std::fprintf(stderr, "zarn-devsim: bad --device: %s\n", text.c_str());
        return false;
      }
      o.devices.push_back(d);
    } else if (arg == "--pace") {
      o.pace = true;
    } else if (arg == "--no-ack") {
      o.ack = false;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      // Help exits at once with status 0, before any later option is checked.
      std::exit(0);
    } else {
      std::fprintf(stderr, "zarn-devsim: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  // --port-dir is the only required option.
  return !o.port_dir.empty();
}

// Loops over short writes and retries on EINTR. A zero-byte write or any other error yields false,
// leaving the rest unwritten.
bool write_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// One source of command lines: stdin or a socket client.
struct Channel {
  // For socket clients in_fd and out_fd are the same socket; for stdin, replies go to stdout.
  int in_fd;
  int out_fd;
  std::string buf;
  // Set when the buffer overflowed without a newline. The next newline ends the long line, and the
  // text before it is thrown away.
  bool skipping = false;  // inside an over-long line
};

// Runs the complete lines in ch.buf. Returns false when a line asked to quit.
bool run_lines(Simulator& sim, Channel& ch, bool& write_failed) {
  std::size_t start = 0;
  bool keep_going = true;
  while (keep_going) {
    const std::size_t nl = ch.buf.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string_view line(ch.buf.data() + start, nl - start);
    start = nl + 1;
    std::vector<std::string> reply;
    if (ch.skipping) {
      ch.skipping = false;
      reply.emplace_back("error line too long");
    } else {
      keep_going = sim.execute(line, reply);
    }
    std::string text;
    for (const std::string& r : reply) text += r + "\n";
    // A failed write is reported to the caller, which drops a socket client; for stdin the flag is
    // ignored.
    if (!text.empty() && !write_all(ch.out_fd, text)) write_failed = true;
  }
  // Keeps only the unfinished tail after the last newline.
  ch.buf.erase(0, start);
  // While skipping, a tail that grows past the cap again is cleared again, so the buffer stays
  // bounded.
  if (ch.buf.size() > kMaxLine) {
    ch.buf.clear();
    ch.skipping = true;
  }
  return keep_going;
}

int open_control_socket(const std::string& path) {
  sockaddr_un addr{};
  // sun_path needs room for the terminating NUL; the zeroed addr supplies it after the memcpy.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "zarn-devsim: control path too long\n");
    return -1;
  }
  struct stat st {};
  // An existing socket file at the path is unlinked and rebound; any other kind of file makes
  // startup fail.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "zarn-devsim: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // The socket file is created with group and other permission bits masked off; the old umask is
  // restored right after bind.
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  // Backlog of 8 pending connections.
  if (rc != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "zarn-devsim: control socket %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    usage(stderr);
    // Exit status 2 for bad arguments, 1 for setup failures.
    return 2;
  }

  // Termination signals are taken through a signalfd; blocking them before any thread
  // exists keeps them away from the device threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sig_fd < 0) {
    std::perror("zarn-devsim: signalfd");
    return 1;
  }

  // An existing port directory is reused.
  if (::mkdir(opt.port_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "zarn-devsim: mkdir %s: %s\n", opt.port_dir.c_str(), std::strerror(errno));
    return 1;
  }

  Context ctx;
  ctx.port_dir = opt.port_dir;
  ctx.sysfs_root = opt.sysfs_root;
  ctx.pace = opt.pace;
  ctx.default_ack = opt.ack;
  ctx.verbose = opt.verbose;
  if (!opt.record.empty() && !ctx.open_record(opt.record)) {
    std::fprintf(stderr, "zarn-devsim: cannot open %s: %s\n", opt.record.c_str(), std::strerror(errno));
    return 1;
  }
  if (!opt.stream_log.empty() && !ctx.open_stream_log(opt.stream_log)) {
    std::fprintf(stderr, "zarn-devsim: cannot open %s: %s\n", opt.stream_log.c_str(), std::strerror(errno));
    return 1;
  }

  if (!opt.sysfs_root.empty()) {
    std::string error;
    if (!ctx.prepare_sysfs(error)) {
      std::fprintf(stderr, "zarn-devsim: --sysfs-root: %s\n", error.c_str());
      return 1;
    }
  }

  Simulator sim(ctx);
  for (const BoardArg& b : opt.boards) {
    std::string error;
    // Boards are added before devices, so a --device name that clashes with a board or board port
    // fails.
    if (!sim.add_board(b.name, b.left, b.right, b.loader, error)) {
      std::fprintf(stderr, "zarn-devsim: board %s: %s\n", b.name.c_str(), error.c_str());
      return 1;
    }
  }
  for (const DeviceArg& d : opt.devices) {
    std::string error;
    if (!sim.add(d.name, d.baud, d.kind, d.usb, error)) {
      std::fprintf(stderr, "zarn-devsim: %s: %s\n", d.name.c_str(), error.c_str());
      return 1;
    }
  }

  int listen_fd = -1;
  if (!opt.control.empty()) {
    listen_fd = open_control_socket(opt.control);
    if (listen_fd < 0) return 1;
  }

  {
    // The ready line goes to stdout once every port is plugged, e.g.
    // {"ready":true,"port_dir":"/tmp/p","ports":["m1"]}. It lists only plugged ports, so a board's
    // loader port is absent until it appears.
    std::string ready = "{\"ready\":true,\"port_dir\":\"" + devsim::json_escape(opt.port_dir) +
                        "\",\"ports\":[";
    const std::vector<std::string> names = sim.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      ready += (i ? ",\"" : "\"") + devsim::json_escape(names[i]) + "\"";
    }
    ready += "]}\n";
    write_all(STDOUT_FILENO, ready);
  }

  Channel in{STDIN_FILENO, STDOUT_FILENO, {}, false};
  bool stdin_open = true;
  std::vector<Channel> clients;
  bool running = true;
  while (running) {
    std::vector<pollfd> fds;
    // Fixed slots: 0 the signalfd, 1 stdin, 2 the listening socket, 3 the deferred-work fd;
    // clients follow in the order of clients.
    fds.push_back({sig_fd, POLLIN, 0});
    // poll ignores negative descriptors, so a closed stdin and a missing control socket simply
    // never fire.
    fds.push_back({stdin_open ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({ctx.defer_fd(), POLLIN, 0});
    for (const Channel& c : clients) fds.push_back({c.in_fd, POLLIN, 0});
    // Also wakes for work the devices left for this thread (ports appearing, unplugs).
    if (::poll(fds.data(), fds.size(), ctx.next_deferred_ms()) < 0) {
      if (errno == EINTR) continue;
      std::perror("zarn-devsim: poll");
      break;
    }
    // A signal ends the loop even if other input is ready in the same wakeup.
    if (fds[0].revents != 0) {
      signalfd_siginfo si{};
      if (::read(sig_fd, &si, sizeof si) > 0) ctx.log("signal %u: shutting down", si.ssi_signo);
      break;
    }
    // Due deferred work runs on every wakeup, whichever descriptor woke the loop.
    for (Context::Deferred& work : ctx.take_due()) work(sim);
    char chunk[65536];
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        in.buf.append(chunk, static_cast<std::size_t>(n));
        bool write_failed = false;
        // A quit on stdin stops the loop; a failed reply write on stdout does not.
        running = run_lines(sim, in, write_failed);
      } else if (n == 0 || errno != EINTR) {
        // Whoever started us is gone; with a control socket others may still drive us.
        stdin_open = false;
        // With a control socket, end of stdin only stops reading stdin.
        if (listen_fd < 0) running = false;
      }
    }
    // Decided now but accepted only after the client pass and erase, so the new client does not
    // shift the indices that match clients to their poll slots.
    const bool accept_pending = running && fds[2].revents != 0;
    constexpr std::size_t kFirstClient = 4;
    // Counts only clients polled this round; the clients vector is not changed until the loop
    // below finishes.
    const std::size_t polled_clients = fds.size() - kFirstClient;
    // After a quit from any channel the remaining clients are not read.
    for (std::size_t i = 0; running && i < polled_clients; ++i) {
      if (fds[kFirstClient + i].revents == 0) continue;
      Channel& c = clients[i];
      const ssize_t n = ::read(c.in_fd, chunk, sizeof chunk);
      // End of file, a read error and a failed reply write all drop the client.
      bool drop = n <= 0;
      if (n > 0) {
        c.buf.append(chunk, static_cast<std::size_t>(n));
        running = run_lines(sim, c, drop);
      }
      if (drop) {
        ::close(c.in_fd);
        c.in_fd = -1;
      }
    }
    // Closed clients were marked with in_fd -1 above and are removed only here, after the
    // index-based pass.
    std::erase_if(clients, [](const Channel& c) { return c.in_fd < 0; });
    if (accept_pending) {
      const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // A client that stops reading must not stall every device.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        clients.push_back({c, c, {}, false});
      }
    }
  }

  // Devices are shut down before the sockets close, and the control socket file is removed on the
  // way out.
  sim.shutdown();
  for (const Channel& c : clients) ::close(c.in_fd);
  if (listen_fd >= 0) {
    ::close(listen_fd);
    ::unlink(opt.control.c_str());
  }
  return 0;
}
