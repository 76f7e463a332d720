#include "common/json.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace zarn {
namespace {

// Escaped form of one byte: writes into esc (at least 7 bytes), returns its length.
size_t escape_byte(unsigned char c, char* esc) {
  switch (c) {
    case '"': esc[0] = '\\'; esc[1] = '"'; return 2;
    case '\\': esc[0] = '\\'; esc[1] = '\\'; return 2;
    case '\n': esc[0] = '\\'; esc[1] = 'n'; return 2;
    case '\r': esc[0] = '\\'; esc[1] = 'r'; return 2;
    case '\t': esc[0] = '\\'; esc[1] = 't'; return 2;
    case '\b': esc[0] = '\\'; esc[1] = 'b'; return 2;
    case '\f': esc[0] = '\\'; esc[1] = 'f'; return 2;
    default: break;
  }
  if (c < 0x20) {
    static const char kHex[] = "0123456789abcdef";
    esc[0] = '\\'; esc[1] = 'u'; esc[2] = '0'; esc[3] = '0';
    esc[4] = kHex[c >> 4]; esc[5] = kHex[c & 15];
    return 6;
  }
  esc[0] = static_cast<char>(c);
  return 1;
}

// Escapes `in` into out (may be null to only measure), at most `limit` bytes, whole
// characters only. Returns bytes produced; *consumed gets the input bytes used.
size_t escape_bounded(char* out, size_t limit, std::string_view in, size_t* consumed) {
  size_t o = 0, i = 0;
  char esc[8];
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      const size_t n = escape_byte(c, esc);
      if (o + n > limit) break;
      if (out) std::memcpy(out + o, esc, n);
      o += n;
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(c);
    if (i + n > in.size()) n = in.size() - i;
    if (o + n > limit) break;
    if (out) std::memcpy(out + o, in.data() + i, n);
    o += n;
    i += n;
  }
  if (consumed) *consumed = i;
  return o;
}

// One parsed conversion of a template.
struct Conv {
  char text[16];  // the conversion text, e.g. "%08lX"
  char type;      // d i u x X c s %
  int len;        // 0 int, 1 long, 2 long long, 3 size_t
};

// Parses the conversion starting at fmt[0] == '%'. Returns its length, or 0 when the
// conversion is one we do not support.
size_t parse_conv(const char* fmt, Conv* cv) {
  size_t n = 1;
  while (fmt[n] && std::strchr("-+ #0", fmt[n])) ++n;
  while (fmt[n] >= '0' && fmt[n] <= '9') ++n;
  if (fmt[n] == '.') {
    ++n;
    while (fmt[n] >= '0' && fmt[n] <= '9') ++n;
  }
  cv->len = 0;
  if (fmt[n] == 'l') {
    ++n;
    cv->len = 1;
    if (fmt[n] == 'l') { ++n; cv->len = 2; }
  } else if (fmt[n] == 'z') {
    ++n;
    cv->len = 3;
  }
  const char t = fmt[n];
  if (!t || !std::strchr("diuxXcs%", t)) return 0;
  ++n;
  if (n >= sizeof cv->text) return 0;
  std::memcpy(cv->text, fmt, n);
  cv->text[n] = '\0';
  cv->type = t;
  return n;
}

constexpr int kMaxTexts = 16;

// The conversions come from a template that callers' format checking has already verified.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Renders the template. text_limit[k] caps the escaped bytes of the k-th %s (SIZE_MAX for
// none). out may be null (measure only). Returns the full length, or -1 on a bad template.
// text_len[k] receives the full escaped length of each text.
long render(char* out, size_t cap, const char* fmt, va_list ap, const size_t* text_limit,
            size_t* text_len, int* text_count) {
  size_t o = 0;
  int k = 0;
  auto put = [&](const char* s, size_t n) {
    if (out && o < cap) std::memcpy(out + o, s, (o + n <= cap) ? n : cap - o);
    o += n;
  };
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      const size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
      put(p, n);
      p += n;
      continue;
    }
    Conv cv;
    const size_t used = parse_conv(p, &cv);
    if (!used) return -1;
    p += used;
    char tmp[64];
    int n = 0;
    switch (cv.type) {
      case '%': put("%", 1); continue;
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "";
        if (k >= kMaxTexts) return -1;
        const std::string_view sv(s);
        const size_t full = json_escaped_length(sv);
        text_len[k] = full;
        const size_t lim = text_limit ? text_limit[k] : SIZE_MAX;
        if (full <= lim) {
          if (out) {
            char* dst = (o < cap) ? out + o : nullptr;
            if (dst && o + full <= cap) escape_bounded(dst, full, sv, nullptr);
          }
          o += full;
        } else {
          const size_t got = escape_bounded(nullptr, lim, sv, nullptr);
          if (out && o + got <= cap) escape_bounded(out + o, lim, sv, nullptr);
          o += got;
        }
        ++k;
        continue;
      }
      case 'c': n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, int)); break;
      case 'd': case 'i':
        if (cv.len == 0) n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, int));
        else if (cv.len == 1) n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, long));
        else if (cv.len == 2) n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, long long));
        else n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, size_t));
        break;
      default:  // u x X
        if (cv.len == 0) n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, unsigned));
        else if (cv.len == 1) n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, unsigned long));
        else if (cv.len == 2)
          n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, unsigned long long));
        else n = std::snprintf(tmp, sizeof tmp, cv.text, va_arg(ap, size_t));
        break;
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;
    put(tmp, static_cast<size_t>(n));
  }
  *text_count = k;
  return static_cast<long>(o);
}

#pragma GCC diagnostic pop

}  // namespace

size_t json_escaped_length(std::string_view in) {
  size_t n = 0;
  char esc[8];
  for (const char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    n += c < 0x80 ? escape_byte(c, esc) : 1;
  }
  return n;
}

size_t json_escape(char* out, size_t cap, std::string_view in) {
  if (!out || cap == 0) return 0;
  const size_t n = escape_bounded(out, cap - 1, in, nullptr);
  out[n] = '\0';
  return n;
}

int json_format(char* out, size_t cap, const char* fmt, ...) {
  if (!out || cap == 0) return -1;
  out[0] = '\0';
  size_t len[kMaxTexts] = {};
  size_t limit[kMaxTexts];
  int count = 0;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const long full = render(nullptr, 0, fmt, ap, nullptr, len, &count);
  va_end(ap);
  if (full < 0) {
    va_end(ap2);
    return -1;
  }
  for (int k = 0; k < kMaxTexts; ++k) limit[k] = SIZE_MAX;
  if (static_cast<size_t>(full) >= cap) {
    // Shorten the texts, last first, until the body fits with its terminator.
    size_t excess = static_cast<size_t>(full) - (cap - 1);
    for (int k = count - 1; k >= 0 && excess > 0; --k) {
      const size_t cut = excess < len[k] ? excess : len[k];
      limit[k] = len[k] - cut;
      excess -= cut;
    }
    if (excess > 0) {
      va_end(ap2);
      return -1;
    }
  }
  int dummy = 0;
  size_t len2[kMaxTexts];
  const long got = render(out, cap - 1, fmt, ap2, limit, len2, &dummy);
  va_end(ap2);
  if (got < 0 || static_cast<size_t>(got) >= cap) {
    out[0] = '\0';
    return -1;
  }
  out[got] = '\0';
  return static_cast<int>(got);
}

}  // namespace zarn
