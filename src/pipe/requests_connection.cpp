// The main serial connection's requests: port list, connect, disconnect, rate switch.
#include "device/port_list.h"
#include "shell/shell_owner.h"
#include "common/field_reader.h"
#include "common/event_sink.h"
#include "pipe/requests.h"
#include "shell/device_follower.h"

namespace zarn {
namespace {

std::vector<std::string> ports_of(RequestContext* ctx) {
  return ctx->enum_ports ? ctx->enum_ports() : enum_serial_ports(ctx->paths);
}

}  // namespace

void handle_enum_ports(const char*, RequestContext* ctx) {
  if (!ctx) return;
  pipe_send_event(ctx->events, "ports_list", port_list_body(ports_of(ctx)).c_str());
}

namespace {

ShellHooks hooks_of(const RequestContext& ctx) {
  ShellHooks h;
  h.detect_baud = ctx.detect_baud;
  h.guard_finish = ctx.guard_finish;
  return h;
}

// True when the outcome was a refusal of the update job holding the connection (answered).
bool refused_busy(RequestContext* ctx, const ShellOutcome& out) {
  if (out.result != ShellResult::kBusy) return false;
  send_update_busy(ctx, out.holder == UpdateJob::kBoard);
  return true;
}

}  // namespace

void handle_serial_connect(const char* line, RequestContext* ctx) {
  if (!ctx || !ctx->owner) return;
  const std::string port = get_field_string(line, "port");
  const int32_t baud_in = get_field_int(line, "baud");
  if (port.empty()) {
    send_serial_error(ctx, "No port specified");
    return;
  }
  const uint32_t baud = baud_in > 0 ? static_cast<uint32_t>(baud_in) : 0;  // 0: detect
  ShellOwner::ConnectOptions opt;
  opt.give_way_slot0 = true;
  const ShellOutcome out = ctx->owner->connect(port, baud, opt, hooks_of(*ctx));
  if (refused_busy(ctx, out)) return;
  switch (out.result) {
    case ShellResult::kDone:
      send_device_list(ctx);
      break;
    case ShellResult::kInvalidBaud:
      send_serial_error(ctx, "Invalid baudrate");
      break;
    case ShellResult::kNotDetected:
      send_serial_error(ctx, "无法检测到设备");
      break;
    default:
      send_serial_error(ctx, "无法打开串口");
      break;
  }
}

void handle_serial_disconnect(const char*, RequestContext* ctx) {
  if (!ctx || !ctx->owner) return;
  refused_busy(ctx, ctx->owner->disconnect(hooks_of(*ctx)));
}

void handle_switch_baudrate(const char* line, RequestContext* ctx) {
  if (!ctx || !ctx->owner) return;
  const int32_t baud_in = get_field_int(line, "baud");
  if (baud_in <= 0) return;
  // "baudrate_switched" or "baudrate_failed" come from the switch itself.
  refused_busy(ctx, ctx->owner->switch_rate(static_cast<uint32_t>(baud_in)));
}

void handle_set_reconnect(const char* line, RequestContext* ctx) {
  if (!ctx || !ctx->follower) return;
  ctx->follower->set_enabled(get_field_bool(line, "enabled"));
  // Answered by the state, which says whether following is on.
  handle_get_state(line, ctx);
}

}  // namespace zarn
