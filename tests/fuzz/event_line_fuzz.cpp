// Fuzz target: event lines as zarnctl reads them (the driver relays texts from devices and
// network clients). Whatever parses must write back to text that parses to the same value,
// and the flash commands' reading of a line must agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "zarnctl/flash_view.h"
#include "zarnctl/json_value.h"

namespace {

using zarn::ctl::JsonValue;

void write_string(const std::string& s, std::string* out) {
  *out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

// Writes compact JSON with no blanks and with members in their stored order, so equal values
// always give equal text; the once/twice comparison below depends on that.
void write(const JsonValue& v, std::string* out) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      *out += "null";
      break;
    case JsonValue::Kind::kBool:
      *out += v.boolean() ? "true" : "false";
      break;
    case JsonValue::Kind::kNumber: {
      char buf[40];
      // %.17g prints enough digits for a double to read back as the same value; 0.1, for example,
      // prints as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", v.number());
      *out += buf;
      break;
    }
    case JsonValue::Kind::kString:
      write_string(v.string(), out);
      break;
    case JsonValue::Kind::kArray: {
      *out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) *out += ',';
        write(v.items()[i], out);
      }
      *out += ']';
      break;
    }
    case JsonValue::Kind::kObject: {
      *out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) *out += ',';
        write_string(v.members()[i].first, out);
        *out += ':';
        write(v.members()[i].second, out);
      }
      *out += '}';
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<JsonValue> v = JsonValue::parse(line);
  zarn::ctl::EventFields fields;
  const bool event = zarn::ctl::parse_event(line, &fields);
  // Text the JSON parser refuses must never be taken as an event either.
  if (!v) {
    if (event) __builtin_trap();
    return 0;
  }
  // A line counts as an event exactly when it is an object with a nonempty "type" string, and then
  // both readings must name the same type.
  if (event != (v->is_object() && !v->str("type").empty())) __builtin_trap();
  if (event && fields.type != v->str("type")) __builtin_trap();

  std::string once;
  write(*v, &once);
  // The first write may differ from the input, since escapes and number spelling can change. A
  // second parse and write of that output must reproduce it byte for byte.
  const std::optional<JsonValue> again = JsonValue::parse(once);
  if (!again) __builtin_trap();
  std::string twice;
  write(*again, &twice);
  if (twice != once) __builtin_trap();
  return 0;
}
