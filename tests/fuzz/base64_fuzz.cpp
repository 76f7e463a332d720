// Fuzz target: firmware text from the UI. Whatever decodes must encode back to the same
// text with its blanks removed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace {

std::string encode(const std::vector<uint8_t>& b) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(b[i]) << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) |
                       (i + 2 < b.size() ? b[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out;
  if (!zarn::firmware_base64_decode(text, &out)) {
    if (!out.empty()) __builtin_trap();
    return 0;
  }
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  // Non-canonical trailing bits decode too; compare up to them.
  const std::string again = encode(out);
  if (again.size() != compact.size()) __builtin_trap();
  const size_t pads = static_cast<size_t>(std::count(compact.begin(), compact.end(), '='));
  const size_t exact = compact.size() - (pads > 0 ? pads + 1 : 0);
  if (again.compare(0, exact, compact, 0, exact) != 0) __builtin_trap();
  return 0;
}
