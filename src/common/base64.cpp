#include "common/base64.h"

namespace zarn {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool firmware_base64_decode(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  std::vector<char> s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    s.push_back(c);
  }
  if (s.empty() || s.size() % 4 != 0) return false;
  int pads = 0;
  for (char c : s) {
    if (c == '=') {
      ++pads;
    } else if (pads > 0 || sextet(c) < 0) {
      return false;
    }
  }
  if (pads > 2) return false;
  out->reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    // "=" only ever ends the text (checked above), so it can sit only in the last group.
    const int a = sextet(s[i]);
    const int b = sextet(s[i + 1]);
    if (a < 0 || b < 0) {  // "==" or "===" covering more than the last two characters
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>(a << 2 | b >> 4));
    if (s[i + 2] == '=') break;
    const int c = sextet(s[i + 2]);
    out->push_back(static_cast<uint8_t>((b & 0xF) << 4 | c >> 2));
    if (s[i + 3] == '=') break;
    const int d = sextet(s[i + 3]);
    out->push_back(static_cast<uint8_t>((c & 0x3) << 6 | d));
  }
  return true;
}

}  // namespace zarn
