/*
 * Implements the pipe session that the subcommands share. Session wraps a connected PipeClient: it
 * writes each request as one line and splits the incoming bytes into events that are JSON objects,
 * while wait_for skips events until one of the wanted types arrives or a single deadline runs out.
 * Context::connect opens the tools endpoint and reports a failure through error_line. LiveLine
 * keeps one redrawable line on stdout, wiping it before other text is written and drawing it again
 * afterwards.
 */
#include <cstdio>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/pipe_transport.h"
#include "zarnctl/cli.h"
#include "zarnctl/flash_view.h"

namespace zarn::ctl {

Session::Session(std::unique_ptr<platform::PipeClient> client) : client_(std::move(client)) {}
Session::~Session() = default;

bool Session::send(std::string_view request) {
  std::string out(request);
  out += '\n';
  if (client_->write_all(out.data(), out.size())) return true;
  error_line(closed_reason("the driver closed the pipe before the request was sent"));
  return false;
}

// busy() tells a refusal by a driver that already serves other clients apart from an ordinary
// close, so the message names the right cause.
std::string Session::closed_reason(std::string_view otherwise) {
  return client_->busy() ? std::string(platform::kToolsBusyText) : std::string(otherwise);
}

// Lines already buffered are returned before any read. A line that is not JSON, or is JSON but not
// an object, is dropped silently, and a trailing CR is stripped. Bytes after the last line feed
// stay in pending_, so one read can supply events to several calls.
Session::Read Session::next(Event* out, uint32_t timeout_ms) {
  char buf[4096];
  for (;;) {
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::optional<JsonValue> v = JsonValue::parse(line);
      if (!v || !v->is_object()) continue;
      out->line = std::move(line);
      out->value = std::move(*v);
      return Read::kEvent;
    }
    const long n = client_->read(buf, sizeof buf, timeout_ms);
    if (n < 0) return Read::kClosed;
    if (n == 0) return Read::kTimeout;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Session::Read Session::wait_for(std::initializer_list<std::string_view> types, Event* out,
                                uint32_t timeout_ms) {
  // The deadline holds for the whole wait, however many other events arrive.
  platform::Clock& clock = platform::system_clock();
  const uint64_t deadline = clock.tick64() + timeout_ms;
  for (;;) {
    const uint64_t now = clock.tick64();
    // Once no time is left, no read is made, so a stream of unwanted events cannot stretch the
    // wait. Example: with timeout 2000, an unrelated event at 1500 ms leaves 500 ms for the next
    // read.
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    const Read r = left == 0 ? Read::kTimeout : next(out, left);
    if (r == Read::kClosed) {
      error_line(closed_reason("the driver closed the pipe"));
      return r;
    }
    if (r == Read::kTimeout) {
      char text[96];
      std::snprintf(text, sizeof text, "no answer from the driver within %u ms", timeout_ms);
      error_line(text);
      return r;
    }
    const std::string type = out->type();
    for (std::string_view t : types) {
      if (type == t) return Read::kEvent;
    }
  }
}

std::string tools_endpoint(const std::string& pipe) {
  return platform::tools_pipe_name(pipe.empty() ? platform::default_pipe_name() : pipe);
}

std::unique_ptr<Session> Context::connect() const {
  const std::string name = tools_endpoint(pipe);
  std::string error;
  bool busy = false;
  std::unique_ptr<platform::PipeClient> client = platform::connect_pipe(name, &error, &busy);
  if (!client) {
    error_line(busy ? std::string(platform::kToolsBusyText) : "cannot reach the driver: " + error);
    return nullptr;
  }
  return std::make_unique<Session>(std::move(client));
}

void write_out(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

LiveLine::LiveLine(bool terminal)
    : terminal_(terminal), escapes_(terminal && platform::prepare_terminal_output()) {}

// Identical text is not drawn again, so repeated redraw requests with no change cause no flicker.
void LiveLine::draw(const std::string& text) {
  if (text == shown_) return;
  clear();
  write_out(stdout, text);
  shown_ = text;
}

// The live line is saved, wiped, the text is written to f on its own line, and then the saved line
// is drawn again below it.
void LiveLine::above(std::FILE* f, const std::string& text) {
  const std::string keep = shown_;
  clear();
  write_out(f, text + "\n");
  if (!keep.empty()) draw(keep);
}

void LiveLine::finish() {
  if (!shown_.empty()) write_out(stdout, "\n");
  shown_.clear();
}

// Without escape sequences the line is overwritten with as many spaces as its display width, and
// the cursor goes back to column 0.
void LiveLine::clear() {
  if (shown_.empty()) return;
  // Built in place: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string&&.
  std::string wipe = "\r\x1b[K";
  if (!escapes_) {
    wipe.assign(1, '\r');
    wipe.append(display_width(shown_), ' ');
    wipe += '\r';
  }
  write_out(stdout, wipe);
  shown_.clear();
}

void error_line(std::string_view text) {
  const std::string out = "zarnctl: " + printable(text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zarn::ctl
