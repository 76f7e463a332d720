#include "app/main_window.h"

#include "device/port_list.h"
#include "shell/shell_owner.h"
#include "common/event_sink.h"
#include "update/driver_parts.h"

namespace zarn {

MainWindow::MainWindow(platform::MainLoop& loop, const DriverParts& parts)
    : loop_(loop), parts_(parts) {}

void MainWindow::on_port_change() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  loop_.set_timer(TIMER_PORTS_CHANGED, kPortsChangedDelayMs, false, [this] { on_ports_timer(); });
}

void MainWindow::on_ports_timer() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  const std::string body =
      port_list_body(parts_.enum_ports ? parts_.enum_ports() : enum_serial_ports(parts_.paths));
  pipe_send_event(parts_.events, "ports_changed", body.c_str());
  pipe_send_event(parts_.events, "ports_list", body.c_str());
}

void MainWindow::on_serial_lost(int generation) {
  if (parts_.owner) parts_.owner->lost(generation, parts_.hooks());
}

}  // namespace zarn
