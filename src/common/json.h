#pragma once
// JSON text helpers for every outgoing line: escaping of inserted texts and bodies that stay
// valid when they must be shortened.
#include <cstddef>
#include <string_view>

#include "common/compiler.h"

namespace zarn {

// Escaped length of `in` (", \ and control characters escaped).
size_t json_escaped_length(std::string_view in);

// Writes `in` escaped into out (NUL-terminated), at most `cap - 1` bytes. Stops before a
// character (UTF-8 sequence or escape) that would not fit whole. Returns the bytes written.
size_t json_escape(char* out, size_t cap, std::string_view in);

// snprintf-like formatting of a JSON body into out[cap]: every %s argument is inserted
// JSON-escaped. When the result would not fit, the inserted texts are shortened (last text
// first, at a character boundary) so that the body stays valid JSON. Supports the
// conversions d i u x X c s and %% with flags, width, precision and the l/ll/z modifiers.
// Returns the length written, or -1 when even empty texts do not fit (out is then "").
int json_format(char* out, size_t cap, const char* fmt, ...) ZARN_PRINTF(3, 4);

}  // namespace zarn
