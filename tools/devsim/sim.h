#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "device.h"

namespace devsim {

// A device's USB identity as given on the command line or with "add": "usb=SERIAL".
struct UsbArg {
  bool on = false;
  std::optional<std::string> serial;  // nullopt: no serial string ("usb=")
};
// "usb=SERIAL" (SERIAL empty, or up to 126 visible ASCII characters).
bool parse_usb_arg(std::string_view word, UsbArg& out);

// The set of simulated devices and the control language that drives them.
// Used from one thread only (the control loop).
class Simulator {
 public:
  explicit Simulator(Context& ctx) : ctx_(ctx) {}
  ~Simulator() { shutdown(); }

  // Creates a device (with a USB identity when usb.on) and plugs it in.
  bool add(const std::string& name, std::uint32_t baud, Kind kind, const UsbArg& usb,
           std::string& error);

  // Runs one control line. Reply lines are appended to out: zero or more JSON lines,
  // then "ok" or "error <reason>". Blank lines and lines starting with '#' get no reply.
  // Returns false when the line was "quit".
  bool execute(std::string_view line, std::vector<std::string>& out);

  // Creates a two-MCU board: its two application ports, plugged at once, and its loader
  // port, plugged when the board enters download mode. loader: starts in the loader,
  // which answers on the left port.
  bool add_board(const std::string& name, const std::string& left, const std::string& right,
                 bool loader, std::string& error);

  // Names of the plugged ports.
  std::vector<std::string> names() const;

  // Stops every stream and unplugs every device, removing their entries.
  void shutdown();

  // Deferred work (Context::defer), on the control thread.
  void unplug_port(const std::string& name);
  void board_loader_appears(const std::string& board);
  void board_restarted(const std::string& board);

 private:
  Device* find(std::string_view name);
  Board* find_board(std::string_view name);
  // The image of a device or of a board, by either name.
  Flash* find_flash(std::string_view name);
  bool name_taken(std::string_view name);
  bool board_command(std::string_view cmd, std::string_view rest, std::vector<std::string>& out);
  bool flash_command(std::string_view cmd, std::string_view rest, std::vector<std::string>& out);

  Context& ctx_;
  // Boards outlive the devices that point at them: declared first, destroyed last.
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::unique_ptr<Device>> devices_;
};

bool valid_port_name(std::string_view name);
bool parse_rate(std::string_view text, std::uint32_t& rate);

// Words of the control language: splits off the next whitespace-separated word (rest keeps
// what follows it), and reads a whole word as an unsigned decimal number.
std::string_view next_word(std::string_view& rest);
bool parse_uint(std::string_view text, unsigned long long& value);

}  // namespace devsim
