#include "common/json.h"
#include "pipe/pipe_event.h"
#include "pipe/requests.h"

namespace zarn {

void handle_get_version(const char*, RequestContext*) {
  char body[64];
  if (json_format(body, sizeof body, "\"version\":\"%s\"", kDriverVersion) < 0) return;
  pipe_send_event("version", body);
}

}  // namespace zarn
