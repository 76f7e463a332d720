#pragma once
// What the update jobs take from outside, and their waits as named constants (tests shorten
// them; the program uses these values).
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/machine_paths.h"
#include "platform/serial_port.h"

namespace zarn {

class DiagLog;
class EventSink;
class ShellOwner;
class SerialConnection;
struct TowmcuPort;

struct UpdateTiming {
  // Device update link.
  uint32_t write_wait_ms = 2000;       // every write on an update link
  uint32_t exchange_poll_ms = 50;      // one receive poll of an exchange
  uint32_t retry_pause_ms = 100;       // after a failed first attempt
  uint32_t probe_settle_ms = 20;       // after opening a candidate rate
  uint32_t probe_read_ms = 500;        // answer to the probe frame
  uint32_t probe_pass_pause_ms = 300;  // after the first and the second pass
  uint32_t switch_read_ms = 500;       // answer to the rate switch frame (ignored)
  uint32_t switch_pause_ms = 100;      // before reopening at the new rate
  uint32_t switch_probe_read_ms = 1000;
  // Per-attempt time-outs of the block exchanges (both jobs).
  uint32_t erase_timeout_ms = 3000;
  uint32_t program_timeout_ms = 3000;
  uint32_t verify_timeout_ms = 500;
  uint32_t verify_block_pause_ms = 5;  // two-MCU: after each accepted verify block
  uint32_t restart_pause_ms = 2000;    // before reconnecting after an update
  // Two-MCU board.
  uint32_t version_wait_ms = 1500;
  uint32_t enter_download_pause_ms = 1500;
  uint32_t iap_search_ms = 10000;
  uint32_t iap_search_pause_ms = 400;
  uint32_t link_wait_slice_ms = 10;    // a waiter looks again at least this often
  uint32_t reader_idle_ms = 1;         // the link reader's pause when nothing arrived
};

struct UpdateEnv {
  platform::SerialPortOpener open_port;          // default: platform::open_serial_port at `paths`
  platform::MachinePaths paths;                  // the port directory and the device tree
  platform::Clock* clock = nullptr;              // default: platform::system_clock()
  // Pauses of the jobs; default: platform::sleep_ms. The owners cut them short on shutdown.
  std::function<void(uint32_t ms)> sleep;
  DiagLog* log = nullptr;                        // null: nothing written to the log file
  EventSink* events = nullptr;                   // null: events go nowhere
  ShellOwner* owner = nullptr;                   // the main serial connection: taken over
                                                 // and given back by the jobs
  const platform::Event* shutdown = nullptr;     // stop event of every serial_start
  // Cuts every wait of the update links short once set (the updaters point it at the event
  // their shutdown() sets); null: the waits run their course.
  const platform::Event* stop = nullptr;
  // The board's ports. Empty lists nothing; resolve_towmcu_env (towmcu_link.h) sets
  // towmcu_enumerate_ports(paths), so the link and jobs never reach the device tree themselves.
  std::function<std::vector<TowmcuPort>()> enumerate_ports;
  // Starts a job's thread running `body` into `thread`; false when the system cannot create
  // it. Default: a std::thread.
  std::function<bool(std::thread& thread, std::function<void()> body)> start_thread;
  UpdateTiming timing;
};

}  // namespace zarn
