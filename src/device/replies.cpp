#include "device/replies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "device/probe.h"
#include "common/field_reader.h"
#include "common/utf8.h"
#include "common/event_sink.h"

namespace zarn {
namespace {

void offer_to_consumers(DeviceSlots& slots, const uint8_t* payload, int length) {
  const FrameConsumers& c = slots.consumers;
  if (c.monitor_parse_frame) c.monitor_parse_frame(payload, length);
  if (c.guard_parse_frame) c.guard_parse_frame(payload, length);
  handle_device_reply(slots.events(), slots.log(), payload, length);
}

}  // namespace

void handle_device_reply(EventSink* events, DiagLog* log, const uint8_t* payload, int length) {
  if (payload == nullptr || length < kDeviceReplyMin || length > kDeviceReplyMax) return;
  char text[kDeviceReplyMax + 1];
  std::memcpy(text, payload, static_cast<size_t>(length));
  text[length] = '\0';

  long code = 0;
  if (const char* p = std::strstr(text, "\"code\":")) {
    p += 7;
    while (*p == ' ') ++p;
    code = std::strtol(p, nullptr, 10);
  }
  // Debug and gamepad commands answer with their own codes; acknowledgements and input
  // reports are code 200 and carry a message.
  const bool forward = (code >= 700 && code <= 718) || (code >= 100 && code <= 104) ||
                       (code == 200 && !get_field_string(text, "message").empty());
  if (!forward) return;
  if (text[0] != '{' || text[length - 1] != '}') return;
  // The body goes out raw: a control character (a line break splits the event line, a NUL
  // cuts it) or bytes that are not UTF-8 would make a line that JSON parsers reject.
  const std::string_view whole(text, static_cast<size_t>(length));
  const bool control = std::any_of(whole.begin(), whole.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (control || !utf8_valid(whole)) {
    log_file(log, "DEVICE reply dropped: %s (%d bytes)",
             control ? "control character" : "not UTF-8", length);
    return;
  }
  text[length - 1] = '\0';
  pipe_send_event(events, "debug_response", text + 1);
}

void slot_data_dispatch(DeviceSlots& slots, int slot, const uint8_t* payload, int length) {
  role_by_data(slots, slot, payload, length);
  offer_to_consumers(slots, payload, length);
}

void main_rx_dispatch(DeviceSlots& slots, const uint8_t* payload, int length) {
  offer_to_consumers(slots, payload, length);
}

void report_device_lost(DeviceSlots& slots, int slot) {
  const int role = slot >= 0 && slot < kSlotCount ? slots.slot[slot].role.load() : ROLE_NONE;
  const char* word = role_word(role);
  const FrameConsumers& c = slots.consumers;
  if (c.monitor_clear_device) c.monitor_clear_device(role == ROLE_KBD);
  if (role != ROLE_KBD && c.guard_finish) c.guard_finish("device_lost");
  char body[128];
  std::snprintf(body, sizeof body, "\"dev\":%d,\"role\":\"%s\",\"message\":\"设备已断开\"", slot,
                word);
  pipe_send_event(slots.events(), "device_lost", body);
  log_file(slots.log(), "DEVICE slot=%d role=%s lost", slot, word);
}

void install_reply_handlers(DeviceSlots& slots) {
  slots.slot_data_handler = [&slots](int slot, const uint8_t* payload, int length) {
    slot_data_dispatch(slots, slot, payload, length);
  };
  slots.device_lost_handler = [&slots](int slot) { report_device_lost(slots, slot); };
}

}  // namespace zarn
