// The main serial connection's requests: port list, connect, disconnect, rate switch.
#include <cstdio>
#include <mutex>

#include "diag/log.h"
#include "device/ports.h"
#include "shell/shell.h"
#include "common/json.h"
#include "device/baud.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "common/field_reader.h"
#include "common/event_sink.h"
#include "pipe/requests.h"

namespace zarn {
namespace {

std::vector<std::string> ports_of(RequestContext* ctx) {
  return ctx->enum_ports ? ctx->enum_ports() : enum_serial_ports();
}

}  // namespace

void handle_enum_ports(const char*, RequestContext* ctx) {
  if (!ctx) return;
  pipe_send_event(ctx->events, "ports_list", port_list_body(ports_of(ctx)).c_str());
}

void handle_serial_connect(const char* line, RequestContext* ctx) {
  if (!ctx || !ctx->shell || !ctx->main_serial) return;
  Shell& shell = *ctx->shell;
  SerialConnection& conn = *ctx->main_serial;
  const std::string port = get_field_string(line, "port");
  const int32_t baud_in = get_field_int(line, "baud");
  if (port.empty()) {
    send_serial_error(ctx, "No port specified");
    return;
  }
  std::lock_guard<std::mutex> one_writer(shell.lock());
  // An existing connection goes first, silently (no serial_disconnected).
  if (conn.is_open()) {
    serial_close(conn);
    shell.main.connected = false;
    shell.update_tray_tooltip();
  }
  uint32_t baud = 0;
  if (baud_in > 0) {
    baud = static_cast<uint32_t>(baud_in);
    if (!baud_in_table(baud)) {
      send_serial_error(ctx, "Invalid baudrate");
      return;
    }
  } else {
    baud = ctx->detect_baud ? ctx->detect_baud(port) : detect_baud(port);
    if (baud == 0) {
      send_serial_error(ctx, "无法检测到设备");
      return;
    }
  }
  if (!serial_open(conn, port, baud)) {
    send_serial_error(ctx, "无法打开串口");
    return;
  }
  // Running before it counts as connected: an open port without its threads serves nobody.
  if (!serial_start(conn, ctx->shutdown)) {
    serial_close(conn);
    send_serial_error(ctx, "无法打开串口");
    return;
  }
  log_window(ctx->log, "Serial CONNECTED %s @ %u", port.c_str(), baud);
  log_file(ctx->log, "SERIAL CONNECTED %s @ %u", port.c_str(), baud);
  shell.set_main_port(port);
  shell.main.baud = baud;
  shell.main.connected = true;
  // Slot 0 gives way to the main connection; a device it held is reported lost. It is not
  // attached again to the same port: the main connection holds that port exclusively.
  if (ctx->slots) slot_detach(*ctx->slots, 0);
  shell.update_tray_tooltip();
  char body[128];
  if (json_format(body, sizeof body, "\"port\":\"%s\",\"baud\":%u", port.c_str(), baud) > 0) {
    pipe_send_event(ctx->events, "serial_connected", body);
  }
  send_device_list(ctx);
}

void handle_serial_disconnect(const char*, RequestContext* ctx) {
  if (!ctx || !ctx->shell || !ctx->main_serial) return;
  Shell& shell = *ctx->shell;
  std::lock_guard<std::mutex> one_writer(shell.lock());
  if (ctx->guard_finish) ctx->guard_finish("device_lost");
  serial_close(*ctx->main_serial);
  shell.main.connected = false;
  log_file(ctx->log, "SERIAL DISCONNECTED");
  shell.update_tray_tooltip();
  pipe_send_event(ctx->events, "serial_disconnected", nullptr);
}

void handle_switch_baudrate(const char* line, RequestContext* ctx) {
  if (!ctx || !ctx->shell || !ctx->main_serial) return;
  Shell& shell = *ctx->shell;
  SerialConnection& conn = *ctx->main_serial;
  const int32_t baud_in = get_field_int(line, "baud");
  std::lock_guard<std::mutex> one_writer(shell.lock());
  if (baud_in <= 0 || !shell.main.connected ||
      static_cast<uint32_t>(baud_in) == shell.main.baud) {
    return;
  }
  const uint32_t baud = static_cast<uint32_t>(baud_in);
  if (switch_baud(conn, baud) && serial_start(conn, ctx->shutdown)) {
    shell.main.baud = baud;
    shell.main.connected = true;
    shell.update_tray_tooltip();
    char body[64];
    std::snprintf(body, sizeof body, "\"baud\":%u", baud);
    pipe_send_event(ctx->events, "baudrate_switched", body);
    return;
  }
  // A failed switch, or one whose threads did not start again, closes the connection rather
  // than leave a dead one holding the port.
  serial_close(conn);
  shell.main.connected = false;
  shell.update_tray_tooltip();
  pipe_send_event(ctx->events, "baudrate_failed", "\"message\":\"切换失败，设备可能已断开\"");
}

}  // namespace zarn
