#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"

namespace devsim {

// The set of simulated devices and the control language that drives them.
// Used from one thread only (the control loop).
class Simulator {
 public:
  explicit Simulator(Context& ctx) : ctx_(ctx) {}
  ~Simulator() { shutdown(); }

  // Creates a device and plugs it in.
  bool add(const std::string& name, std::uint32_t baud, Kind kind, std::string& error);

  // Runs one control line. Reply lines are appended to out: zero or more JSON lines,
  // then "ok" or "error <reason>". Blank lines and lines starting with '#' get no reply.
  // Returns false when the line was "quit".
  bool execute(std::string_view line, std::vector<std::string>& out);

  std::vector<std::string> names() const;

  // Stops every stream and unplugs every device, removing their entries.
  void shutdown();

 private:
  Device* find(std::string_view name);

  Context& ctx_;
  std::vector<std::unique_ptr<Device>> devices_;
};

bool valid_port_name(std::string_view name);
bool parse_rate(std::string_view text, std::uint32_t& rate);

}  // namespace devsim
