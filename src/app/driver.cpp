#include "app/driver.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "diag/log.h"
#include "app/main_window.h"
#include "app/options.h"
#include "shell/shell.h"
#include "device/commands.h"
#include "device/probe.h"
#include "device/replies.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "pipe/dispatcher.h"
#include "pipe/pipe_server.h"
#include "pipe/requests.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/main_loop.h"
#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace zarn {

int driver_main(const std::vector<std::string>& args) {
  DriverOptions opt;
  std::string error;
  if (!parse_driver_options(args, &opt, &error)) {
    std::fprintf(stderr, "zarn8k-driver: %s\n%s", error.c_str(), driver_usage());
    return 2;
  }
  if (opt.help) {
    std::fputs(driver_usage(), stdout);
    return 0;
  }
  if (opt.version) {
    std::printf("zarn8k-driver %s\n", kDriverVersion);
    return 0;
  }
  const std::string pipe = opt.pipe.empty() ? platform::default_pipe_name() : opt.pipe;
  if (pipe.empty()) {
    std::fputs("zarn8k-driver: no usable location for the control pipe\n", stderr);
    return 1;
  }

  // Single instance per pipe; nothing else is touched before this, the running instance's
  // log file included.
  std::unique_ptr<platform::InstanceLock> instance = platform::acquire_instance_lock(pipe);
  if (!instance) {
    platform::show_startup_error("程序已在运行", "ZARN 8K Driver", opt.headless);
    return 1;
  }

  // The composition root: every owner is built here, handed the log and the event sink it
  // uses, and torn down below in an order where nothing outlives what it reaches. The log
  // is built first and goes last.
  DiagLog log(platform::system_clock());
  log.open(opt.log_dir.empty() ? platform::executable_dir() : opt.log_dir);
  log.file("DRIVER START version %s, pipe %s", kDriverVersion, pipe.c_str());

  if (!opt.port_dir.empty()) platform::set_serial_port_dir(opt.port_dir);

  PipeServer server(platform::create_pipe_transport(pipe), &log);
  platform::Event shutdown;
  Shell shell;
  SerialEnv serial_env;
  serial_env.log = &log;
  SerialConnection main_serial(serial_env);
  DeviceSlots slots(&main_serial, &shutdown, &server, serial_env);
  DeviceCommands commands(route_by_slots(slots));
  install_reply_handlers(slots);
  main_serial.set_frame_handler(
      [&slots](const uint8_t* payload, int length) { main_rx_dispatch(slots, payload, length); });
  RequestContext requests;
  requests.log = &log;
  requests.events = &server;
  requests.shell = &shell;
  requests.main_serial = &main_serial;
  requests.shutdown = &shutdown;
  requests.slots = &slots;
  requests.commands = &commands;

  server.start(dispatch_request, &requests);

  std::unique_ptr<platform::MainLoop> loop = platform::create_main_loop(shutdown);
  if (!loop) {
    log.file("DRIVER main window could not be created");
    server.stop();
    log.close();
    return 1;
  }
  MainWindow window(*loop, shell, main_serial, &log, &server);
  platform::MainLoop* main_loop = loop.get();
  main_serial.set_loss_notice([main_loop, &window](int generation) {
    main_loop->post([&window, generation] { window.on_serial_lost(generation); });
  });
  if (!loop->watch_ports(platform::serial_port_dir(), [&window] { window.on_port_change(); })) {
    log.file("DRIVER port change notices unavailable");
  }
  {
    std::lock_guard<std::mutex> one_writer(shell.lock());
    shell.update_tray_tooltip();
  }
  // The identity probe of attached devices runs on the main thread's 100 ms tick.
  uint32_t last_tick = 0;
  loop->set_timer(TIMER_TICK, kProbeTimerStepMs, true, [&slots, &last_tick] {
    probe_timer_tick(slots, platform::system_clock().tick32(), &last_tick);
  });
  // No debug window yet: window lines are dropped as while it is hidden.
  const int code = loop->run();

  // Requests first (no handler runs past this), then the device connections, whose
  // writers' drain lines still reach the log; the log closes last.
  server.stop();
  slots.close_all();
  serial_close(main_serial);
  main_serial.set_loss_notice(nullptr);
  loop.reset();
  log.file("DRIVER STOP");
  log.close();
  return code;
}

}  // namespace zarn
