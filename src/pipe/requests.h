#pragma once
// Request handlers by family. Each reads its members from the whole line and answers with
// pipe events before it returns.
#include "pipe/dispatcher.h"

namespace zarn {

struct RequestContext {
  // Filled as the subsystems arrive; handlers must cope with a null context in tests.
};

inline constexpr const char* kDriverVersion = "1.17.0";

void handle_get_version(const char* line, RequestContext* ctx);

}  // namespace zarn
