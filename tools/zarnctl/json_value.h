#pragma once
// A small reader of the driver's event lines as JSON values, for the commands that show
// nested members (device lists, the monitor's mouse and keyboard, Net statistics). Whole
// documents only; numbers are kept as doubles (event numbers are integers far below 2^53).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::ctl {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // nullopt when the text is not exactly one JSON value (blanks around it allowed).
  static std::optional<JsonValue> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_number() const { return kind_ == Kind::kNumber; }

  bool boolean() const { return bool_; }
  double number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

  // An object's member, or nullptr (also for a value that is no object).
  const JsonValue* get(std::string_view key) const;

  // Typed members with a default when missing or of another kind.
  std::string str(std::string_view key, std::string_view def = "") const;
  int64_t integer(std::string_view key, int64_t def = 0) const;
  // true/false, or a number other than 0.
  bool flag(std::string_view key, bool def = false) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

}  // namespace zarn::ctl
