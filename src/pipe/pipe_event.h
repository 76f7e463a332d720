#pragma once
// The one event sink every subsystem uses: sends {"type":T,BODY} to the connected UI.
namespace zarn {

// Any thread. `body` is a list of JSON members without braces, or null/empty. Dropped while
// no client is connected or when the line would pass 4095 bytes.
void pipe_send_event(const char* type, const char* body);

}  // namespace zarn
