#pragma once
// UTF-8 text cut to a limit without splitting a character. Broken input still advances:
// a stray continuation byte or a truncated sequence counts as one character.
#include <cstddef>
#include <string_view>

namespace zarn {

// Bytes of the sequence that starts with lead byte c (1 for a stray continuation byte or a
// byte that never starts a sequence).
size_t utf8_sequence_length(unsigned char c);

// Whether c continues a sequence (10xxxxxx).
inline bool utf8_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most max_bytes bytes that does not end inside a sequence.
std::string_view utf8_cut_bytes(std::string_view s, size_t max_bytes);
// The first max_chars characters.
std::string_view utf8_cut_chars(std::string_view s, size_t max_chars);
// The longest prefix that takes at most max_units UTF-16 code units (4-byte sequences take
// two).
std::string_view utf8_cut_utf16_units(std::string_view s, size_t max_units);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool utf8_valid(std::string_view s);

}  // namespace zarn
