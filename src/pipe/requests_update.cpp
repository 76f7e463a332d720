// Firmware update requests: they check the request and hand it to the update owners, which
// report their progress and results with their own events.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/event_sink.h"
#include "common/field_reader.h"
#include "common/json.h"
#include "device/commands.h"
#include "pipe/requests.h"
#include "platform/clock.h"
#include "shell/shell_state.h"
#include "update/firmware_file.h"
#include "update/iap_job.h"
#include "update/job_runner.h"
#include "update/towmcu_job.h"
#include "update/towmcu_ports.h"

namespace zarn {
namespace {

// One port or problem item is formatted into a buffer of kListItemMax + 1 bytes. An item for which
// json_format returns no positive length is left out of the list entirely.
constexpr size_t kListItemMax = 383;  // one port or problem item of a list reply

// Sends one event of the given type whose body carries the message and its class ("info", "warn"
// or "err"). When formatting into the 1024-byte body yields no positive length, nothing is sent.
void iap_log(RequestContext* ctx, const char* type, const char* message, const char* cls) {
  char body[1024];
  if (json_format(body, sizeof body, "\"message\":\"%s\",\"cls\":\"%s\"", message, cls) > 0) {
    pipe_send_event(ctx->events, type, body);
  }
}

constexpr const char* kBusy = "升级正在进行中";
constexpr const char* kBase64Failed = "固件 Base64 解码失败";

// The baud field of the request, converted to the unsigned width that the start calls take. No
// range check is made here.
uint32_t requested_baud(const char* line) {
  return static_cast<uint32_t>(get_field_int(line, "baud"));
}

}  // namespace

// board_job picks the event type: "iap2_log" for the towmcu jobs and "iap_log" for the main-device
// ones, so the warning lands in the log of the update that was asked for. A null ctx sends
// nothing.
void send_update_busy(RequestContext* ctx, bool board_job) {
  if (ctx == nullptr) return;
  iap_log(ctx, board_job ? "iap2_log" : "iap_log", kBusy, "warn");
}

namespace {

// The one check of every update start: refused with the busy warning while an update job
// works on the connection this start would use (see UpdateJobRunner::busy). Two jobs on one
// port would each open and close the other's port.
bool refused_while_busy(RequestContext* ctx, const UpdateJobRunner& runner, bool board_job,
                        const std::string& board_port = {}) {
  // Main-device starts leave board_port empty. Board starts pass the requested port, which may
  // itself still be empty, since this check runs before the port field is validated.
  if (!runner.busy(board_port)) return false;
  send_update_busy(ctx, board_job);
  return true;
}

// The image's size is taken from the text's length before anything is decoded (a request
// line may carry 64 MiB of it); too large is refused as a start with that many bytes is.
bool decode_firmware(RequestContext* ctx, UpdateJobRunner& runner, const char* log_type,
                     const std::string& data, std::vector<uint8_t>* image) {
  if (runner.refuse_oversized(firmware_base64_size(data))) return false;
  // A decode that succeeds but yields no bytes counts as a failure, so no start is ever made with
  // an empty image.
  if (!firmware_base64_decode(data, image) || image->empty()) {
    iap_log(ctx, log_type, kBase64Failed, "err");
    return false;
  }
  return true;
}

}  // namespace

void handle_iap_enter(const char*, RequestContext* ctx) {
  if (ctx == nullptr || ctx->shell == nullptr) return;
  bool connected = false;
  {
    // The connected flag is copied under the shell's lock and the lock is released at once, so the
    // later 200 ms pause and the logging never hold it.
    std::lock_guard<std::mutex> g(ctx->shell->lock());
    connected = ctx->shell->main.connected;
  }
  if (!connected) {
    iap_log(ctx, "iap_log", "设备未连接", "err");
    return;
  }
  // The answer is the same whether or not the command could be queued.
  if (ctx->commands != nullptr) dev_enter_iap(*ctx->commands);
  // A sleep hook on the context replaces the real 200 ms pause when set. Otherwise this handler
  // blocks on the platform sleep.
  if (ctx->sleep) {
    ctx->sleep(200);
  } else {
    platform::sleep_ms(200);
  }
  // The info entry follows the pause unconditionally; no answer from the device is awaited here.
  iap_log(ctx, "iap_log", "已进入下载模式", "info");
}

// Checks run in order: busy first, so a busy runner refuses even a request without a path, and
// only then the path.
void handle_iap_start(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->iap == nullptr) return;
  if (refused_while_busy(ctx, ctx->iap->runner(), false)) return;
  const std::string path = get_field_string(line, "path");
  if (path.empty()) {
    iap_log(ctx, "iap_log", "未选择固件文件", "err");
    return;
  }
  ctx->iap->iap_start_file(path, requested_baud(line));
}

// Same order as handle_iap_start, but the image is decoded in this handler before the memory
// start. The image vector lives only until this handler returns.
void handle_iap_start_mem(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->iap == nullptr) return;
  if (refused_while_busy(ctx, ctx->iap->runner(), false)) return;
  const std::string data = get_field_string(line, "data");
  if (data.empty()) {
    iap_log(ctx, "iap_log", "未收到固件数据", "err");
    return;
  }
  std::vector<uint8_t> image;
  if (!decode_firmware(ctx, ctx->iap->runner(), "iap_log", data, &image)) return;
  ctx->iap->iap_start_memory(image.data(), image.size(), requested_baud(line));
}

void handle_iap_cancel(const char*, RequestContext* ctx) {
  // Does nothing without an iap owner; what a cancel with no job running does is left to
  // request_cancel.
  if (ctx != nullptr && ctx->iap != nullptr) ctx->iap->request_cancel();
}

void handle_towmcu_list_ports(const char*, RequestContext* ctx) {
  if (ctx == nullptr) return;
  std::vector<TowmcuPort> ports;
  // During an update the ports are not touched: the list is simply empty.
  if (ctx->towmcu == nullptr || !ctx->towmcu->running()) {
    // A port hook on the context replaces towmcu_enumerate_ports over ctx->paths when set.
    ports = ctx->towmcu_ports ? ctx->towmcu_ports() : towmcu_enumerate_ports(ctx->paths);
  }
  // For example, two ports give "ports":[{...},{...}] and none give "ports":[]. first puts commas
  // only between items actually added, so a skipped item leaves no stray comma.
  std::string body = "\"ports\":[";
  bool first = true;
  for (const TowmcuPort& p : ports) {
    char item[kListItemMax + 1];
    if (json_format(item, sizeof item, "{\"port\":\"%s\",\"serial\":\"%s\",\"side\":\"%s\",\"desc\":\"%s\"}",
                    p.port.c_str(), p.serial.c_str(), p.side.c_str(), p.desc.c_str()) <= 0) {
      continue;
    }
    if (!first) body += ',';
    body += item;
    first = false;
  }
  body += ']';
  pipe_send_event(ctx->events, "towmcu_ports", body.c_str());
}

void handle_check_ch343_driver(const char*, RequestContext* ctx) {
  if (ctx == nullptr) return;
  // A check hook on the context replaces ch343_driver_check when set. The body has the same shape
  // as the port list, with each problem code written as an unquoted number.
  const Ch343DriverStatus st =
      ctx->ch343_check ? ctx->ch343_check() : ch343_driver_check(ctx->paths);
  std::string body = "\"present\":";
  body += st.present ? "true" : "false";
  body += ",\"problem\":";
  body += st.problem ? "true" : "false";
  body += ",\"problems\":[";
  bool first = true;
  for (const Ch343Problem& p : st.problems) {
    char item[kListItemMax + 1];
    if (json_format(item, sizeof item, "{\"pid\":\"%s\",\"name\":\"%s\",\"code\":%lu}",
                    p.pid.c_str(), p.name.c_str(), static_cast<unsigned long>(p.code)) <= 0) {
      continue;
    }
    if (!first) body += ',';
    body += item;
    first = false;
  }
  body += ']';
  pipe_send_event(ctx->events, "ch343_driver_status", body.c_str());
}

// Only the port is required, and no busy check is made here, unlike the starts. Any refusal while
// a job runs is up to start_version_job.
void handle_towmcu_query_version(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->towmcu == nullptr) return;
  const std::string port = get_field_string(line, "port");
  if (port.empty()) {
    iap_log(ctx, "iap2_log", "No port specified", "err");
    return;
  }
  ctx->towmcu->start_version_job(port);
}

// As with the version query, only a non-empty port is checked before start_enter_iap_job.
void handle_towmcu_enter_iap(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->towmcu == nullptr) return;
  const std::string port = get_field_string(line, "port");
  if (port.empty()) {
    iap_log(ctx, "iap2_log", "No port specified", "err");
    return;
  }
  ctx->towmcu->start_enter_iap_job(port);
}

void handle_towmcu_start(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->towmcu == nullptr) return;
  const std::string port = get_field_string(line, "port");
  // The busy check uses the requested port before port and path are validated, so a busy runner
  // answers with the busy warning even for an incomplete request.
  if (refused_while_busy(ctx, ctx->towmcu->runner(), true, port)) return;
  const std::string path = get_field_string(line, "path");
  if (port.empty() || path.empty()) {
    iap_log(ctx, "iap2_log", "未指定端口或固件", "err");
    return;
  }
  ctx->towmcu->towmcu_start_file(port, path);
}

void handle_towmcu_start_mem(const char* line, RequestContext* ctx) {
  if (ctx == nullptr || ctx->towmcu == nullptr) return;
  const std::string port = get_field_string(line, "port");
  if (refused_while_busy(ctx, ctx->towmcu->runner(), true, port)) return;
  const std::string data = get_field_string(line, "data");
  if (port.empty() || data.empty()) {
    iap_log(ctx, "iap2_log", "未指定端口或固件数据", "err");
    return;
  }
  std::vector<uint8_t> image;
  // Oversized or undecodable data is refused in decode_firmware with "iap2_log" events before any
  // board start.
  if (!decode_firmware(ctx, ctx->towmcu->runner(), "iap2_log", data, &image)) return;
  ctx->towmcu->towmcu_start_memory(port, image.data(), image.size());
}

void handle_towmcu_cancel(const char*, RequestContext* ctx) {
  if (ctx != nullptr && ctx->towmcu != nullptr) ctx->towmcu->request_cancel();
}

}  // namespace zarn
