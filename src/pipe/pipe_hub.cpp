#include "pipe/pipe_hub.h"

namespace zarn {

namespace {
// The hub whose events this thread holds (a reader inside one read's batch), if any.
thread_local const PipeHub* t_holding = nullptr;
}  // namespace

PipeHub::PipeHub(std::unique_ptr<platform::PipeTransport> ui, DiagLog* log,
                 platform::Clock* clock, size_t line_budget)
    : log_(log), clock_(clock), line_budget_(line_budget), ui_(std::move(ui), log, clock) {
  ui_.set_line_budget(&line_budget_);
}

PipeHub::~PipeHub() { stop(); }

void PipeHub::set_tools(std::vector<std::unique_ptr<platform::PipeTransport>> transports) {
  tools_.clear();
  for (auto& t : transports) {
    tools_.push_back(std::make_unique<PipeServer>(std::move(t), log_, clock_));
    tools_.back()->set_line_budget(&line_budget_);
  }
}

void PipeHub::start(LineHandler handler, void* context) {
  handler_ = handler;
  context_ = context;
  // The UI's endpoint opens last: a UI that is served finds every endpoint up (each start
  // makes threads, slow under a sanitizer).
  for (auto& s : tools_) s->start(&PipeHub::handle, this);
  ui_.start(&PipeHub::handle, this);
}

void PipeHub::stop() {
  ui_.request_stop();
  for (auto& s : tools_) s->request_stop();
  ui_.stop();
  for (auto& s : tools_) s->stop();
}

void PipeHub::handle(const char* line, void* self) {
  auto* hub = static_cast<PipeHub*>(self);
  std::lock_guard<std::mutex> g(hub->dispatch_);
  if (hub->handler_) hub->handler_(line, hub->context_);
}

void PipeHub::send_event(const char* type, const char* body) {
  bool any = ui_.connected();
  for (const auto& s : tools_) any = any || s->connected();
  if (!any || !type) return;
  char line[PipeServer::kMaxEventLine + 1];
  const size_t len = format_event_line(type, body, line, sizeof line);
  if (len == 0) return;
  const bool held = t_holding == this;
  ui_.send_line(line, len, held);
  for (const auto& s : tools_) s->send_line(line, len, held);
}

void PipeHub::hold() { t_holding = this; }

void PipeHub::flush_held() {
  if (t_holding != this) return;
  t_holding = nullptr;
  ui_.flush();
  for (const auto& s : tools_) s->flush();
}

size_t PipeHub::tools_connected() const {
  size_t n = 0;
  for (const auto& s : tools_) n += s->connected() ? 1 : 0;
  return n;
}

}  // namespace zarn
