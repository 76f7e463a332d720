/*
 * Parses the text commands of the simulator and dispatches them to devices, boards and their flash
 * loaders. Simulator owns every Device and Board through unique_ptr. Board ports are Devices
 * holding a raw pointer to their Board, and a board's loader port is created with it but plugged
 * only when board_loader_appears runs. execute() handles quit, help, list and add itself, then
 * offers the line to board_command and flash_command, and passes the rest to per-device commands.
 * Each command appends zero or more JSON lines and then "ok" or "error ...". Device, board and
 * loader names share one namespace.
 */
#include "sim.h"

#include <charconv>

#include "sha256.h"

namespace devsim {

namespace {

// Accepted line rates in bits per second, inclusive, for --device, add and baud.
constexpr std::uint32_t kMinRate = 50;
constexpr std::uint32_t kMaxRate = 20'000'000;
// Ten minutes: cap for boardcfg appear and restart delays.
constexpr unsigned long long kMaxDelayMs = 600'000;

// Trailing '\r' is stripped too, so lines ending in CRLF parse like plain ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string error_line(std::string_view reason) { return "error " + std::string(reason); }

}  // namespace

// Skips leading blanks, returns the next word and leaves rest at the blank after it. Example: "
// ab cd" gives "ab" and leaves " cd". Empty when only blanks remain.
std::string_view next_word(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
  const std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return word;
}

bool parse_uint(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  // from_chars takes no sign or blank for an unsigned type and reports overflow, and the end check
  // rejects trailing text, so "12x", "+1" and "" all fail.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// 1 to 64 characters from letters, digits, '_', '-' and '.', with "." and ".." excluded, so no
// name can contain '/'.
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

bool parse_usb_arg(std::string_view word, UsbArg& out) {
  if (word.substr(0, 4) != "usb=") return false;
  const std::string_view serial = word.substr(4);
  if (!valid_usb_serial(serial)) return false;
  out.on = true;
  // "usb=" with nothing after it turns the identity on with no serial string.
  out.serial = serial.empty() ? std::nullopt : std::optional<std::string>(serial);
  return true;
}

bool Simulator::add(const std::string& name, std::uint32_t baud, Kind kind, const UsbArg& usb,
                    std::string& error) {
  if (!valid_port_name(name)) {
    error = "bad port name: " + name;
    return false;
  }
  if (name_taken(name)) {
    error = "port exists: " + name;
    return false;
  }
  auto dev = std::make_unique<Device>(ctx_, name, baud, kind);
  // The device is configured before plugging; if either step fails it is destroyed and never
  // listed.
  if (usb.on && !dev->set_usb(true, usb.serial, error)) return false;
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

Board* Simulator::find_board(std::string_view name) {
  for (const auto& b : boards_) {
    if (b->name() == name) return b.get();
  }
  return nullptr;
}

// Devices are searched first. Names are unique across both lists, so at most one can match.
Flash* Simulator::find_flash(std::string_view name) {
  if (Device* d = find(name)) return &d->flash();
  if (Board* b = find_board(name)) return &b->flash();
  return nullptr;
}

// Also reserves every board's loader name.
bool Simulator::name_taken(std::string_view name) {
  if (find(name) != nullptr || find_board(name) != nullptr) return true;
  for (const auto& b : boards_) {
    if (b->iap_name() == name) return true;
  }
  return false;
}

bool Simulator::add_board(const std::string& name, const std::string& left,
                          const std::string& right, bool loader, std::string& error) {
  // The loader port name is derived from the board: board "b1" gets "b1-iap".
  const std::string iap = name + "-iap";
  for (const std::string* n : {&name, &left, &right, &iap}) {
    if (!valid_port_name(*n)) {
      error = "bad name: " + *n;
      return false;
    }
    if (name_taken(*n)) {
      error = "name exists: " + *n;
      return false;
    }
  }
  if (left == right || left == name || right == name) {
    error = "board and port names must differ";
    return false;
  }
  // prepare_sysfs runs before any port exists, so a failure leaves nothing behind.
  if (!ctx_.prepare_sysfs(error)) return false;
  auto board = std::make_unique<Board>(ctx_, name, left, right, loader);
  std::vector<std::unique_ptr<Device>> ports;
  const std::pair<const std::string*, BoardPort> roles[] = {
      {&left, BoardPort::left}, {&right, BoardPort::right}, {&iap, BoardPort::iap}};
  for (const auto& [port_name, role] : roles) {
    // All three ports run at kBoardBaud. Each gets the serial of its role and the next USB number.
    auto dev = std::make_unique<Device>(ctx_, *port_name, kBoardBaud, Kind::mouse);
    const char* serial = role == BoardPort::left    ? kSerialLeft
                         : role == BoardPort::right ? kSerialRight
                                                    : kSerialIap;
    dev->attach_board(board.get(), role, UsbIdentity{serial, ctx_.next_usb_number()});
    ports.push_back(std::move(dev));
  }
  // Only the left and right ports plug now; the loader port waits for board_loader_appears. If the
  // right port fails, the left is unplugged and the board and ports are discarded.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!ports[i]->plug(error)) {
      std::string ignored;
      if (i == 1) ports[0]->unplug(ignored);
      return false;
    }
  }
  boards_.push_back(std::move(board));
  for (auto& p : ports) devices_.push_back(std::move(p));
  return true;
}

// Unplugged devices, such as a board's loader port before it appears, are left out.
std::vector<std::string> Simulator::names() const {
  std::vector<std::string> out;
  for (const auto& d : devices_) {
    if (d->plugged()) out.push_back(d->name());
  }
  return out;
}

void Simulator::shutdown() {
  for (const auto& d : devices_) {
    d->stop_streams();
    std::string ignored;
    if (d->plugged()) d->unplug(ignored);
  }
  // Devices go before boards, since board ports hold raw pointers to their board.
  devices_.clear();
  boards_.clear();
}

void Simulator::unplug_port(const std::string& name) {
  Device* dev = find(name);
  std::string ignored;
  if (dev != nullptr && dev->plugged()) dev->unplug(ignored);
}

void Simulator::board_loader_appears(const std::string& name) {
  Board* board = find_board(name);
  // Nothing happens unless take_appear returns true.
  if (board == nullptr || !board->take_appear()) return;
  Device* port = find(board->iap_name());
  std::string error;
  if (port != nullptr && !port->plugged() && !port->plug(error)) {
    ctx_.log("board %s: loader port: %s", name.c_str(), error.c_str());
    // If the loader port cannot plug, the board is put back as restarted.
    board->restarted();
  }
}

void Simulator::board_restarted(const std::string& name) {
  Board* board = find_board(name);
  if (board == nullptr) return;
  // The loader port goes away when the board restarts into its application.
  unplug_port(board->iap_name());
  board->restarted();
  ctx_.log("board %s: application running", name.c_str());
}

bool Simulator::board_command(std::string_view cmd, std::string_view rest,
                              std::vector<std::string>& out) {
  std::string error;
  if (cmd == "board") {
    const std::string name(next_word(rest));
    const std::string left(next_word(rest));
    const std::string right(next_word(rest));
    const std::string_view mode = next_word(rest);
    if (name.empty() || left.empty() || right.empty() || !(mode.empty() || mode == "app" || mode == "iap") ||
        !trim(rest).empty()) {
      out.push_back(error_line("usage: board NAME LEFT RIGHT [app|iap]"));
    } else if (!add_board(name, left, right, mode == "iap", error)) {
      out.push_back(error_line(error));
    } else {
      out.emplace_back("ok");
    }
    return true;
  }
  if (cmd == "boards") {
    for (const auto& b : boards_) out.push_back(b->describe_json());
    out.emplace_back("ok");
    return true;
  }
  if (cmd != "boardcfg") return false;
  const std::string_view name = next_word(rest);
  const std::string_view what = next_word(rest);
  const std::string value(next_word(rest));
  Board* board = find_board(name);
  unsigned long long ms = 0;
  bool ok = false;
  if (board == nullptr) {
    error = "no such board: " + std::string(name);
  } else if (value.empty() || !trim(rest).empty()) {
    error = "usage: boardcfg NAME appear MS|never | iapname NAME | unbound on|off";
  } else if (what == "appear" && value == "never") {
    board->set_appear_ms(std::nullopt);
    ok = true;
  } else if (what == "appear" && parse_uint(value, ms) && ms <= kMaxDelayMs) {
    board->set_appear_ms(static_cast<std::uint32_t>(ms));
    ok = true;
  } else if (what == "unbound" && (value == "on" || value == "off")) {
    // "unbound on" clears the bound state. When a sysfs tree is in use, it is updated for each
    // plugged port of this board.
    board->set_bound(value == "off");
    if (!ctx_.sysfs_root.empty()) {
      for (const auto& d : devices_) {
        if (d->board() == board && d->plugged()) sysfs_set_bound(ctx_.sysfs_root, *d->usb(), board->bound());
      }
    }
    ok = true;
  } else if (what == "iapname") {
    Device* old = find(board->iap_name());
    if (!valid_port_name(value)) {
      error = "bad port name: " + value;
    } else if (value == board->iap_name()) {
      ok = true;
    } else if (name_taken(value)) {
      error = "name exists: " + value;
    } else if (board->download_started() || (old != nullptr && old->plugged())) {
      error = "loader port in use";
    } else {
      // A fresh port under the new name; the old one was never plugged.
      auto port = std::make_unique<Device>(ctx_, value, kBoardBaud, Kind::mouse);
      port->attach_board(board, BoardPort::iap, UsbIdentity{kSerialIap, ctx_.next_usb_number()});
      // The old loader device, if any, is destroyed and replaced.
      std::erase_if(devices_, [old](const auto& d) { return d.get() == old; });
      devices_.push_back(std::move(port));
      board->set_iap_name(value);
      ok = true;
    }
  } else {
    error = "usage: boardcfg NAME appear MS|never | iapname NAME | unbound on|off";
  }
  out.push_back(ok ? std::string("ok") : error_line(error));
  return true;
}

bool Simulator::flash_command(std::string_view cmd, std::string_view rest,
                              std::vector<std::string>& out) {
  // Of these, only restart takes the delay in milliseconds that the loader waits before its
  // application runs; the delay is stored in the named flash.
  if (cmd != "image" && cmd != "iapfault" && cmd != "restart") return false;
  const std::string_view name = next_word(rest);
  Flash* flash = find_flash(name);
  if (flash == nullptr) {
    out.push_back(error_line("no such port or board: " + std::string(name)));
    return true;
  }
  std::string error;
  bool ok = false;
  if (cmd == "image") {
    if (trim(rest).empty()) {
      const std::string image = flash->image();
      // Reply example: {"size":3,"sha256":"…","hex":"…"}, with the image given whole as hex.
      out.push_back("{\"size\":" + std::to_string(image.size()) + ",\"sha256\":\"" +
                    sha256_hex(image) + "\",\"hex\":\"" + to_hex(image) + "\"}");
      ok = true;
    } else {
      error = "usage: image NAME";
    }
  } else if (cmd == "iapfault") {
    // The rest of the line is passed trimmed; set_fault itself checks the word count.
    ok = flash->set_fault(trim(rest), error);
  } else {
    unsigned long long ms = 0;
    const std::string_view text = next_word(rest);
    if (parse_uint(text, ms) && ms <= kMaxDelayMs && trim(rest).empty()) {
      flash->set_restart_ms(static_cast<std::uint32_t>(ms));
      ok = true;
    } else {
      error = "usage: restart NAME MS";
    }
  }
  out.push_back(ok ? std::string("ok") : error_line(error));
  return true;
}

bool Simulator::execute(std::string_view line, std::vector<std::string>& out) {
  std::string_view rest = trim(line);
  // Blank and '#' lines return with no reply lines at all.
  if (rest.empty() || rest.front() == '#') return true;
  const std::string_view cmd = next_word(rest);
  std::string error;

  if (cmd == "quit" || cmd == "exit") {
    out.emplace_back("ok");
    // false tells the caller to stop the simulator; "ok" is sent first.
    return false;
  }
  if (cmd == "help") {
    out.emplace_back(
        "{\"commands\":[\"list\",\"add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]\","
        "\"remove NAME\",\"unplug NAME\",\"plug NAME [as NEWNAME]\",\"usb NAME on [SERIAL]|off\",\"baud NAME BAUD\","
        "\"kind NAME KIND\",\"identity NAME all|info|config|none\",\"ack NAME on|off\",\"xonxoff NAME\",\"stream NAME mouse|kbd RATE\","
        "\"stream NAME mouse RATE count [X]\",\"stream NAME off\",\"received NAME\",\"send NAME JSON\",\"sendhex NAME HEX\","
        "\"image NAME\",\"iapfault NAME none|drop N|dropall OP|status OP CODE|delay MS|late N MS|unplug-after N|mismatch K|replydata HEX\","
        "\"restart NAME MS\",\"board NAME LEFT RIGHT [app|iap]\",\"boards\","
        "\"boardcfg NAME appear MS|never|iapname NAME|unbound on|off\",\"quit\"]}");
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
    std::string_view kind_text = next_word(rest);
    std::string_view usb_text = next_word(rest);
    // A usb= word may stand where the kind would: "add m1 9600 usb=S" swaps it over, and the kind
    // defaults to mouse.
    if (kind_text.substr(0, 4) == "usb=" && usb_text.empty()) std::swap(kind_text, usb_text);
    std::uint32_t baud = 0;
    std::optional<Kind> kind = kind_text.empty() ? Kind::mouse : parse_kind(kind_text);
    UsbArg usb;
    if (name.empty() || !parse_rate(baud_text, baud) || !kind ||
        (!usb_text.empty() && !parse_usb_arg(usb_text, usb)) || !trim(rest).empty()) {
      out.push_back(error_line(
          "usage: add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]"));
    } else if (!add(name, baud, *kind, usb, error)) {
      out.push_back(error_line(error));
    } else {
      out.emplace_back("ok");
    }
    return true;
  }

  if (board_command(cmd, rest, out) || flash_command(cmd, rest, out)) return true;

  // Everything else names an existing device first.
  const std::string_view name = next_word(rest);
  Device* dev = find(name);
  // The command is checked before the device, so an unknown command reports as such even for a
  // missing port.
  if (cmd != "remove" && cmd != "unplug" && cmd != "plug" && cmd != "baud" && cmd != "kind" &&
      cmd != "identity" && cmd != "ack" && cmd != "stream" && cmd != "received" && cmd != "send" &&
      cmd != "sendhex" && cmd != "xonxoff" && cmd != "usb") {
    out.push_back(error_line("unknown command: " + std::string(cmd)));
    return true;
  }
  if (dev == nullptr) {
    out.push_back(error_line("no such port: " + std::string(name)));
    return true;
  }

  // Ports of a board live as long as the board, at the board's rate.
  if (dev->board() != nullptr &&
      (cmd == "remove" || cmd == "baud" || cmd == "usb" || (cmd == "plug" && !trim(rest).empty()))) {
    out.push_back(error_line("port of board " + dev->board()->name() + ": " + std::string(cmd) +
                             " not possible"));
    return true;
  }

  bool ok = false;
  if (cmd == "remove") {
    if (trim(rest).empty()) {
      dev->stop_streams();
      if (dev->plugged()) dev->unplug(error);
      // Streams stop and the port unplugs before the Device is destroyed.
      std::erase_if(devices_, [dev](const auto& d) { return d.get() == dev; });
      ok = true;
    } else {
      error = "usage: remove NAME";
    }
  } else if (cmd == "unplug") {
    ok = dev->unplug(error);
  } else if (cmd == "plug") {
    const std::string_view as = next_word(rest);
    const std::string new_name(next_word(rest));
    if (as.empty()) {
      ok = dev->plug(error);
    } else if (as != "as" || new_name.empty() || !trim(rest).empty()) {
      error = "usage: plug NAME [as NEWNAME]";
    } else if (!valid_port_name(new_name)) {
      error = "bad port name: " + new_name;
    } else if (new_name != dev->name() && name_taken(new_name)) {
      error = "port exists: " + new_name;
    } else {
      // The host still holds the old name: the device enumerates under a new one.
      if (dev->plugged()) dev->unplug(error);
      dev->rename(new_name);
      ok = dev->plug(error);
    }
  } else if (cmd == "usb") {
    const std::string_view what = next_word(rest);
    const std::string_view serial = next_word(rest);
    if (what == "off" && serial.empty()) {
      ok = dev->set_usb(false, std::nullopt, error);
    } else if (what == "on" && trim(rest).empty()) {
      ok = dev->set_usb(true, serial.empty() ? std::nullopt : std::optional<std::string>(serial),
                        error);
    } else {
      error = "usage: usb NAME on [SERIAL] | usb NAME off";
    }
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
  } else if (cmd == "xonxoff") {
    if (trim(rest).empty()) {
      ok = dev->leave_xonxoff(error);
    } else {
      error = "usage: xonxoff NAME";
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
        // X must fit a signed 16-bit value, -32768 to 32767; it defaults to 0.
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
      // take_received hands over the recorded frames, one JSON line each.
      for (const Record& r : dev->take_received()) out.push_back(dev->record_json(r));
      ok = true;
    } else {
      error = "usage: received NAME";
    }
  } else if (cmd == "send") {
    // The payload is the rest of the line, taken as it is.
    std::string_view payload = rest;
    // Only the single separator after the name is removed, and then one trailing '\r', so leading
    // and trailing blanks inside the payload survive.
    if (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) {
      payload.remove_prefix(1);
    }
    if (!payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
    ok = dev->send_payload(payload, error);
  } else if (cmd == "sendhex") {
    const std::optional<std::string> bytes = from_hex(trim(rest));
    // Empty or invalid hex gives the usage error.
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
