#pragma once
// Members of request lines and device replies are read by key search, never by a JSON
// parser: the first occurrence of "name": anywhere in the line wins, at any nesting depth.
#include <cstdint>
#include <string>

namespace zarn {

// Longest field name the readers support (the key "name": must fit 64 bytes).
constexpr size_t kFieldNameMax = 60;

// The string value of the member, unescaped by the one rule (a backslash contributes the
// next character literally); "" when absent or not a string.
std::string get_field_string(const char* line, const char* name);
// atol rules on the text after the key, limited to 32 bits; 0 when absent.
int32_t get_field_int(const char* line, const char* name);
// true when the value starts with 't' or '1'.
bool get_field_bool(const char* line, const char* name);
// Whether "name": occurs in the line at all.
bool has_field(const char* line, const char* name);

}  // namespace zarn
