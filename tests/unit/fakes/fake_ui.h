#pragma once
// A connected UI as the subsystems see it: an event sink that keeps every line exactly as
// the pipe server would write it (same formatting, same drops). Any thread.
#include <mutex>
#include <string>
#include <vector>

#include "common/event_sink.h"
#include "pipe/pipe_server.h"

namespace zarn::fakes {

class FakeUi final : public EventSink {
 public:
  void send_event(const char* type, const char* body) override {
    char line[PipeServer::kMaxEventLine + 1];
    const size_t n = format_event_line(type, body, line, sizeof line);
    if (n == 0) return;
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line, n - 1);
  }
  // Lines so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Everything as the client would read it, line feeds included.
  std::string written() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  // Returns the lines so far and forgets them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zarn::fakes
