#pragma once
// What every zarnctl subcommand shares: the exit codes, the options given before or around
// the subcommand, the table entry that names and runs it, and the pipe session it talks
// through.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnctl/json_value.h"

namespace zarn::platform {
class PipeClient;
}

namespace zarn::ctl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // refused by the driver, or failed
constexpr int kExitUnreachable = 2;  // the driver cannot be reached, or closed the pipe
constexpr int kExitUsage = 64;       // bad command line (EX_USAGE)
constexpr int kExitInterrupted = 130;

// How long a command waits for the answer to a plain request.
constexpr uint32_t kReplyTimeoutMs = 5000;

// One event line as received, with its parsed value (an object with "type" for every
// line the driver writes).
struct Event {
  std::string line;
  JsonValue value;
  std::string type() const { return value.str("type"); }
};

// One connection to the driver's control pipe.
class Session {
 public:
  explicit Session(std::unique_ptr<platform::PipeClient> client);
  ~Session();

  // Writes one request line (the line feed is added). false: the driver closed the pipe
  // (a message is printed).
  bool send(std::string_view request);

  enum class Read { kEvent, kTimeout, kClosed };
  // The next event line within timeout_ms. Lines that are not JSON objects are skipped.
  Read next(Event* out, uint32_t timeout_ms);

  // Reads until an event whose type is one of `types` arrives (kEvent), the time passes
  // (kTimeout; a message is printed) or the pipe closes (kClosed; a message is printed).
  // Every other event is dropped.
  Read wait_for(std::initializer_list<std::string_view> types, Event* out,
                uint32_t timeout_ms = kReplyTimeoutMs);

  // What to say once the pipe has closed (kClosed, or send failed): that the driver serves
  // another client, when it refused us for that, else `otherwise`.
  std::string closed_reason(std::string_view otherwise);

 private:
  std::unique_ptr<platform::PipeClient> client_;
  std::string pending_;  // bytes after the last complete line
};

// The options that hold for every subcommand.
struct Context {
  std::string pipe;  // empty: the platform's default
  bool json = false;  // --json: print the events' raw lines instead of human text
  uint32_t quiet_ms = 300;

  // Connects to the driver's tools endpoint, or prints "zarnctl: cannot reach the driver
  // ..." (or that the tools pipe is full) and returns nullptr (exit with kExitUnreachable).
  std::unique_ptr<Session> connect() const;
};

// The tools endpoint beside the driver's pipe `pipe` (empty: the platform's default pipe).
// zarnctl talks to it rather than to the pipe itself, which is the UI's.
std::string tools_endpoint(const std::string& pipe);

// One subcommand: `zarnctl NAME ARGS...`. `args` excludes NAME and the global options
// (--json anywhere on the line has been taken out). `help` is the whole text of
// `zarnctl NAME --help`: a usage line first, then what it does.
struct Subcommand {
  const char* name;
  const char* summary;  // one line for `zarnctl --help`
  const char* help;
  int (*run)(const Context& ctx, const std::vector<std::string>& args);
};

// The subcommand tables, one per file that implements them.
std::span<const Subcommand> device_subcommands();  // cmd_device.cpp
std::span<const Subcommand> live_subcommands();    // cmd_live.cpp

// Writes TEXT to f at once (flushed).
void write_out(std::FILE* f, const std::string& text);

// Standard output as the user sees it: on a terminal one line redrawn in place (a progress
// bar, the live input state), with other lines printed above it; otherwise plain lines.
class LiveLine {
 public:
  explicit LiveLine(bool terminal);
  bool terminal() const { return terminal_; }

  void draw(const std::string& text);
  // A whole line above the live line, which is drawn again below it.
  void above(std::FILE* f, const std::string& text);
  // Leaves the live line as it stands and moves below it.
  void finish();

 private:
  void clear();

  const bool terminal_;
  const bool escapes_;  // "\x1b[K" works; otherwise blanks erase the line
  std::string shown_;   // what the line shows now; empty while none is drawn
};

// "zarnctl: TEXT" on stderr, with a line feed; control characters of TEXT made blanks.
void error_line(std::string_view text);

}  // namespace zarn::ctl
