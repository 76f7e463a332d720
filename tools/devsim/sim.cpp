#include "sim.h"

#include <charconv>

namespace devsim {

namespace {

constexpr std::uint32_t kMinRate = 50;
constexpr std::uint32_t kMaxRate = 20'000'000;

// Splits off the next whitespace-separated word; rest keeps what follows it.
std::string_view next_word(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
  const std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return word;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_uint(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string error_line(std::string_view reason) { return "error " + std::string(reason); }

}  // namespace

bool valid_port_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool parse_rate(std::string_view text, std::uint32_t& rate) {
  unsigned long long v = 0;
  if (!parse_uint(text, v) || v < kMinRate || v > kMaxRate) return false;
  rate = static_cast<std::uint32_t>(v);
  return true;
}

bool Simulator::add(const std::string& name, std::uint32_t baud, Kind kind, std::string& error) {
  if (!valid_port_name(name)) {
    error = "bad port name: " + name;
    return false;
  }
  if (find(name) != nullptr) {
    error = "port exists: " + name;
    return false;
  }
  auto dev = std::make_unique<Device>(ctx_, name, baud, kind);
  if (!dev->plug(error)) return false;
  devices_.push_back(std::move(dev));
  return true;
}

Device* Simulator::find(std::string_view name) {
  for (const auto& d : devices_) {
    if (d->name() == name) return d.get();
  }
  return nullptr;
}

std::vector<std::string> Simulator::names() const {
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d->name());
  return out;
}

void Simulator::shutdown() {
  for (const auto& d : devices_) {
    d->stop_streams();
    std::string ignored;
    if (d->plugged()) d->unplug(ignored);
  }
  devices_.clear();
}

bool Simulator::execute(std::string_view line, std::vector<std::string>& out) {
  std::string_view rest = trim(line);
  if (rest.empty() || rest.front() == '#') return true;
  const std::string_view cmd = next_word(rest);
  std::string error;

  if (cmd == "quit" || cmd == "exit") {
    out.emplace_back("ok");
    return false;
  }
  if (cmd == "help") {
    out.emplace_back(
        "{\"commands\":[\"list\",\"add NAME BAUD [mouse|keyboard|composite|silent]\","
        "\"remove NAME\",\"unplug NAME\",\"plug NAME\",\"baud NAME BAUD\","
        "\"kind NAME KIND\",\"identity NAME all|info|config|none\",\"ack NAME on|off\",\"stream NAME mouse|kbd RATE\","
        "\"stream NAME mouse RATE count [X]\",\"stream NAME off\",\"received NAME\",\"send NAME JSON\",\"sendhex NAME HEX\","
        "\"quit\"]}");
    out.emplace_back("ok");
    return true;
  }
  if (cmd == "list") {
    for (const auto& d : devices_) out.push_back(d->describe_json());
    out.emplace_back("ok");
    return true;
  }
  if (cmd == "add") {
    const std::string name(next_word(rest));
    const std::string_view baud_text = next_word(rest);
    const std::string_view kind_text = next_word(rest);
    std::uint32_t baud = 0;
    std::optional<Kind> kind = kind_text.empty() ? Kind::mouse : parse_kind(kind_text);
    if (name.empty() || !parse_rate(baud_text, baud) || !kind || !trim(rest).empty()) {
      out.push_back(error_line("usage: add NAME BAUD [mouse|keyboard|composite|silent]"));
    } else if (!add(name, baud, *kind, error)) {
      out.push_back(error_line(error));
    } else {
      out.emplace_back("ok");
    }
    return true;
  }

  // Everything else names an existing device first.
  const std::string_view name = next_word(rest);
  Device* dev = find(name);
  if (cmd != "remove" && cmd != "unplug" && cmd != "plug" && cmd != "baud" && cmd != "kind" &&
      cmd != "identity" && cmd != "ack" && cmd != "stream" && cmd != "received" && cmd != "send" &&
      cmd != "sendhex") {
    out.push_back(error_line("unknown command: " + std::string(cmd)));
    return true;
  }
  if (dev == nullptr) {
    out.push_back(error_line("no such port: " + std::string(name)));
    return true;
  }

  bool ok = false;
  if (cmd == "remove") {
    if (trim(rest).empty()) {
      dev->stop_streams();
      if (dev->plugged()) dev->unplug(error);
      std::erase_if(devices_, [dev](const auto& d) { return d.get() == dev; });
      ok = true;
    } else {
      error = "usage: remove NAME";
    }
  } else if (cmd == "unplug") {
    ok = dev->unplug(error);
  } else if (cmd == "plug") {
    ok = dev->plug(error);
  } else if (cmd == "baud") {
    std::uint32_t baud = 0;
    const std::string_view text = next_word(rest);
    if (parse_rate(text, baud) && trim(rest).empty()) {
      dev->set_baud(baud);
      ok = true;
    } else {
      error = "usage: baud NAME BAUD";
    }
  } else if (cmd == "kind") {
    const std::optional<Kind> kind = parse_kind(next_word(rest));
    if (kind && trim(rest).empty()) {
      dev->set_kind(*kind);
      ok = true;
    } else {
      error = "usage: kind NAME mouse|keyboard|composite|silent";
    }
  } else if (cmd == "identity") {
    const std::optional<Identity> identity = parse_identity(next_word(rest));
    if (identity && trim(rest).empty()) {
      dev->set_identity(*identity);
      ok = true;
    } else {
      error = "usage: identity NAME all|info|config|none";
    }
  } else if (cmd == "ack") {
    const std::string_view v = next_word(rest);
    if ((v == "on" || v == "off") && trim(rest).empty()) {
      dev->set_ack(v == "on");
      ok = true;
    } else {
      error = "usage: ack NAME on|off";
    }
  } else if (cmd == "stream") {
    const std::string_view what = next_word(rest);
    const std::string_view rate_text = next_word(rest);
    unsigned long long rate = 0;
    if (what == "off" && rate_text.empty()) {
      dev->stop_streams();
      ok = true;
    } else if ((what == "mouse" || what == "kbd") && trim(rest).empty() &&
               (rate_text == "off" || parse_uint(rate_text, rate)) && rate <= 0xFFFFFFFFULL) {
      ok = dev->set_stream(what == "mouse" ? ReportKind::mouse : ReportKind::kbd,
                           static_cast<unsigned>(rate), error);
    } else if (what == "mouse" && parse_uint(rate_text, rate) && rate <= 0xFFFFFFFFULL &&
               next_word(rest) == "count") {
      // stream NAME mouse RATE count [X]
      const std::string_view x_text = next_word(rest);
      long long x = 0;
      bool x_ok = true;
      if (!x_text.empty()) {
        const auto [end, ec] = std::from_chars(x_text.data(), x_text.data() + x_text.size(), x);
        x_ok = ec == std::errc() && end == x_text.data() + x_text.size() && x >= -32768 && x <= 32767;
      }
      if (x_ok && trim(rest).empty()) {
        ok = dev->set_counted_stream(static_cast<unsigned>(rate), static_cast<int>(x), error);
      } else {
        error = "usage: stream NAME mouse RATE count [X]";
      }
    } else {
      error = "usage: stream NAME mouse|kbd RATE [count [X]] | stream NAME off";
    }
  } else if (cmd == "received") {
    if (trim(rest).empty()) {
      for (const Record& r : dev->take_received()) out.push_back(dev->record_json(r));
      ok = true;
    } else {
      error = "usage: received NAME";
    }
  } else if (cmd == "send") {
    // The payload is the rest of the line, taken as it is.
    std::string_view payload = rest;
    if (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) {
      payload.remove_prefix(1);
    }
    if (!payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
    ok = dev->send_payload(payload, error);
  } else if (cmd == "sendhex") {
    const std::optional<std::string> bytes = from_hex(trim(rest));
    if (bytes && !bytes->empty()) {
      ok = dev->send_bytes(*bytes, error);
    } else {
      error = "usage: sendhex NAME HEX";
    }
  }
  out.push_back(ok ? std::string("ok") : error_line(error));
  return true;
}

}  // namespace devsim
