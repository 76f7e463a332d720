#pragma once
// The one event sink every subsystem sends UI events through. The pipe server implements it;
// owners receive the sink they use when they are built (tests give a recording fake).
namespace zarn {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any thread; never waits on the client. `body` is a list of JSON members without braces,
  // or null/empty. Dropped while no client is connected or when the line would pass 4095
  // bytes.
  virtual void send_event(const char* type, const char* body) = 0;
};

// Sends {"type":T,BODY} through `sink`; a null sink drops it (nothing wired).
inline void pipe_send_event(EventSink* sink, const char* type, const char* body) {
  if (sink) sink->send_event(type, body);
}

}  // namespace zarn
