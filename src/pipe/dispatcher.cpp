#include "pipe/dispatcher.h"

#include <string>

#include "pipe/field_reader.h"
#include "pipe/requests.h"

namespace zarn {
namespace {

constexpr RequestEntry kRequests[] = {
    {"get_version", handle_get_version},
    // Connection and device slots.
    {"enum_ports", handle_enum_ports},
    {"device_list", handle_device_list},
    {"device_attach", handle_device_attach},
    {"device_detach", handle_device_detach},
    {"device_set_role", handle_device_set_role},
    {"device_set_baud", handle_device_set_baud},
    {"serial_connect", handle_serial_connect},
    {"serial_disconnect", handle_serial_disconnect},
    {"switch_baudrate", handle_switch_baudrate},
    // Device settings and pass-through.
    {"send_zarn", nullptr},
    {"send_raw", nullptr},
    {"release_button", nullptr},
    {"force_release", nullptr},
    {"force_release_query", nullptr},
    {"force_restore", nullptr},
    {"set_gamepad_config", nullptr},
    {"get_gamepad_config", nullptr},
    {"set_gamepad_enable", nullptr},
    {"reset_gamepad_config", nullptr},
    {"set_dev_mode", nullptr},
    {"get_dev_mode", nullptr},
    {"set_interp_config", nullptr},
    {"get_interp_config", nullptr},
    {"reset_interp_config", nullptr},
    {"set_guard_config", nullptr},
    {"get_guard_config", nullptr},
    {"reset_guard_config", nullptr},
    {"kbd_key", nullptr},
    {"kbd_type_string", nullptr},
    {"kbd_release_all", nullptr},
    {"debug_inject_slot", nullptr},
    {"jump_iap", nullptr},
    // Services and diagnostics.
    {"get_state", nullptr},
    {"get_local_ip", nullptr},
    {"get_kbd_state", nullptr},
    {"get_net_stat", nullptr},
    {"net_start", nullptr},
    {"net_stop", nullptr},
    {"upload_enable", nullptr},
    {"get_monitor", nullptr},
    {"human_guard_begin", nullptr},
    {"human_guard_stop", nullptr},
    {"human_guard_status", nullptr},
    {"debug_enter", nullptr},
    {"debug_exit", nullptr},
    {"debug_status", nullptr},
    {"debug_get_dev_descr", nullptr},
    {"debug_get_cfg_descr", nullptr},
    {"debug_get_rep_descr", nullptr},
    {"debug_get_report", nullptr},
    {"debug_clear_reports", nullptr},
    {"debug_get_device_info", nullptr},
    {"debug_set_mode", nullptr},
    {"debug_get_diag", nullptr},
    {"debug_get_events", nullptr},
    // Firmware updates.
    {"iap_enter", nullptr},
    {"iap_start", nullptr},
    {"iap_start_mem", nullptr},
    {"iap_cancel", nullptr},
    {"towmcu_list_ports", nullptr},
    {"check_ch343_driver", nullptr},
    {"towmcu_query_version", nullptr},
    {"towmcu_enter_iap", nullptr},
    {"towmcu_start", nullptr},
    {"towmcu_start_mem", nullptr},
    {"towmcu_cancel", nullptr},
};

}  // namespace

const RequestEntry* request_table(size_t* count) {
  if (count) *count = sizeof kRequests / sizeof kRequests[0];
  return kRequests;
}

void dispatch_request(const char* line, void* context) {
  const std::string type = get_field_string(line, "type");
  if (type.empty()) return;
  for (const RequestEntry& e : kRequests) {
    if (e.name == type) {
      if (e.handler) e.handler(line, static_cast<RequestContext*>(context));
      return;
    }
  }
}

}  // namespace zarn
