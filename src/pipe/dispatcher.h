#pragma once
// Request dispatch: the "type" member names one of a closed list of requests; anything else
// is ignored without reply.
#include <cstddef>
#include <string_view>

namespace zarn {

// The subsystems request handlers act on (update/driver_parts.h); the driver wires one, tests
// build their own.
struct DriverParts;
using RequestContext = DriverParts;

using RequestHandler = void (*)(const char* line, RequestContext* ctx);

struct RequestEntry {
  std::string_view name;
  RequestHandler handler;  // nullptr: recognised, not served by this build yet
};

// The full request vocabulary, in a fixed order.
const RequestEntry* request_table(size_t* count);

// The pipe server's line handler; `context` is a RequestContext* (may be null).
void dispatch_request(const char* line, void* context);

}  // namespace zarn
