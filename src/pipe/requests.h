#pragma once
// Request handlers by family. Each reads its members from the whole line and answers with
// pipe events before it returns. All run on the pipe server thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipe/dispatcher.h"

namespace zarn {

class Shell;
class SerialConnection;
namespace platform {
class Event;
}

// What the handlers act on; the driver wires one, tests build their own. A handler given a
// null context, or one whose subsystem is missing, does nothing.
struct RequestContext {
  Shell* shell = nullptr;
  SerialConnection* main_serial = nullptr;
  const platform::Event* shutdown = nullptr;  // stop event of every serial_start
  // Replaceable for tests; empty means the real operation.
  std::function<std::vector<std::string>()> enum_ports;
  std::function<uint32_t(const std::string& port)> detect_baud;
  // Ends a running human-guard session with a reason (wired when the guard exists).
  std::function<void(const char* reason)> guard_finish;
};

inline constexpr const char* kDriverVersion = "1.17.0";

void handle_get_version(const char* line, RequestContext* ctx);

void handle_enum_ports(const char* line, RequestContext* ctx);
void handle_serial_connect(const char* line, RequestContext* ctx);
void handle_serial_disconnect(const char* line, RequestContext* ctx);
void handle_switch_baudrate(const char* line, RequestContext* ctx);

}  // namespace zarn
