// Request lines from the UI: the field readers and the dispatcher on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pipe/dispatcher.h"
#include "common/field_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pipe server hands over text up to the first NUL, without the line feed.
  const std::string line(reinterpret_cast<const char*>(data), size);
  const char* text = line.c_str();
  for (const char* name : {"type", "port", "dev", "baud", "role", "s", "on", ""}) {
    (void)zarn::get_field_string(text, name);
    (void)zarn::get_field_int(text, name);
    (void)zarn::get_field_bool(text, name);
    (void)zarn::has_field(text, name);
  }
  zarn::dispatch_request(text, nullptr);
  return 0;
}
