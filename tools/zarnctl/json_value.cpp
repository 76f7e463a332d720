/*
 * Parses one JSON text into a JsonValue tree by recursive descent and answers typed lookups on it.
 * JsonValue::parse builds a JsonParser over the text, which moves a single cursor forward through
 * value, object, array, string and number, writing kinds and payloads straight into JsonValue's
 * private fields as its friend. A malformed byte, nesting past the depth limit or trailing
 * non-blank text makes the whole parse return nullopt, so callers never get a partial tree. The
 * lookup helpers search an object's members in order and fall back to the caller's default when a
 * key is missing or of another kind.
 */
#include "zarnctl/json_value.h"

#include <cmath>
#include <cstdlib>

namespace zarn::ctl {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Succeeds only when exactly one value spans the text with nothing but blanks around it; "{} x"
  // fails because pos_ stops at the x.
  bool document(JsonValue* out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return pos_ == s_.size();
  }

 private:
  // Deep enough for every event; a hostile line cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;

  void blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a word cut short there compares unequal instead of
    // reading past the end.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue* out, int depth) {
    // The top value has depth 0 and each object member or array item adds one, so a value at depth
    // 65 fails the whole parse.
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->kind_ = JsonValue::Kind::kString;
      return string(&out->string_);
    }
    // Anything not starting with a brace, bracket, quote or one of these words falls through to
    // number, which refuses it unless it begins like a number.
    if (literal("true")) {
      out->kind_ = JsonValue::Kind::kBool;
      out->bool_ = true;
      return true;
    }
    // bool_ keeps its default false, as each value is parsed into a freshly made JsonValue.
    if (literal("false")) {
      out->kind_ = JsonValue::Kind::kBool;
      return true;
    }
    // null leaves kind_ at its default kNull.
    if (literal("null")) return true;
    return number(out);
  }

  bool object(JsonValue* out, int depth) {
    out->kind_ = JsonValue::Kind::kObject;
    ++pos_;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      blanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      blanks();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      blanks();
      JsonValue v;
      if (!value(&v, depth + 1)) return false;
      // Members keep their order, duplicates included; get returns the first of equal keys.
      out->members_.emplace_back(std::move(key), std::move(v));
      blanks();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool array(JsonValue* out, int depth) {
    out->kind_ = JsonValue::Kind::kArray;
    ++pos_;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      blanks();
      JsonValue v;
      if (!value(&v, depth + 1)) return false;
      out->items_.push_back(std::move(v));
      blanks();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // Encodes a code point as UTF-8; 0xE9 gives 0xC3 0xA9, that is 0xC0|3 and 0x80|0x29.
  static void put_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(uint32_t* out) {
    // Needs four characters left; pos_ advances with each digit, so a bad digit leaves it
    // mid-escape, and the caller then fails the whole parse.
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }

  bool string(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Raw bytes below 0x20 must arrive escaped; bytes from 0x80 up are copied unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            uint32_t lo = 0;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate with no escape after it, or a low one on its own.
            cp = 0xFFFD;  // a lone surrogate
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool number(JsonValue* out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    // The scan takes a loose run of number characters and leaves the exact form to strtod, which
    // must then consume the whole run; "1-2" stops strtod at the minus and is refused.
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' ||
                                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' ||
                                s_[pos_] == '-')) {
      ++pos_;
    }
    // After an optional minus the first character must be a digit, so ".5", "-" and "e3" are
    // refused.
    if (pos_ == digits || s_[digits] < '0' || s_[digits] > '9') return false;
    const std::string text(s_.substr(start, pos_ - start));
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // A value strtod overflows to infinity, such as 1e999, is refused.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out->kind_ = JsonValue::Kind::kNumber;
    out->number_ = v;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<JsonValue> JsonValue::parse(std::string_view text) {
  JsonValue v;
  JsonParser p(text);
  if (!p.document(&v)) return std::nullopt;
  return v;
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string JsonValue::str(std::string_view key, std::string_view def) const {
  const JsonValue* v = get(key);
  return v != nullptr && v->is_string() ? v->string_ : std::string(def);
}

int64_t JsonValue::integer(std::string_view key, int64_t def) const {
  const JsonValue* v = get(key);
  // The negated comparison also refuses NaN, and the bound keeps the cast inside int64_t;
  // fractions are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (v == nullptr || !v->is_number() || !(std::fabs(v->number_) < 9.2e18)) return def;
  return static_cast<int64_t>(v->number_);
}

bool JsonValue::flag(std::string_view key, bool def) const {
  const JsonValue* v = get(key);
  if (v == nullptr) return def;
  if (v->kind_ == Kind::kBool) return v->bool_;
  // A string, array or object under the key yields the default rather than any truthiness.
  if (v->kind_ == Kind::kNumber) return v->number_ != 0;
  return def;
}

}  // namespace zarn::ctl
