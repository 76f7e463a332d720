// zarnctl: command-line client of the driver's control pipe.
//
//   zarnctl [--pipe PATH] [--quiet MS] send JSON...   send requests, print the events that follow
//   zarnctl [--pipe PATH] watch                       print events until the driver closes the pipe
//   zarnctl [--pipe PATH] flash [--port P] [--baud B] FILE     update a device's firmware
//   zarnctl [--pipe PATH] flash-board --port P FILE            update the two-MCU board
//   zarnctl [--pipe PATH] cancel [--board]                     cancel an update
//
// Portable: everything system-specific comes from the platform headers, except the entry
// point, which on Windows takes the arguments as UTF-16 and converts them to UTF-8 so that
// requests with non-ASCII text reach the driver unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/pipe_transport.h"
#include "device/settings.h"
#include "zarnctl/cli.h"
#include "zarnctl/device_format.h"
#include "zarnctl/flash_view.h"
#ifdef _WIN32
#include "platform/win32/text_win32.h"
#endif

namespace {

namespace platform = zarn::platform;

namespace ctl = zarn::ctl;

using ctl::kExitFailed;
using ctl::kExitInterrupted;
using ctl::kExitOk;
using ctl::kExitUsage;
// One exit code serves every pipe failure: unreachable, busy, or closed before the command was
// done; the usage text shows it as 2.
constexpr int kExitConnect = ctl::kExitUnreachable;
constexpr int kExitBadUsage = ctl::kExitUsage;
constexpr uint32_t kDefaultQuietMs = 300;
// This is only a wake-up interval for watch; a timeout never ends the watch.
constexpr uint32_t kWatchPollMs = 1000;
// Short, so that Ctrl+C is seen at once while no event arrives.
constexpr uint32_t kFlashPollMs = 100;
// The longest quiet stretch of an update job is about 12 s (the board's IAP port search);
// a driver silent this long is not running the job.
constexpr uint64_t kFlashSilenceMs = 120000;

// The text is split around the default pipe name, because the platform supplies that name at run
// time.
void print_usage(std::FILE* out) {
  std::fputs(
      "usage: zarnctl [--pipe PATH] [--quiet MS] [--json] COMMAND [ARGS...]\n"
      "\n"
      "  --pipe PATH  control pipe of the driver, as given to zarn8k-driver --pipe (default: ",
      out);
  std::fputs(platform::default_pipe_name().c_str(), out);
  std::fputs(
      ");\n"
      "               zarnctl talks to the tools endpoint beside it (PATH_tools), which\n"
      "               serves 8 clients at once beside the UI\n"
      "  --quiet MS   quiet time that ends send (default 300)\n"
      "  --json       print the driver's event lines that a command reads, exactly as sent,\n"
      "               one per line, instead of text for people (anywhere on the line)\n"
      "  --help       this text; 'zarnctl COMMAND --help' describes one command\n"
      "\n"
      "  zarnctl send JSON...                        writes each JSON argument as one request\n"
      "      line (all in one write), then prints every event line until MS milliseconds\n"
      "      pass with nothing new\n"
      "  zarnctl watch                               prints every event line until the\n"
      "      driver closes the pipe\n"
      "  zarnctl flash [--port P] [--baud B] FILE    updates the firmware of the device on the\n"
      "      main serial connection from FILE and follows the update to its end; --port P\n"
      "      first connects the main serial connection to port P, --baud B flashes at rate B\n"
      "      (default 0: the rate in use)\n"
      "  zarnctl flash-board --port P FILE           updates the two-MCU board on port P\n"
      "  zarnctl cancel [--board]                    cancels the device update (--board: the\n"
      "      board update)\n"
      "\n"
      "  On a terminal flash and flash-board draw one progress line (phase, bar, blocks,\n"
      "  bytes/s, time left in the phase) with warnings and errors above it; otherwise they\n"
      "  print one plain line per event. Ctrl+C cancels the update and waits for its end; a\n"
      "  second Ctrl+C quits at once.\n"
      "\n"
      "  Errors are one line on stderr: \"zarnctl: ...\", with the driver's own message\n"
      "  when it refuses a request.\n"
      "\n"
      "exit status: 0 done; 1 refused or failed; 2 cannot reach the driver, it serves another\n"
      "client, or it closed the pipe before the command was done (watch: that is its end,\n"
      "0); 64 bad command line; 130 a second Ctrl+C\n",
      out);
}

// Prints complete lines exactly as received; keeps a partial line until its end arrives.
class LinePrinter {
 public:
  // Appends the bytes to pending_ and writes each complete line through emit, which adds its own
  // line feed, then keeps the rest. Example: "a\nb" writes "a" and keeps "b"; a later "c\n" then
  // writes "bc".
  void feed(const char* data, size_t len) {
    pending_.append(data, len);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(pending_.data() + start, nl - start);
    }
    // Erased once after the loop, so the offsets used while scanning stay valid.
    pending_.erase(0, start);
    std::fflush(stdout);
  }
  // What arrived without a line feed is still shown, not lost.
  void finish() {
    // A partial line is written with a line feed added, like a complete one.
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

// Accepts only plain decimal digits up to 0x7FFFFFFF. The leading-digit check rejects the signs
// and spaces that strtoull would skip, and the end check rejects trailing text. Example: "300"
// gives 300, while "-1", " 5" and "5ms" all fail. It also parses --baud.
bool parse_ms(const char* text, uint32_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // An overflowing number makes strtoull return its maximum, which this range check rejects.
  if (*end != '\0' || v > 0x7FFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The pipe ended (a read gave -1, or a write failed): says why and gives the exit code.
int pipe_closed(platform::PipeClient& client, const char* otherwise) {
  // When the driver refused us because it serves other clients, the busy text replaces the
  // caller's message.
  std::fprintf(stderr, "zarnctl: %s\n", client.busy() ? platform::kToolsBusyText : otherwise);
  return kExitConnect;
}

// Joins the requests one per line and writes them, then echoes each received line until one read
// waits quiet_ms with nothing new. A closed pipe prints what has arrived and ends with the connect
// exit code.
int run_send(platform::PipeClient& client, const std::vector<std::string>& requests, uint32_t quiet_ms) {
  std::string out;
  for (const std::string& r : requests) {
    out += r;
    out += '\n';
  }
  // One write, so the requests reach the driver back to back.
  if (!client.write_all(out.data(), out.size())) {
    return pipe_closed(client, "the driver closed the pipe before the requests were sent");
  }
  LinePrinter printer;
  char buf[4096];
  for (;;) {
    // The quiet time starts over with each read, so a steady stream of events keeps send running.
    const long n = client.read(buf, sizeof buf, quiet_ms);
    if (n == 0) break;  // quiet time passed
    if (n < 0) {
      printer.finish();
      return pipe_closed(client, "the driver closed the pipe");
    }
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
    // Only a closed pipe ends the loop; a read that times out is simply repeated.
    if (n < 0) break;
    if (n > 0) printer.feed(buf, static_cast<size_t>(n));
  }
  printer.finish();
  // The driver closing the pipe is how a watch ends; being refused is not.
  return client.busy() ? pipe_closed(client, "") : kExitOk;
}

// --- flash, flash-board, cancel --------------------------------------------------------------

struct FlashCommand {
  ctl::Job job = ctl::Job::kDevice;
  std::string port;  // flash: connect first (optional); flash-board: the board's port
  // 0 flashes at the rate already in use.
  uint32_t baud = 0;
  std::string path;  // absolute, UTF-8
};

using ctl::write_out;

// Adds the line feed and reports whether the whole line was written.
bool send_line(platform::PipeClient& client, const std::string& line) {
  const std::string out = line + "\n";
  return client.write_all(out.data(), out.size());
}

// With flash --port, serial_connect is sent first and the start request follows only after
// serial_connected. Otherwise the start request goes out at once. Each later line goes to
// FlashView, whose Step decides what is printed and whether the update has ended. Reads time out
// every 100 ms so that Ctrl+C and driver silence are checked often.
int run_flash(platform::PipeClient& client, const FlashCommand& cmd) {
  const bool terminal = platform::stdout_is_terminal();
  ctl::LiveLine screen(terminal);
  platform::install_interrupt_hook();
  platform::Clock& clock = platform::system_clock();

  // flash --port: the device job flashes the port of the main serial connection.
  bool connecting = cmd.job == ctl::Job::kDevice && !cmd.port.empty();
  const std::string start = cmd.job == ctl::Job::kDevice
                                ? ctl::iap_start_request(cmd.path, cmd.baud)
                                : ctl::towmcu_start_request(cmd.port, cmd.path);
  if (!send_line(client, connecting ? ctl::serial_connect_request(cmd.port) : start)) {
    return pipe_closed(client, "the driver closed the pipe before the request was sent");
  }

  ctl::FlashView view(cmd.job);
  ctl::LineSplitter splitter;
  bool cancel_sent = false;
  uint64_t last_heard = clock.tick64();
  // Stays -1 until on_line settles an exit code; lines after that point are ignored.
  int result = -1;

  auto on_line = [&](std::string_view line) {
    if (result >= 0) return;
    const uint64_t now = clock.tick64();
    // While connecting, only serial_error and serial_connected count. Other events are skipped and
    // do not reset last_heard, so the silence limit covers the connect phase too.
    if (connecting) {
      ctl::EventFields ev;
      if (!ctl::parse_event(line, &ev)) return;
      if (ev.type == "serial_error") {
        std::fprintf(stderr, "zarnctl: cannot connect to %s: %s\n", ctl::printable(cmd.port).c_str(),
                     ctl::printable(ev.message).c_str());
        result = kExitFailed;
      } else if (ev.type == "serial_connected") {
        connecting = false;
        last_heard = now;
        if (!send_line(client, start)) {
          result = pipe_closed(client, "the driver closed the pipe before the request was sent");
        }
      }
      return;
    }
    const ctl::FlashView::Step step = view.feed(line, now);
    // Lines FlashView finds irrelevant neither print anything nor count as hearing from the
    // driver.
    if (!step.relevant) return;
    last_heard = now;
    // Off a terminal each event becomes one plain line. On a terminal, warnings go above the live
    // line and the bar is redrawn.
    if (!screen.terminal()) {
      if (!step.plain.empty()) write_out(stdout, step.plain + "\n");
    } else {
      if (!step.above.empty()) screen.above(stdout, step.above);
      if (step.redraw) screen.draw(view.bar());
    }
    switch (step.end) {
      case ctl::FlashView::End::kNone:
        break;
      case ctl::FlashView::End::kSuccess:
        screen.finish();
        if (screen.terminal()) write_out(stdout, "done: ok\n");
        result = kExitOk;
        break;
      case ctl::FlashView::End::kRefused:
        screen.finish();
        std::fprintf(stderr, "zarnctl: %s\n", step.error.c_str());
        result = kExitFailed;
        break;
      case ctl::FlashView::End::kFailure:
        screen.finish();
        std::fprintf(stderr, "zarnctl: update failed: %s\n",
                     step.error.empty() ? "(no reason given)" : step.error.c_str());
        result = kExitFailed;
        break;
    }
  };

  char buf[4096];
  for (;;) {
    const long n = client.read(buf, sizeof buf, kFlashPollMs);
    const unsigned presses = platform::interrupt_count();
    // A press while still connecting quits at once, since no update exists to cancel. Once the
    // update runs, only the second press quits.
    if (presses > 0 && (connecting || presses >= 2)) {
      screen.finish();
      std::fputs("zarnctl: interrupted\n", stderr);
      return kExitInterrupted;
    }
    // The first press sends the cancel only once, then keeps reading so that the update's own end
    // decides the exit code.
    if (presses > 0 && !cancel_sent) {
      cancel_sent = true;
      if (!send_line(client, ctl::cancel_request(cmd.job))) {
        screen.finish();
        return pipe_closed(client, "the driver closed the pipe before the update finished");
      }
      screen.above(stderr, "zarnctl: cancelling the update (Ctrl+C again quits at once)");
    }
    if (n > 0) splitter.feed(buf, static_cast<size_t>(n), on_line);
    // Checked right after the bytes are fed, so an ending event returns as soon as it is read.
    if (result >= 0) return result;
    if (n < 0) {
      screen.finish();
      return pipe_closed(client, "the driver closed the pipe before the update finished");
    }
    // Silence is counted from the start or from the last relevant event; 120000 ms shows as 120 s
    // in the message.
    if (clock.tick64() - last_heard > kFlashSilenceMs) {
      screen.finish();
      std::fprintf(stderr, "zarnctl: no answer from the driver for %llu s\n",
                   static_cast<unsigned long long>(kFlashSilenceMs / 1000));
      return kExitFailed;
    }
  }
}

// The firmware file as the driver will open it: absolute, UTF-8, and readable now.
bool firmware_path(const std::string& given, std::string* abs) {
  namespace fs = std::filesystem;
  // The argument's bytes are taken as char8_t, so the path reads them as UTF-8 on every platform.
  const std::u8string u8(given.begin(), given.end());
  std::error_code ec;
  // lexically_normal removes "." and ".." parts by text alone, without touching the filesystem.
  const fs::path path = fs::absolute(fs::path(u8), ec).lexically_normal();
  if (ec) {
    std::fprintf(stderr, "zarnctl: cannot resolve '%s': %s\n", given.c_str(), ec.message().c_str());
    return false;
  }
  // A status error gives a status that exists() reports as false, so it ends with the same "no
  // firmware file" message as a missing path.
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    std::fprintf(stderr, "zarnctl: no firmware file '%s'\n", given.c_str());
    return false;
  }
  if (!fs::is_regular_file(st)) {
    std::fprintf(stderr, "zarnctl: '%s' is not a regular file\n", given.c_str());
    return false;
  }
  // Opening the file shows it can be read now, before anything reaches the driver.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    std::fprintf(stderr, "zarnctl: cannot read firmware file '%s'\n", given.c_str());
    return false;
  }
  const std::u8string out = path.u8string();
  abs->assign(out.begin(), out.end());
  return true;
}

// Parses the arguments of flash and flash-board; false after printing why.
bool parse_flash_args(const std::string& command, const std::vector<std::string>& args,
                      FlashCommand* cmd, std::string* file) {
  cmd->job = command == "flash" ? ctl::Job::kDevice : ctl::Job::kBoard;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // --port takes the next argument. When it is the last argument, it falls to the
    // unknown-or-incomplete-option branch.
    if (a == "--port" && k + 1 < args.size()) {
      cmd->port = args[++k];
      if (cmd->port.empty()) {
        std::fprintf(stderr, "zarnctl: %s: --port needs a port name\n", command.c_str());
        return false;
      }
    } else if (a == "--baud" && k + 1 < args.size() && cmd->job == ctl::Job::kDevice) {
      if (!parse_ms(args[++k].c_str(), &cmd->baud)) {
        std::fprintf(stderr, "zarnctl: flash: --baud needs a rate, not '%s'\n", args[k].c_str());
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "zarnctl: %s: unknown or incomplete option '%s'\n", command.c_str(),
                   a.c_str());
      return false;
    } else if (file->empty() && !a.empty()) {
      *file = a;
    } else {
      std::fprintf(stderr, "zarnctl: %s takes one firmware file\n", command.c_str());
      return false;
    }
  }
  if (file->empty()) {
    std::fprintf(stderr, "zarnctl: %s needs a firmware file\n", command.c_str());
    return false;
  }
  if (cmd->job == ctl::Job::kBoard && cmd->port.empty()) {
    std::fputs("zarnctl: flash-board needs --port P\n", stderr);
    return false;
  }
  return true;
}

// Reads until an event of `type` arrives: 0, or the exit code of a closed pipe or a
// driver that stays silent (the message is printed).
int await_event(platform::PipeClient& client, std::string_view type) {
  // One deadline of kReplyTimeoutMs covers the whole wait, and lines of other types are ignored. A
  // read that returns nothing loops back to the deadline check.
  platform::Clock& clock = platform::system_clock();
  const uint64_t deadline = clock.tick64() + ctl::kReplyTimeoutMs;
  ctl::LineSplitter splitter;
  bool seen = false;
  char buf[4096];
  while (!seen) {
    const uint64_t now = clock.tick64();
    if (now >= deadline) {
      std::fprintf(stderr, "zarnctl: no answer from the driver within %u ms\n",
                   ctl::kReplyTimeoutMs);
      return kExitFailed;
    }
    // The time left serves as the read timeout, so the loop never waits past the deadline.
    const long n = client.read(buf, sizeof buf, static_cast<uint32_t>(deadline - now));
    if (n < 0) return pipe_closed(client, "the driver closed the pipe");
    splitter.feed(buf, static_cast<size_t>(n), [&](std::string_view line) {
      ctl::EventFields ev;
      if (ctl::parse_event(line, &ev) && ev.type == type) seen = true;
    });
  }
  return kExitOk;
}

// Prints the busy text or the connect error; the caller only maps a null result to the exit code.
std::unique_ptr<platform::PipeClient> connect(std::string pipe) {
  std::string error;
  bool busy = false;
  std::unique_ptr<platform::PipeClient> client =
      platform::connect_pipe(ctl::tools_endpoint(pipe), &error, &busy);
  if (!client) std::fprintf(stderr, "zarnctl: %s\n", busy ? platform::kToolsBusyText : error.c_str());
  return client;
}

int run_update_command(const std::string& pipe, const std::string& command,
                       const std::vector<std::string>& args) {
  // --board may appear more than once; any other argument is a usage error.
  if (command == "cancel") {
    ctl::Job job = ctl::Job::kDevice;
    for (const std::string& a : args) {
      if (a != "--board") {
        std::fprintf(stderr, "zarnctl: cancel takes only --board, not '%s'\n", a.c_str());
        return kExitBadUsage;
      }
      job = ctl::Job::kBoard;
    }
    std::unique_ptr<platform::PipeClient> client = connect(pipe);
    if (!client) return kExitConnect;
    // The cancel answers nothing; the version answer behind it shows that the driver has
    // read it (a busy driver refuses us without reading a byte).
    if (!send_line(*client, ctl::cancel_request(job) + "\n" + R"({"type":"get_version"})")) {
      return pipe_closed(*client, "the driver closed the pipe before the request was sent");
    }
    return await_event(*client, "version");
  }
  FlashCommand cmd;
  std::string file;
  if (!parse_flash_args(command, args, &cmd, &file)) return kExitBadUsage;
  // Checked before anything is sent, so a typo never disturbs the device.
  if (!firmware_path(file, &cmd.path)) return kExitFailed;
  std::unique_ptr<platform::PipeClient> client = connect(pipe);
  if (!client) return kExitConnect;
  return run_flash(*client, cmd);
}

}  // namespace

namespace {

// A name and summary for the help list of the commands handled in this file.
struct Builtin {
  const char* name;
  const char* summary;
};

// The commands that predate the subcommand tables; their help is print_usage.
constexpr Builtin kBuiltins[] = {
    {"send", "send raw JSON request lines and print the events that follow"},
    {"watch", "print every event line until the driver closes the pipe"},
    {"flash", "update the firmware of the device on the main serial connection"},
    {"flash-board", "update the firmware of the two-MCU board"},
    {"cancel", "cancel a running firmware update"},
};

// The device table is searched before the live table and the first match wins. run looks up
// subcommands before the builtin names, so a table entry with a builtin's name would shadow it.
const ctl::Subcommand* find_subcommand(std::string_view name) {
  for (std::span<const ctl::Subcommand> table :
       {ctl::device_subcommands(), ctl::live_subcommands()}) {
    for (const ctl::Subcommand& c : table) {
      if (name == c.name) return &c;
    }
  }
  return nullptr;
}

void print_summaries(std::FILE* out) {
  std::fputs("\ncommands:\n", out);
  auto row = [out](const char* name, const char* summary) {
    // Names are padded to 13 columns so the summaries line up.
    std::fprintf(out, "  %-13s %s\n", name, summary);
  };
  for (const Builtin& b : kBuiltins) row(b.name, b.summary);
  for (std::span<const ctl::Subcommand> table :
       {ctl::device_subcommands(), ctl::live_subcommands()}) {
    for (const ctl::Subcommand& c : table) row(c.name, c.summary);
  }
  std::fputs("\n'zarnctl COMMAND --help' describes one command.\n", out);
}

// args[0] is the program name; the rest are the command line's arguments, in UTF-8.
int run(std::vector<std::string> args) {
  // For the bash completion: the settings' commands, or the words to offer for one of them
  // (exit 1 when COMMAND is none).
  if (args.size() >= 2 && args[1] == "--complete-setting") {
    // Without a further word, prints the cli name of each setting that has one.
    if (args.size() == 2) {
      for (const zarn::DeviceSetting& s : zarn::kDeviceSettings) {
        if (!s.cli.empty()) std::printf("%.*s\n", static_cast<int>(s.cli.size()), s.cli.data());
      }
      return kExitOk;
    }
    // An unknown setting exits 1. The words after it go to setting_completions.
    const zarn::DeviceSetting* setting = zarn::find_setting_command(args[2]);
    if (setting == nullptr) return kExitFailed;
    for (const std::string& w : ctl::setting_completions(*setting, {args.begin() + 3, args.end()})) {
      std::printf("%s\n", w.c_str());
    }
    return kExitOk;
  }
  ctl::Context ctx;
  // --json may stand anywhere before a "--" that ends the options.
  for (size_t k = 1; k < args.size();) {
    if (args[k] == "--") break;
    if (args[k] == "--json") {
      ctx.json = true;
      args.erase(args.begin() + static_cast<long>(k));
    } else {
      ++k;
    }
  }
  // The pointers stay valid because args is not changed after this point.
  const int argc = static_cast<int>(args.size());
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  uint32_t quiet_ms = kDefaultQuietMs;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    // Only options before the command reach this check; a --help after the command belongs to that
    // command.
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      print_usage(stdout);
      print_summaries(stdout);
      return kExitOk;
    }
    // --pipe or --quiet as the last argument falls to the unknown-or-incomplete-option branch.
    if (std::strcmp(a, "--pipe") == 0 && i + 1 < argc) {
      ctx.pipe = argv[++i];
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
  ctx.quiet_ms = quiet_ms;
  // With no command, the full usage and summaries go to stderr with the usage exit code.
  if (i >= argc) {
    print_usage(stderr);
    print_summaries(stderr);
    return kExitUsage;
  }
  const std::string command = argv[i++];
  // Everything after the command is passed to it unchanged; for send these are the request lines.
  std::vector<std::string> requests(args.begin() + i, args.end());
  if (const ctl::Subcommand* sub = find_subcommand(command)) {
    if (!requests.empty() && (requests[0] == "--help" || requests[0] == "-h")) {
      std::fputs(sub->help, stdout);
      return kExitOk;
    }
    return sub->run(ctx, requests);
  }
  const std::string& pipe = ctx.pipe;
  const bool builtin = std::any_of(std::begin(kBuiltins), std::end(kBuiltins),
                                   [&](const Builtin& b) { return command == b.name; });
  // The commands handled here all share print_usage as their help.
  if (builtin && !requests.empty() && (requests[0] == "--help" || requests[0] == "-h")) {
    print_usage(stdout);
    return kExitOk;
  }
  if (command == "send") {
    if (requests.empty()) {
      std::fputs("zarnctl: send needs at least one JSON request\n", stderr);
      return kExitUsage;
    }
    for (const std::string& r : requests) {
      // Requests travel one per line, so a line feed inside an argument would split it into two
      // requests.
      if (r.find('\n') != std::string::npos) {
        std::fputs("zarnctl: a request may not contain a line feed (one line each)\n", stderr);
        return kExitUsage;
      }
    }
  } else if (command == "flash" || command == "flash-board" || command == "cancel") {
    return run_update_command(pipe, command, requests);
  } else if (command == "watch") {
    if (!requests.empty()) {
      std::fputs("zarnctl: watch takes no arguments\n", stderr);
      return kExitUsage;
    }
  } else {
    std::fprintf(stderr, "zarnctl: unknown command '%s' (zarnctl --help lists them)\n",
                 command.c_str());
    return kExitBadUsage;
  }

  // The connection is made only after the arguments pass their checks.
  std::unique_ptr<platform::PipeClient> client = connect(pipe);
  if (!client) return kExitConnect;
  return command == "send" ? run_send(*client, requests, quiet_ms) : run_watch(*client);
}

}  // namespace

#ifdef _WIN32
// Linked with -municode: the arguments arrive as UTF-16, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // Each UTF-16 argument becomes UTF-8, the form run expects for all arguments.
  for (int i = 0; i < argc; ++i) args.push_back(zarn::platform::wide_to_utf8(argv[i]));
  return run(args);
}
#else
// Elsewhere the arguments are passed to run as given, already expected in UTF-8.
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
