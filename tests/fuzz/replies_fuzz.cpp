// Fuzz target: device replies on their way to the UI as "debug_response". A forwarded body
// is the reply without its braces and must make a whole line: no control character, UTF-8.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/event_sink.h"
#include "common/utf8.h"
#include "device/replies.h"

namespace {

class CheckingSink final : public zarn::EventSink {
 public:
  void send_event(const char* type, const char* body) override {
    if (std::strcmp(type, "debug_response") != 0 || !body) __builtin_trap();
    const std::string_view b(body);
    if (!zarn::utf8_valid(b)) __builtin_trap();
    for (const char c : b) {
      if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
    // Exactly the reply between its outer braces.
    if (b.size() + 2 != expected.size() || expected.substr(1, b.size()) != b) __builtin_trap();
    ++sent;
  }
  std::string_view expected;
  int sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  // From a block of exactly its own size, so any read past it is caught.
  auto* block = new uint8_t[size ? size : 1];
  if (size) std::memcpy(block, data, size);
  CheckingSink sink;
  sink.expected = std::string_view(reinterpret_cast<const char*>(block), size);
  zarn::handle_device_reply(&sink, nullptr, block, length);
  zarn::handle_device_reply(nullptr, nullptr, block, length);
  if (sink.sent > 1) __builtin_trap();
  delete[] block;
  return 0;
}
