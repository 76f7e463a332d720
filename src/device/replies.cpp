#include "device/replies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "device/slots.h"
#include "common/field_reader.h"
#include "common/utf8.h"
#include "common/event_sink.h"

namespace zarn {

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

void ReplyForwarder::on_frame(int, const uint8_t* payload, int length) {
  handle_device_reply(events_, log_, payload, length);
}

void ReplyForwarder::on_device_lost(int slot, int role) {
  const char* word = role_word(role);
  char body[128];
  std::snprintf(body, sizeof body, "\"dev\":%d,\"role\":\"%s\",\"message\":\"设备已断开\"", slot,
                word);
  pipe_send_event(events_, "device_lost", body);
  log_file(log_, "DEVICE slot=%d role=%s lost", slot, word);
}

}  // namespace zarn
