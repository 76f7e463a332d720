// zarnctl: command-line client of the driver's control pipe.
//
//   zarnctl [--pipe PATH] [--quiet MS] send JSON...   send requests, print the events that follow
//   zarnctl [--pipe PATH] watch                       print events until the driver closes the pipe
//
// Portable: everything system-specific comes from the platform headers, except the entry
// point, which on Windows takes the arguments as UTF-16 and converts them to UTF-8 so that
// requests with non-ASCII text reach the driver unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pipe_transport.h"
#ifdef _WIN32
#include "platform/win32/text_win32.h"
#endif

namespace {

namespace platform = zarn::platform;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitConnect = 2;
constexpr uint32_t kDefaultQuietMs = 300;
constexpr uint32_t kWatchPollMs = 1000;

void print_usage(std::FILE* out) {
  std::fputs(
      "usage: zarnctl [--pipe PATH] [--quiet MS] send JSON...\n"
      "       zarnctl [--pipe PATH] watch\n"
      "\n"
      "  send    writes each JSON argument as one request line (all in one write), then\n"
      "          prints every event line until MS milliseconds pass with nothing new\n"
      "  watch   prints every event line until the driver closes the pipe\n"
      "\n"
      "  --pipe PATH  control pipe of the driver (default: ",
      out);
  std::fputs(platform::default_pipe_name().c_str(), out);
  std::fputs(
      ")\n"
      "  --quiet MS   quiet time that ends send (default 300)\n"
      "  --help       this text\n"
      "\n"
      "exit status: 0 done, 1 bad command line, 2 cannot connect to the driver\n",
      out);
}

// Prints complete lines exactly as received; keeps a partial line until its end arrives.
class LinePrinter {
 public:
  void feed(const char* data, size_t len) {
    pending_.append(data, len);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(pending_.data() + start, nl - start);
    }
    pending_.erase(0, start);
    std::fflush(stdout);
  }
  // What arrived without a line feed is still shown, not lost.
  void finish() {
    if (!pending_.empty()) emit(pending_.data(), pending_.size());
    pending_.clear();
    std::fflush(stdout);
  }

 private:
  static void emit(const char* p, size_t n) {
    std::fwrite(p, 1, n, stdout);
    std::fputc('\n', stdout);
  }
  std::string pending_;
};

bool parse_ms(const char* text, uint32_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > 0x7FFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int run_send(platform::PipeClient& client, const std::vector<std::string>& requests, uint32_t quiet_ms) {
  std::string out;
  for (const std::string& r : requests) {
    out += r;
    out += '\n';
  }
  // One write, so the requests reach the driver back to back.
  if (!client.write_all(out.data(), out.size())) {
    std::fputs("zarnctl: the driver closed the pipe before the requests were sent\n", stderr);
    return kExitConnect;
  }
  LinePrinter printer;
  char buf[4096];
  for (;;) {
    const long n = client.read(buf, sizeof buf, quiet_ms);
    if (n <= 0) break;  // quiet time passed, or the driver closed the pipe
    printer.feed(buf, static_cast<size_t>(n));
  }
  printer.finish();
  return kExitOk;
}

int run_watch(platform::PipeClient& client) {
  LinePrinter printer;
  char buf[4096];
  for (;;) {
    const long n = client.read(buf, sizeof buf, kWatchPollMs);
    if (n < 0) break;
    if (n > 0) printer.feed(buf, static_cast<size_t>(n));
  }
  printer.finish();
  return kExitOk;
}

}  // namespace

namespace {

// args[0] is the program name; the rest are the command line's arguments, in UTF-8.
int run(const std::vector<std::string>& args) {
  const int argc = static_cast<int>(args.size());
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::string pipe;
  uint32_t quiet_ms = kDefaultQuietMs;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      print_usage(stdout);
      return kExitOk;
    }
    if (std::strcmp(a, "--pipe") == 0 && i + 1 < argc) {
      pipe = argv[++i];
    } else if (std::strcmp(a, "--quiet") == 0 && i + 1 < argc) {
      if (!parse_ms(argv[++i], &quiet_ms)) {
        std::fprintf(stderr, "zarnctl: --quiet needs a number of milliseconds, not '%s'\n", argv[i]);
        return kExitUsage;
      }
    } else if (a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "zarnctl: unknown or incomplete option '%s'\n", a);
      print_usage(stderr);
      return kExitUsage;
    } else {
      break;
    }
  }
  if (i >= argc) {
    print_usage(stderr);
    return kExitUsage;
  }
  const std::string command = argv[i++];
  std::vector<std::string> requests(args.begin() + i, args.end());
  if (command == "send") {
    if (requests.empty()) {
      std::fputs("zarnctl: send needs at least one JSON request\n", stderr);
      return kExitUsage;
    }
    for (const std::string& r : requests) {
      if (r.find('\n') != std::string::npos) {
        std::fputs("zarnctl: a request may not contain a line feed (one line each)\n", stderr);
        return kExitUsage;
      }
    }
  } else if (command == "watch") {
    if (!requests.empty()) {
      std::fputs("zarnctl: watch takes no arguments\n", stderr);
      return kExitUsage;
    }
  } else {
    std::fprintf(stderr, "zarnctl: unknown command '%s'\n", command.c_str());
    print_usage(stderr);
    return kExitUsage;
  }

  if (pipe.empty()) pipe = platform::default_pipe_name();
  std::string error;
  std::unique_ptr<platform::PipeClient> client = platform::connect_pipe(pipe, &error);
  if (!client) {
    std::fprintf(stderr, "zarnctl: %s\n", error.c_str());
    return kExitConnect;
  }
  return command == "send" ? run_send(*client, requests, quiet_ms) : run_watch(*client);
}

}  // namespace

#ifdef _WIN32
// Linked with -municode: the arguments arrive as UTF-16, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(zarn::platform::wide_to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
