// zarn-fake-logind: plays logind's sleep notices on a bus of a test's own, so the driver's
// sleep and resume handling can be driven end to end.
//
//   zarn-fake-logind [--address ADDRESS]
//
// Connects to ADDRESS (default: DBUS_SYSTEM_BUS_ADDRESS), takes the name
// org.freedesktop.login1 (exit 1 with a message when it cannot) and prints "ready". Then one
// command per line on stdin, each answered "ok" once done (the signal has left):
//   sleep    emits PrepareForSleep(true) from /org/freedesktop/login1
//   wake     emits PrepareForSleep(false)
//   release  gives the name up (a later sleep/wake comes from a connection without it)
//   own      takes the name again
//   quit     ends (so does the end of stdin)
// Anything else is answered "error unknown command".
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr char kName[] = "org.freedesktop.login1";

bool emit(sd_bus* bus, bool going_to_sleep) {
  if (sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", going_to_sleep ? 1 : 0) < 0) {
    return false;
  }
  return sd_bus_flush(bus) >= 0;
}

void reply(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) address = env;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::fprintf(stderr, "usage: zarn-fake-logind [--address ADDRESS]\n");
      return 2;
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, "zarn-fake-logind: no bus address (--address or DBUS_SYSTEM_BUS_ADDRESS)\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_request_name(bus, kName, 0);
  if (r < 0) {
    std::fprintf(stderr, "zarn-fake-logind: %s on %s: %s\n", kName, address.c_str(),
                 std::strerror(-r));
    sd_bus_close_unref(bus);
    return 1;
  }
  reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    bool ok = false;
    if (line == "sleep" || line == "wake") {
      ok = emit(bus, line == "sleep");
    } else if (line == "release") {
      ok = sd_bus_release_name(bus, kName) >= 0;
    } else if (line == "own") {
      ok = sd_bus_request_name(bus, kName, 0) >= 0;
    } else {
      reply("error unknown command");
      continue;
    }
    reply(ok ? "ok" : "error bus");
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
