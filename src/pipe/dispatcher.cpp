/*
 * Builds one table of request names and handlers at compile time: the hand-written entries come
 * first, then one entry for each request of each setting in kDeviceSettings, in that table's
 * order. Each setting request gets its own template instance, which finds its setting and request
 * row at compile time and passes them to handle_setting. dispatch_request reads a line's "type"
 * and calls the handler of the first entry with that name. request_table exposes the same array
 * and its length.
 */
#include "pipe/dispatcher.h"

#include <array>
#include <string>
#include <utility>

#include "common/field_reader.h"
#include "device/settings.h"
#include "pipe/requests.h"

namespace zarn {
namespace {

// Every request but the settings table's.
constexpr RequestEntry kOwnRequests[] = {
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
    {"set_reconnect", handle_set_reconnect},
    // Device pass-through, buttons and keyboard (the settings follow from their table).
    {"send_zarn", handle_send_zarn},
    {"send_raw", handle_send_raw},
    {"release_button", handle_release_button},
    {"force_release", handle_force_release},
    {"force_release_query", handle_force_release_query},
    {"force_restore", handle_force_restore},
    {"kbd_key", handle_kbd_key},
    {"kbd_type_string", handle_kbd_type_string},
    {"kbd_release_all", handle_kbd_release_all},
    {"debug_inject_slot", handle_debug_inject_slot},
    {"jump_iap", handle_jump_iap},
    // Services and diagnostics.
    {"get_state", handle_get_state},
    {"get_local_ip", handle_get_local_ip},
    {"get_kbd_state", handle_get_kbd_state},
    {"get_net_stat", handle_get_net_stat},
    {"net_start", handle_net_start},
    {"net_stop", handle_net_stop},
    {"upload_enable", handle_upload_enable},
    {"get_monitor", handle_get_monitor},
    {"human_guard_begin", handle_human_guard_begin},
    {"human_guard_stop", handle_human_guard_stop},
    {"human_guard_status", handle_human_guard_status},
    {"debug_enter", handle_debug_enter},
    {"debug_exit", handle_debug_exit},
    {"debug_status", handle_debug_status},
    {"debug_get_dev_descr", handle_debug_get_dev_descr},
    {"debug_get_cfg_descr", handle_debug_get_cfg_descr},
    {"debug_get_rep_descr", handle_debug_get_rep_descr},
    {"debug_get_report", handle_debug_get_report},
    {"debug_clear_reports", handle_debug_clear_reports},
    {"debug_get_device_info", handle_debug_get_device_info},
    {"debug_set_mode", handle_debug_set_mode},
    {"debug_get_diag", handle_debug_get_diag},
    {"debug_get_events", handle_debug_get_events},
    // Firmware updates.
    {"iap_enter", handle_iap_enter},
    {"iap_start", handle_iap_start},
    {"iap_start_mem", handle_iap_start_mem},
    {"iap_cancel", handle_iap_cancel},
    {"towmcu_list_ports", handle_towmcu_list_ports},
    {"check_ch343_driver", handle_check_ch343_driver},
    {"towmcu_query_version", handle_towmcu_query_version},
    {"towmcu_enter_iap", handle_towmcu_enter_iap},
    {"towmcu_start", handle_towmcu_start},
    {"towmcu_start_mem", handle_towmcu_start_mem},
    {"towmcu_cancel", handle_towmcu_cancel},
};

// The settings table's requests, counted and numbered through the table's order.
constexpr size_t kSettingRequests = [] {
  size_t n = 0;
  // Sums the per-setting request counts; for example, settings with 2 and 1 requests give 3.
  for (const DeviceSetting& s : kDeviceSettings) n += s.requests.size();
  return n;
}();

constexpr SettingRef setting_row(size_t index) {
  for (const DeviceSetting& s : kDeviceSettings) {
    for (const SettingRequest& r : s.requests) {
      // The index counts down across every setting's requests in order. For index 2 with settings
      // of 2 and 1 requests, the checks see 2, 1, then 0, so the call returns the second setting's
      // only request.
      if (index-- == 0) return {&s, &r};
    }
  }
  // Reached only when index is at least kSettingRequests, which all_requests never passes, since
  // its indices come from make_index_sequence<kSettingRequests>.
  return {};
}

template <size_t I>
void handle_setting_row(const char* line, RequestContext* ctx) {
  constexpr SettingRef row = setting_row(I);
  handle_setting(line, ctx, *row.setting, *row.request);
}

constexpr size_t kOwnCount = sizeof kOwnRequests / sizeof kOwnRequests[0];

template <size_t... I>
constexpr std::array<RequestEntry, kOwnCount + sizeof...(I)> all_requests(
    std::index_sequence<I...>) {
  // Value-initialised so the array can be filled inside a constant expression.
  std::array<RequestEntry, kOwnCount + sizeof...(I)> out{};
  size_t n = 0;
  // The own entries come first, so if a name also appears in the settings table, the own entry is
  // the one dispatch finds.
  for (const RequestEntry& e : kOwnRequests) out[n++] = e;
  ((out[n++] = RequestEntry{setting_row(I).request->request, handle_setting_row<I>}), ...);
  return out;
}

constexpr auto kRequests = all_requests(std::make_index_sequence<kSettingRequests>());

}  // namespace

const RequestEntry* request_table(size_t* count) {
  // count may be null when only the pointer is wanted.
  if (count) *count = kRequests.size();
  return kRequests.data();
}

void dispatch_request(const char* line, void* context) {
  const std::string type = get_field_string(line, "type");
  // A line with no or empty "type" is dropped without reply.
  if (type.empty()) return;
  for (const RequestEntry& e : kRequests) {
    if (e.name == type) {
      // A null handler matches but does nothing. The return after it stops the search, so a later
      // entry with the same name is never tried.
      if (e.handler) e.handler(line, static_cast<RequestContext*>(context));
      return;
    }
  }
}

}  // namespace zarn
