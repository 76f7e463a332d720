#include "app/main_window.h"

#include <mutex>

#include "diag/log.h"
#include "device/ports.h"
#include "shell/shell.h"
#include "device/serial_connection.h"
#include "common/event_sink.h"

namespace zarn {

MainWindow::MainWindow(platform::MainLoop& loop, Shell& shell, SerialConnection& main_serial,
                       DiagLog* log, EventSink* events)
    : loop_(loop), shell_(shell), main_serial_(main_serial), log_(log), events_(events) {}

void MainWindow::on_port_change() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  loop_.set_timer(TIMER_PORTS_CHANGED, kPortsChangedDelayMs, false, [this] { on_ports_timer(); });
}

void MainWindow::on_ports_timer() {
  loop_.kill_timer(TIMER_PORTS_CHANGED);
  const std::string body = port_list_body(enum_ports ? enum_ports() : enum_serial_ports());
  pipe_send_event(events_, "ports_changed", body.c_str());
  pipe_send_event(events_, "ports_list", body.c_str());
}

void MainWindow::on_serial_lost(int generation) {
  std::lock_guard<std::mutex> one_writer(shell_.lock());
  // A stale notice (older generation, or already disconnected) is ignored.
  if (!shell_.main.connected || generation != main_serial_.generation()) return;
  log_file(log_, "SERIAL unexpected disconnect (physical/IO), cleaning up");
  if (guard_finish) guard_finish("device_lost");
  serial_close(main_serial_);
  shell_.main.connected = false;
  shell_.update_tray_tooltip();
  pipe_send_event(events_, "serial_disconnected", nullptr);
}

}  // namespace zarn
