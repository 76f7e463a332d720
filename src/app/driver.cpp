#include "app/driver.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "diag/log.h"
#include "app/desktop_ui.h"
#include "app/main_window.h"
#include "app/options.h"
#include "shell/shell_state.h"
#include "device/commands.h"
#include "device/probe.h"
#include "device/replies.h"
#include "device/serial_connection.h"
#include "device/slots.h"
#include "pipe/dispatcher.h"
#include "pipe/pipe_server.h"
#include "pipe/requests.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/device_tree.h"
#include "platform/event.h"
#include "platform/main_loop.h"
#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "platform/serial_port.h"
#include "platform/udp_socket.h"
#include "update/towmcu_link.h"

namespace zarn {

// The shell owner's view of the parts.
ShellOwnerEnv shell_owner_env(const DriverParts& p) {
  ShellOwnerEnv e;
  e.net = p.net;
  e.slots = p.slots;
  e.log = p.log;
  e.events = p.events;
  e.shutdown = p.shutdown;
  e.link = p.link;
  e.hooks = p.hooks();
  return e;
}

// The update jobs' view of the parts (their waits keep the defaults).
UpdateEnv update_env(const DriverParts& p) {
  UpdateEnv e;
  e.open_port = p.open_port;
  e.paths = p.paths;
  e.clock = p.clock;
  e.log = p.log;
  e.events = p.events;
  e.owner = p.owner;
  e.shutdown = p.shutdown;
  return e;
}

Driver::Driver(DiagLog& log_in, std::unique_ptr<platform::PipeTransport> transport, SerialEnv env,
               platform::UdpSocketOpener open_udp)
    : log(log_in),
      server(std::move(transport), &log),
      link(&shutdown, [&] {
        env.log = &log;
        return env;
      }()),
      replies(&server, &log),
      commands(route_by_slots(slots)),
      monitor(&server, *main_serial.env().clock, &log),
      guard(&server, *main_serial.env().clock, &log),
      net(&log, &server, commands, *main_serial.env().clock, std::move(open_udp)),
      parts(make_parts()),
      owner(shell, main_serial, shell_owner_env(parts)),
      follower(follower_env()),
      iap(update_env(parts)),
      towmcu(resolve_towmcu_env(update_env(parts))) {
  monitor.set_datagram_sink(&net);
  // Each frame reaches the monitor, the guard and the UI in this order; the pipe lines of
  // one read leave together at its end.
  slots.router.set_listeners({&monitor, &guard, &replies, &pipe_batch});
}

// Built before the owner and the update jobs, which take their view of it; their addresses
// are all it needs of them.
DriverParts Driver::make_parts() {
  DriverParts p;
  p.log = &log;
  p.events = &server;
  p.shell = &shell;
  p.owner = &owner;
  p.shutdown = &shutdown;
  p.slots = &slots;
  p.commands = &commands;
  p.net = &net;
  p.monitor = &monitor;
  p.guard = &guard;
  p.iap = &iap;
  p.towmcu = &towmcu;
  p.follower = &follower;
  p.link = &link;
  p.open_port = main_serial.env().open_port;
  p.clock = main_serial.env().clock;
  p.paths = main_serial.env().paths;
  p.guard_finish = [this](const char* reason) { guard_finish(guard, reason); };
  return p;
}

FollowerEnv Driver::follower_env() {
  FollowerEnv e;
  e.link = &link;
  e.owner = &owner;
  e.log = &log;
  e.events = &server;
  // Slots attach and detach as requests do, one at a time with them.
  e.exclusive = [this](const std::function<void()>& work) { server.run_exclusive(work); };
  e.hooks = parts.hooks();
  platform::Clock* clock = main_serial.env().clock;
  e.now_ms = [clock] { return clock->tick32(); };
  return e;
}

Driver::~Driver() { stop(); }

void Driver::start() {
  // A component whose thread cannot start stays idle; start-up goes on.
  if (!monitor.start()) log_file(&log, "DRIVER monitor thread could not start");
  if (!guard.start()) log_file(&log, "DRIVER guard thread could not start");
  server.start(dispatch_request, &parts);
}

void Driver::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard.shutdown();
  monitor.stop();
  iap.shutdown();
  towmcu.shutdown();
  server.stop();
  owner.net_shutdown();
  slots.close_all();
  serial_close(main_serial);
  log_file(&log, "DRIVER STOP");
}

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
  const std::string tools_pipe = platform::tools_pipe_name(pipe);
  if (const std::string why = pipe_name_error(pipe); !why.empty()) {
    std::fprintf(stderr, "zarn8k-driver: %s\n", why.c_str());
    return 1;
  }

  // Single instance per pipe; nothing else is touched before this, the running instance's
  // log file included.
  std::unique_ptr<platform::InstanceLock> instance = platform::acquire_instance_lock(pipe);
  if (!instance) {
    platform::show_startup_error("程序已在运行", "ZARN 8K Driver", opt.headless);
    return 1;
  }

  // Sockets of the Net service (Winsock on Windows); without them the program cannot run.
  if (!platform::net_library_start()) return 1;
  struct NetLibrary {
    ~NetLibrary() { platform::net_library_stop(); }
  } net_library;
  // 1 ms timer resolution for the serial and update timing, until the end of the run.
  platform::TimerResolution timer_resolution;

  // The log is built first and closes last, after every thread that writes to it.
  DiagLog log(platform::system_clock());
  log.open(opt.log_dir.empty() ? platform::executable_dir() : opt.log_dir);
  log.file("DRIVER START version %s, pipe %s", kDriverVersion, pipe.c_str());

  // Bound once here; everything that opens or lists ports or reads the tree gets them.
  SerialEnv serial_env;
  if (!opt.port_dir.empty()) serial_env.paths.port_dir = opt.port_dir;
  if (!opt.sysfs_root.empty()) serial_env.paths.sysfs_root = opt.sysfs_root;

  Driver driver(log, platform::create_pipe_transport(pipe), std::move(serial_env));
  driver.server.set_tools(platform::create_pipe_transports(tools_pipe, platform::kToolsClients));
  log.file("DRIVER tools pipe %s (up to %zu clients)", tools_pipe.c_str(), platform::kToolsClients);
  driver.net.id = opt.net_id;
  std::string allow_error;
  driver.net.allow.parse(opt.net_allow, &allow_error);  // checked with the options already
  if (!driver.net.allow.empty()) log.file("NET allowed senders: %s", opt.net_allow.c_str());

  std::unique_ptr<platform::MainLoop> loop = platform::create_main_loop(driver.shutdown);
  if (!loop) {
    log.file("DRIVER main window could not be created");
    driver.stop();
    log.close();
    return 1;
  }
  // The desktop (tray, menu, debug window, message boxes) on the main loop's window;
  // headless it only tells the user on stderr.
  std::unique_ptr<platform::Desktop> desktop = platform::create_desktop(*loop, opt.headless);
  desktop->set_log_file(log.path());
  DesktopUi app(driver, *loop, *desktop);
  MainWindow window(*loop, driver.parts);
  platform::MainLoop* main_loop = loop.get();
  driver.slots.router.set_loss_notice([main_loop, &window](int slot, int generation) {
    main_loop->post([&window, slot, generation] { window.on_device_lost(slot, generation); });
  });
  driver.follower.set_retry([&window](bool on) { window.follow_retry(on); });
  if (!loop->watch_power([&window](platform::MainLoop::PowerChange c) { window.on_power(c); })) {
    log.file("DRIVER sleep and resume notices unavailable");
  }
  if (opt.reconnect) driver.follower.set_enabled(true);
  if (!loop->watch_ports(driver.parts.paths.port_dir, [&window] { window.on_port_change(); })) {
    log.file("DRIVER port change notices unavailable");
  }
  if (!app.add_tray()) log.file("DRIVER no tray icon");
  // The identity probe of attached devices runs on the main thread's 100 ms tick.
  uint32_t last_tick = 0;
  loop->set_timer(TIMER_TICK, kProbeTimerStepMs, true, [&driver, &last_tick] {
    probe_timer_tick(driver.slots, platform::system_clock().tick32(), &last_tick);
  });
  // Consumers, the UI channel, then producers (Driver::stop); then the debug window and the
  // tray icon; the log closes last, after every thread that writes to it has ended. Once:
  // at the end of a Windows session it runs inside the loop, and again after it is a no-op.
  // The desktop object itself outlives the loop: the session may end while one of its
  // message boxes or menus runs a nested loop further up the stack.
  bool torn_down = false;
  auto teardown = [&] {
    if (torn_down) return;
    torn_down = true;
    driver.stop();
    driver.slots.router.set_loss_notice(nullptr);
    driver.follower.set_retry(nullptr);
    app.close();
    log.close();
  };
  loop->set_session_end([&driver, &log, &teardown] {
    log.file("DRIVER the session ends (logoff, restart or shutdown)");
    // As the loop's end does: every wait that takes the stop event ends now.
    driver.shutdown.set();
    teardown();
  });
  // Requests are served once everything they reach is wired (the loss notice included).
  driver.start();
  const int code = loop->run();
  teardown();
  desktop.reset();
  loop.reset();
  return code;
}

}  // namespace zarn
