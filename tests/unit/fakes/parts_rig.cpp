/*
 * Builds the driver's parts on fakes in the members' declaration order, each taking what an
 * earlier member provides. parts is filled by a lambda from the members, and owner is built from
 * it. The destructor stops the Net service, the guard, the slots and then the main connection.
 */
#include "fakes/parts_rig.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/driver.h"
#include "pipe/dispatcher.h"
#include "pipe/requests.h"

namespace zarn::fakes {

PartsRig::PartsRig(bool window_shown)
    : log(window_shown),
      bus(clock, log.log()),
      main(bus.env()),
      slots(&main, &stop, bus.env()),
      replies(&ui, log.log()),
      commands(route_by_slots(slots)),
      monitor(&ui, clock, log.log()),
      guard(&ui, clock, log.log()),
      net(log.log(), &ui, commands, clock, udp.opener()),
      parts([this] {
        DriverParts p;
        p.log = log.log();
        p.events = &ui;
        // owner is constructed after parts, so only its address is taken here.
        p.shell = &shell;
        p.owner = &owner;
        p.shutdown = &stop;
        p.slots = &slots;
        p.commands = &commands;
        p.net = &net;
        p.monitor = &monitor;
        p.guard = &guard;
        p.open_port = bus.opener();
        p.clock = &clock;
        // Reaches guard through this when the finish hook is called.
        p.guard_finish = [this](const char* reason) { guard_finish(guard, reason); };
        return p;
      }()),
      owner(shell, main, shell_owner_env(parts)) {
  // Set after construction, so the monitor, guard and reply forwarder exist before any frame is
  // routed to them.
  slots.router.set_listeners({&monitor, &guard, &replies});
}

PartsRig::~PartsRig() {
  net_service_stop(net);
  guard.shutdown();
  slots.close_all();
  serial_close(main);
}

void PartsRig::run(const std::string& line) { dispatch_request(line.c_str(), &parts); }

bool PartsRig::main_connected() {
  std::lock_guard<std::mutex> g(shell.lock());
  return shell.main.connected;
}

void PartsRig::mark_main_connected(const std::string& port, uint32_t baud) {
  std::lock_guard<std::mutex> g(shell.lock());
  shell.main.connected = true;
  shell.set_main_port(port);
  shell.main.baud = baud;
}

void PartsRig::connect_main(const std::string& port, uint32_t baud) {
  // EXPECT rather than ASSERT: the shell state is marked connected even when opening or starting
  // fails.
  EXPECT_TRUE(serial_open(main, port, baud));
  EXPECT_TRUE(serial_start(main, &stop));
  mark_main_connected(port, baud);
}

}  // namespace zarn::fakes
