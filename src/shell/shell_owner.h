#pragma once
// The one owner of the main serial connection and the Net service as the user sees them.
// Pipe requests, tray commands, the main window's loss notice and the update jobs call its
// operations; each operation changes connection, state, tooltip, log and event together
// under the shell lock and returns an outcome that the caller words its own way.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "device/device_link.h"
#include "shell/shell_state.h"

namespace zarn {

class DeviceSlots;
class DiagLog;
class EventSink;
class NetService;
class SerialConnection;
namespace platform {
class Event;
}

// Which update job holds the main serial connection.
enum class UpdateJob { kNone, kDevice, kBoard };

// What a caller may bring along; an empty function means the owner's own, then the real one.
struct ShellHooks {
  std::function<uint32_t(const std::string& port)> detect_baud;
  std::function<void(const char* reason)> guard_finish;
  std::function<std::string()> local_ip;
};

struct ShellOwnerEnv {
  NetService* net = nullptr;
  DeviceSlots* slots = nullptr;  // slot 0 gives way to a connection made by a pipe request
  DiagLog* log = nullptr;
  EventSink* events = nullptr;
  const platform::Event* shutdown = nullptr;  // stop event of the connection's threads
  DeviceLink* link = nullptr;  // following: whether it is on, who a port is, where a device went
  ShellHooks hooks;
};

enum class ShellResult {
  kDone,
  kBusy,          // an update job holds the main serial connection
  kNoChange,      // nothing to do (not connected, same rate, stale notice)
  kInvalidBaud,   // a rate that is not in the table
  kNotDetected,   // no device answered the rate detection
  kOpenFailed,    // the port could not be opened
  kStartFailed,   // it opened, but its threads did not start (it is closed again)
  kSwitchFailed,  // the rate switch failed and the connection was closed
  kNetFailed,     // the Net service could not start
  kDeferred,      // another update job still holds the connection: the last one gives it back
};

struct ShellOutcome {
  ShellResult result = ShellResult::kDone;
  UpdateJob holder = UpdateJob::kNone;  // with kBusy
  uint32_t baud = 0;                    // the rate of a connection made or detected
  bool ok() const { return result == ShellResult::kDone; }
};

// What an update job finds when it takes the main serial connection over.
struct TakeOver {
  std::string port;    // the port last opened (empty if never), full length
  uint32_t baud = 0;   // its rate
  bool closed = false; // the job closed a live connection
};

class ShellOwner {
 public:
  ShellOwner(ShellState& shell, SerialConnection& serial, ShellOwnerEnv env = {});
  ShellOwner(const ShellOwner&) = delete;
  ShellOwner& operator=(const ShellOwner&) = delete;

  ShellState& shell() { return shell_; }

  struct ConnectOptions {
    bool give_way_slot0 = false;  // a device that slot 0 holds is detached (pipe request)
  };
  // Closes a connection that is open (silently), then opens `port` at `baud` (0: detect it)
  // and starts it. "serial_connected" and the log lines on success.
  ShellOutcome connect(const std::string& port, uint32_t baud, ConnectOptions opt,
                       const ShellHooks& hooks = {});
  // The user's disconnect: ends a guard session, closes, "serial_disconnected".
  ShellOutcome disconnect(const ShellHooks& hooks = {});
  // The connection's reader ended unexpectedly; a notice of an older generation, or one that
  // comes while not connected, is stale and changes nothing.
  ShellOutcome lost(int generation, const ShellHooks& hooks = {});
  // "baudrate_switched", or "baudrate_failed" with the connection closed.
  ShellOutcome switch_rate(uint32_t baud);

  // "net_started" after the service runs on `port`; kNetFailed sends nothing.
  ShellOutcome net_start(uint16_t port, const ShellHooks& hooks = {});
  // "net_stopped".
  ShellOutcome net_stop();
  // The tray's item: stops a running service, else starts it on the last port.
  ShellOutcome net_toggle(const ShellHooks& hooks = {});
  // Program end: the service stops without log line or event.
  void net_shutdown();

  // --- following (the device follower drives it) ------------------------------------------
  // A loss while following is on awaits the device; a connect or disconnect ends that.
  // Off: nothing is awaited any more.
  void set_following(bool on);
  bool awaiting() const;
  // Looks once for the awaited device and connects it again at its last rate (detected again
  // when it does not answer there), with "serial_connected". kNoChange while nothing is
  // awaited or it is not back; kBusy while an update job holds; kNotDetected or
  // kOpenFailed/kStartFailed when it is back but could not be connected (still awaited).
  ShellOutcome follow_main(const ShellHooks& hooks = {});
  // After a resume: a connection whose port no longer works is lost (as lost() says).
  ShellOutcome check_alive(const ShellHooks& hooks = {});
  // The tooltip says whether the driver waits for a device.
  void show_waiting(bool waiting);

  // --- update jobs -----------------------------------------------------------------------
  // Holds are counted: the connection stays the jobs' until the last hold ends, and only
  // then is it reopened (UpdateHold below is the usual way to hold).
  //
  // Pipe thread, before the job's thread starts: from now on connect, disconnect and rate
  // switch are refused. The device job always holds; the board job only when the main serial
  // connection is connected on its port (returns whether it holds).
  bool reserve(UpdateJob job, const std::string& board_port = {});
  // Job thread: closes the live connection (closing flag first: no loss notice follows). The
  // first holding job to take it over fixes how it is reopened when jobs overlap.
  TakeOver take_over(UpdateJob job);
  // Job thread: ends the hold and reopens the connection on `port` at `rate` and starts it;
  // `announce` sends "serial_connected". While another job still holds, nothing opens
  // (kDeferred) and the last hold to end reopens it instead, announced if any job asked.
  // When jobs overlapped, the reopen is on the port and rate that the first take-over
  // found. The state says what is open afterwards (not connected when the reopen fails).
  // Nothing is opened once `abandon` is set (kNoChange).
  ShellOutcome give_back(UpdateJob job, const std::string& port, uint32_t rate, bool announce,
                         const std::atomic<bool>* abandon = nullptr);
  // Ends one hold of `job` without a reopen of its own (nothing when `job` holds none); the
  // last hold to end carries out a deferred give-back, unless `abandon` is set.
  void release(UpdateJob job, const std::atomic<bool>* abandon = nullptr);
  // The job that holds (the device's first when both do).
  UpdateJob holder() const;
  // Whether any job holds; lock-free, for callers that only need to know (the follower).
  bool held() const { return holds_.load(std::memory_order_acquire) > 0; }
  // Whether a job holds a connection last opened on `port` (never for an empty name).
  bool held_on(const std::string& port) const;

 private:
  UpdateJob holder_locked() const;
  // Under the shell lock: kBusy (and the holder) while an update job holds the connection.
  bool refused_while_held(ShellOutcome& out) const;
  ShellResult open_and_start(const std::string& port, uint32_t baud);
  // Under the lock: the connection just opened counts as connected, said on every channel.
  void mark_connected_locked(const std::string& port, uint32_t baud, bool give_way_slot0);
  // Under the lock: the connection was lost; awaited when following is on.
  void lose_locked(const ShellHooks& hooks);
  void close_quietly();
  std::string local_ip(const ShellHooks& hooks) const;
  void finish_guard(const ShellHooks& hooks, const char* reason) const;
  void send_net_started(uint16_t port, const ShellHooks& hooks);

  // One hold period, from the first hold to the end of the last; under shell_.lock().
  struct HoldPeriod {
    int device = 0;           // holds of the device job
    int board = 0;            // holds of the board job
    bool overlapped = false;  // two holds existed at once
    bool taken = false;       // a holding job took the connection over...
    std::string port;         // ...last opened on this port
    uint32_t baud = 0;        // ...at this rate
    bool deferred = false;    // a give-back waits for the last hold
    bool announce = false;    // one of them asked for "serial_connected"
    std::string want_port;    // the deferred give-back's own port and rate
    uint32_t want_rate = 0;
  };
  int& holds_of(UpdateJob job);
  // Under the lock: ends one hold of `job`; false when it held none.
  bool end_hold(UpdateJob job);
  // Under the lock, after the last hold ended: opens what the period asks for.
  ShellOutcome reopen_locked(const std::string& port, uint32_t rate, bool announce,
                             const std::atomic<bool>* abandon);

  ShellState& shell_;
  SerialConnection& serial_;
  ShellOwnerEnv env_;
  // Following, under shell_.lock().
  FollowedDevice current_;     // the device of the open connection
  bool awaiting_ = false;      // a lost device is awaited...
  FollowedDevice awaited_;     // ...this one
  uint32_t awaited_baud_ = 0;  // ...at this rate
  HoldPeriod period_;
  std::atomic<int> holds_{0};  // period_.device + period_.board, readable without the lock
};

// One update job's hold of the main serial connection: constructing it reserves (pipe thread,
// before the job's thread starts), destroying it releases unless give_back already ended it.
// A hold without an owner, or a board job's off the main connection's port, holds nothing;
// its take_over closes nothing and its give_back opens nothing. Used by one thread at a time.
class UpdateHold {
 public:
  // `abandon` (may be null): once set, ending this hold reopens nothing (shutdown).
  UpdateHold(ShellOwner* owner, UpdateJob job, const std::string& board_port = {},
             const std::atomic<bool>* abandon = nullptr);
  ~UpdateHold();
  UpdateHold(const UpdateHold&) = delete;
  UpdateHold& operator=(const UpdateHold&) = delete;

  bool holds() const { return holds_; }
  TakeOver take_over();
  // kNoChange without an owner; see ShellOwner::give_back.
  ShellOutcome give_back(const std::string& port, uint32_t rate, bool announce);
  void release();

 private:
  ShellOwner* owner_;
  UpdateJob job_;
  const std::atomic<bool>* abandon_;
  bool holds_ = false;
};

}  // namespace zarn
