/*
 * Reads single members from a line by finding the first "name": text with strstr, not by parsing.
 * A key inside a nested object, or even inside a string value, can therefore match. find_value
 * builds the quoted key in a 64-byte buffer, which limits the name length. The typed getters read
 * the text after the key.
 */
#include "common/field_reader.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace zarn {
namespace {

// Returns the position just after "name": and the spaces that follow, or nullptr.
const char* find_value(const char* line, const char* name) {
  if (!line || !name) return nullptr;
  char key[64];
  const int n = std::snprintf(key, sizeof key, "\"%s\":", name);
  // Names longer than 60 characters do not fit the key with its quotes, colon and NUL, so they
  // read as absent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof key) return nullptr;
  const char* p = std::strstr(line, key);
  if (!p) return nullptr;
  p += n;
  while (*p == ' ') ++p;
  return p;
}

bool is_atol_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string get_field_string(const char* line, const char* name) {
  const char* p = find_value(line, name);
  std::string out;
  if (!p || *p != '"') return out;
  ++p;
  // An unterminated string returns what was read up to the end of the line.
  while (*p && *p != '"') {
    // \" keeps a quote in the value and \n gives a plain 'n'. A backslash at the very end is
    // copied itself.
    if (*p == '\\' && p[1] != '\0') {
      out.push_back(p[1]);
      p += 2;
      continue;
    }
    out.push_back(*p++);
  }
  return out;
}

int32_t get_field_int(const char* line, const char* name) {
  const char* p = find_value(line, name);
  if (!p) return 0;
  // atol, but saturating at the 32-bit limits whatever the width of long.
  while (is_atol_space(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  long long v = 0;
  bool saturated = false;
  while (*p >= '0' && *p <= '9') {
    if (!saturated) {
      v = v * 10 + (*p - '0');
      // Stops adding digits once past INT32_MAX + 1, so a long digit run cannot overflow.
      // INT32_MAX + 1 itself is kept, so "-2147483648" gives INT32_MIN while "2147483648" gives
      // INT32_MAX.
      if (v > static_cast<long long>(INT32_MAX) + 1) saturated = true;
    }
    ++p;
  }
  if (neg) v = -v;
  if (saturated || v > INT32_MAX) return v < 0 ? INT32_MIN : INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool get_field_bool(const char* line, const char* name) {
  const char* p = find_value(line, name);
  // "true", "1" and "10" are true; "false", "0" and a quoted "true" are false.
  return p && (*p == 't' || *p == '1');
}

bool has_field(const char* line, const char* name) {
  if (!line || !name) return false;
  char key[64];
  const int n = std::snprintf(key, sizeof key, "\"%s\":", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof key) return false;
  return std::strstr(line, key) != nullptr;
}

}  // namespace zarn
