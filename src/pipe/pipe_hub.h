#pragma once
// The driver's two pipe endpoints: the UI pipe (one client) and the tools endpoint (up to
// platform::kToolsClients clients at once, for zarnctl and scripts). Both take the same
// requests; every event goes to every connected client of both.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/event_sink.h"
#include "device/frame_router.h"
#include "pipe/pipe_server.h"
#include "platform/clock.h"
#include "platform/pipe_transport.h"

namespace zarn {

class DiagLog;

// One PipeServer per client served at once: each has its own reader thread, writer thread,
// queue and slow-client rule, so a slow client is dropped without holding up the others.
// Requests from all of them are handled one at a time (the line handler runs under one
// lock), in the order each client sent them. Their partial request lines share one budget.
class PipeHub : public EventSink {
 public:
  // What the partial request lines of all clients may hold together: as much as one line
  // of the longest kind (PipeServer::kMaxPartialLine), not that much per client.
  static constexpr size_t kPartialLinesBudget = PipeServer::kMaxPartialLine;

  // log may be null; clock null means the system clock. Tests lower line_budget.
  explicit PipeHub(std::unique_ptr<platform::PipeTransport> ui, DiagLog* log = nullptr,
                   platform::Clock* clock = nullptr, size_t line_budget = kPartialLinesBudget);
  ~PipeHub() override;
  PipeHub(const PipeHub&) = delete;
  PipeHub& operator=(const PipeHub&) = delete;

  // Before start: the tools endpoint, one transport per client it serves at once (see
  // platform::create_pipe_transports). Without it only the UI pipe is served.
  void set_tools(std::vector<std::unique_ptr<platform::PipeTransport>> transports);

  // Starts every server; each complete request line of any client goes to handler.
  void start(LineHandler handler, void* context);
  // Stops every server (they hand their last lines to their clients side by side).
  void stop();
  // Any thread; formats the line once and queues it for every connected client.
  void send_event(const char* type, const char* body) override;

  // Runs `work` as a request runs: one at a time with every client's requests (work that
  // changes what requests change, from another thread).
  void run_exclusive(const std::function<void()>& work) {
    std::lock_guard<std::mutex> g(dispatch_);
    work();
  }

  // The events this thread sends from now on are held in the clients' queues (no direct
  // write, no writer wake-up) until it calls flush_held(), which hands them over together.
  void hold();
  void flush_held();

  // The UI pipe's client is connected.
  bool connected() const { return ui_.connected(); }
  // How many tools clients are connected.
  size_t tools_connected() const;
  PipeServer& ui() { return ui_; }
  const LineBudget& line_budget() const { return line_budget_; }

 private:
  static void handle(const char* line, void* self);

  DiagLog* log_;
  platform::Clock* clock_;
  LineBudget line_budget_;  // outlives every server
  PipeServer ui_;
  std::vector<std::unique_ptr<PipeServer>> tools_;
  LineHandler handler_ = nullptr;
  void* context_ = nullptr;
  // Held while a request runs: requests reach the handler one at a time, whichever client
  // sent them, as the request handlers expect.
  std::mutex dispatch_;
};

// On the frame route: the lines the listeners send for the frames of one serial read are
// held from the batch's begin and leave in one write per client at its end, on the reader
// thread, instead of each waking the pipe writers. The route pairs begin and end, so where
// this sits among the listeners does not matter.
class PipeBatch final : public FrameListener {
 public:
  explicit PipeBatch(PipeHub& hub) : hub_(hub) {}
  void on_frame(int, const uint8_t*, int) override {}
  void on_device_lost(int, int) override {}
  void on_batch_begin(int) override { hub_.hold(); }
  void on_batch_end(int) override { hub_.flush_held(); }

 private:
  PipeHub& hub_;
};

}  // namespace zarn
