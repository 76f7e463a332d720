#include "common/json.h"
#include "common/event_sink.h"
#include "device/slots.h"
#include "pipe/requests.h"

namespace zarn {

void handle_get_version(const char*, RequestContext* ctx) {
  if (!ctx) return;
  char body[64];
  if (json_format(body, sizeof body, "\"version\":\"%s\"", kDriverVersion) < 0) return;
  pipe_send_event(ctx->events, "version", body);
}

void send_serial_error(RequestContext* ctx, const char* message) {
  char body[192];
  if (json_format(body, sizeof body, "\"message\":\"%s\"", message) > 0) {
    pipe_send_event(ctx->events, "serial_error", body);
  }
}

void send_device_list(RequestContext* ctx) {
  if (ctx->slots) pipe_send_event(ctx->events, "device_list", slot_list_json(*ctx->slots).c_str());
}

}  // namespace zarn
