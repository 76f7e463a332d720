#pragma once
// Request handlers by family. Each reads its members from the whole line and answers with
// pipe events before it returns. All run on a pipe server thread, one at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipe/dispatcher.h"
#include "pipe/driver_parts.h"

namespace zarn {

struct DeviceSetting;
struct SettingRequest;

// What the handlers act on: the driver's parts (tests fill their own). A handler given a null
// context, or one whose subsystem is missing, does nothing.
using RequestContext = DriverParts;

// The project's version, given by the build (one number for the program, its resources and
// its packages).
#ifndef ZARN_VERSION
#error "ZARN_VERSION comes from the build"
#endif
inline constexpr const char* kDriverVersion = ZARN_VERSION;

// Replies shared by several families: "serial_error" with the message (escaped), and the
// slot table as "device_list" (nothing without slots).
void send_serial_error(RequestContext* ctx, const char* message);
void send_device_list(RequestContext* ctx);
// The busy warning of the update job that holds the main serial connection ("iap_log" for
// the device's update, "iap2_log" for the board's), sent when it refuses a request.
void send_update_busy(RequestContext* ctx, bool board_job);

void handle_get_version(const char* line, RequestContext* ctx);

void handle_enum_ports(const char* line, RequestContext* ctx);
void handle_serial_connect(const char* line, RequestContext* ctx);
void handle_serial_disconnect(const char* line, RequestContext* ctx);
void handle_set_reconnect(const char* line, RequestContext* ctx);
void handle_switch_baudrate(const char* line, RequestContext* ctx);

// Device slots.
void handle_device_list(const char* line, RequestContext* ctx);
void handle_device_attach(const char* line, RequestContext* ctx);
void handle_device_detach(const char* line, RequestContext* ctx);
void handle_device_set_role(const char* line, RequestContext* ctx);
void handle_device_set_baud(const char* line, RequestContext* ctx);

// Device settings and pass-through (requests_settings.cpp). Every request of the settings
// table (device/settings.h) is served by handle_setting with its row.
void handle_setting(const char* line, RequestContext* ctx, const DeviceSetting& setting,
                    const SettingRequest& request);
void handle_send_zarn(const char* line, RequestContext* ctx);
void handle_send_raw(const char* line, RequestContext* ctx);
void handle_release_button(const char* line, RequestContext* ctx);
void handle_force_release(const char* line, RequestContext* ctx);
void handle_force_release_query(const char* line, RequestContext* ctx);
void handle_force_restore(const char* line, RequestContext* ctx);
void handle_kbd_key(const char* line, RequestContext* ctx);
void handle_kbd_type_string(const char* line, RequestContext* ctx);
void handle_kbd_release_all(const char* line, RequestContext* ctx);
void handle_debug_inject_slot(const char* line, RequestContext* ctx);
void handle_jump_iap(const char* line, RequestContext* ctx);

// Services and diagnostics (requests_service.cpp).
void handle_get_state(const char* line, RequestContext* ctx);
void handle_get_local_ip(const char* line, RequestContext* ctx);
void handle_get_kbd_state(const char* line, RequestContext* ctx);
void handle_get_net_stat(const char* line, RequestContext* ctx);
void handle_net_start(const char* line, RequestContext* ctx);
void handle_net_stop(const char* line, RequestContext* ctx);
void handle_upload_enable(const char* line, RequestContext* ctx);
void handle_get_monitor(const char* line, RequestContext* ctx);
void handle_human_guard_begin(const char* line, RequestContext* ctx);
void handle_human_guard_stop(const char* line, RequestContext* ctx);
void handle_human_guard_status(const char* line, RequestContext* ctx);
void handle_debug_enter(const char* line, RequestContext* ctx);
void handle_debug_exit(const char* line, RequestContext* ctx);
void handle_debug_status(const char* line, RequestContext* ctx);
void handle_debug_get_dev_descr(const char* line, RequestContext* ctx);
void handle_debug_get_cfg_descr(const char* line, RequestContext* ctx);
void handle_debug_get_rep_descr(const char* line, RequestContext* ctx);
void handle_debug_get_report(const char* line, RequestContext* ctx);
void handle_debug_clear_reports(const char* line, RequestContext* ctx);
void handle_debug_get_device_info(const char* line, RequestContext* ctx);
void handle_debug_set_mode(const char* line, RequestContext* ctx);
void handle_debug_get_diag(const char* line, RequestContext* ctx);
void handle_debug_get_events(const char* line, RequestContext* ctx);

// Firmware updates (requests_update.cpp).
void handle_iap_enter(const char* line, RequestContext* ctx);
void handle_iap_start(const char* line, RequestContext* ctx);
void handle_iap_start_mem(const char* line, RequestContext* ctx);
void handle_iap_cancel(const char* line, RequestContext* ctx);
void handle_towmcu_list_ports(const char* line, RequestContext* ctx);
void handle_check_ch343_driver(const char* line, RequestContext* ctx);
void handle_towmcu_query_version(const char* line, RequestContext* ctx);
void handle_towmcu_enter_iap(const char* line, RequestContext* ctx);
void handle_towmcu_start(const char* line, RequestContext* ctx);
void handle_towmcu_start_mem(const char* line, RequestContext* ctx);
void handle_towmcu_cancel(const char* line, RequestContext* ctx);

}  // namespace zarn
