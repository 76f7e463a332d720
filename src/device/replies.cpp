#include "device/replies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/log.h"
#include "device/probe.h"
#include "pipe/field_reader.h"
#include "pipe/pipe_event.h"

namespace zarn {
namespace {

void offer_to_consumers(DeviceSlots& slots, const uint8_t* payload, int length) {
  const FrameConsumers& c = slots.consumers;
  if (c.monitor_parse_frame) c.monitor_parse_frame(payload, length);
  if (c.guard_parse_frame) c.guard_parse_frame(payload, length);
  handle_device_reply(payload, length);
}

}  // namespace

void handle_device_reply(const uint8_t* payload, int length) {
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
  // The body goes out raw: a line break would split the event line and a NUL would cut it.
  const size_t n = static_cast<size_t>(length);
  if (std::memchr(text, '\n', n) || std::memchr(text, '\r', n) || std::memchr(text, '\0', n)) return;
  text[length - 1] = '\0';
  pipe_send_event("debug_response", text + 1);
}

void slot_data_dispatch(DeviceSlots& slots, int slot, const uint8_t* payload, int length) {
  role_by_data(slots, slot, payload, length);
  offer_to_consumers(slots, payload, length);
}

void main_rx_dispatch(DeviceSlots& slots, const uint8_t* payload, int length) {
  offer_to_consumers(slots, payload, length);
}

void main_rx_frame(const uint8_t* payload, int length, intptr_t context) {
  main_rx_dispatch(*reinterpret_cast<DeviceSlots*>(context), payload, length);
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
  pipe_send_event("device_lost", body);
  log_file("DEVICE slot=%d role=%s lost", slot, word);
}

void install_reply_handlers(DeviceSlots& slots) {
  slots.slot_data_handler = [&slots](int slot, const uint8_t* payload, int length) {
    slot_data_dispatch(slots, slot, payload, length);
  };
  slots.device_lost_handler = [&slots](int slot) { report_device_lost(slots, slot); };
}

}  // namespace zarn
