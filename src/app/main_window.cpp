#include "app/main_window.h"

#include "device/ports.h"
#include "shell/shell_owner.h"
#include "common/event_sink.h"

namespace zarn {

MainWindow::MainWindow(platform::MainLoop& loop, ShellOwner& owner, EventSink* events)
    : loop_(loop), owner_(owner), events_(events) {}

void MainWindow::on_port_change() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  loop_.set_timer(TIMER_PORTS_CHANGED, kPortsChangedDelayMs, false, [this] { on_ports_timer(); });
}

void MainWindow::on_ports_timer() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  const std::string body = port_list_body(enum_ports ? enum_ports() : enum_serial_ports(paths));
  pipe_send_event(events_, "ports_changed", body.c_str());
  pipe_send_event(events_, "ports_list", body.c_str());
}

void MainWindow::on_serial_lost(int generation) {
  ShellHooks hooks;
  hooks.guard_finish = guard_finish;
  owner_.lost(generation, hooks);
}

}  // namespace zarn
