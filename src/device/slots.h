#pragma once
// The two device slots beside the main serial connection, and routing of device commands by
// role. Each slot's role and what the probe learned change only under that slot's decision
// lock, so every decision (role by hand, probe step, probe reply, role by data) is one
// check-then-write; they stay atomics so that routing reads them without the lock. The
// connection pointer and the two texts sit under small locks of their own. Connections are
// shared, so one stays alive while a sender still holds it after a detach.
//
// Threads: attach, detach, set role and rate switch on the pipe thread; the probe step on
// the main thread; probe replies and role by data on the slot's reader thread; routing from
// any thread. The frame router's listeners are set once, before the first attach.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "device/baud.h"
#include "device/frame_router.h"
#include "device/serial_connection.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/ports.h"

namespace zarn {

inline constexpr int ROLE_NONE = 0;
inline constexpr int ROLE_MOUSE = 1;
inline constexpr int ROLE_KBD = 2;

// "mouse", "kbd", anything else "none".
const char* role_word(int role);

inline constexpr int kSlotCount = 2;
// A slot keeps this many characters of its port name (UTF-8 of up to 4 bytes each).
inline constexpr size_t kSlotPortChars = 15;
inline constexpr size_t kSlotPortBytes = kSlotPortChars * 4 + 1;
// Product name from the probe, NUL included.
inline constexpr size_t kSlotProductSize = 48;
// How long the identity probe may take after attach (or a restart) before it decides.
inline constexpr uint32_t kProbeWindowMs = 5000;
// The device list body.
inline constexpr size_t kSlotListSize = 1024;
inline constexpr size_t kSlotListPortBytes = 31;

// Probe stages: nothing sent, 715 sent, 711 sent (or the probe finished).
inline constexpr int32_t kProbeStageIdle = 0;
inline constexpr int32_t kProbeStageInfoSent = 1;
inline constexpr int32_t kProbeStageConfigSent = 2;

// Bits of iface_mask.
inline constexpr int32_t kIfaceBootKeyboard = 1;
inline constexpr int32_t kIfaceBootMouse = 2;

class DeviceSlots;

// The slot's connection pointer: read from any thread while the control thread replaces it,
// with the interface of std::atomic<std::shared_ptr>. (The g++ 12 library's atomic
// shared_ptr releases its internal lock with relaxed order after a load, a race TSan
// rightly reports; a plain mutex around one pointer copy costs about as much.)
class SharedConnection {
 public:
  std::shared_ptr<SerialConnection> load() const {
    std::lock_guard<std::mutex> g(mu_);
    return ptr_;
  }
  // The previous connection is released outside the lock: its destructor joins threads.
  void store(std::shared_ptr<SerialConnection> p) { exchange(std::move(p)); }
  std::shared_ptr<SerialConnection> exchange(std::shared_ptr<SerialConnection> p) {
    std::lock_guard<std::mutex> g(mu_);
    ptr_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SerialConnection> ptr_;
};

// What a slot knew of a device it lost while following was on: where and how it served, so
// that the device, once back, gets its slot, rate and role again.
struct AwaitedDevice {
  std::string port;               // full name, as attached
  uint32_t baud = 0;
  int32_t role = ROLE_NONE;
  bool manual = false;            // the role was set by hand
  bool has_usb = false;           // the port's USB identity when it was attached
  platform::UsbIdentity usb;
};

struct DeviceSlot {
  SharedConnection connection;                  // null when nothing attached
  std::atomic<uint32_t> baud{0};                // rate in use; 0 when detached
  std::atomic<bool> connected{false};           // counts for routing
  // From here to probe_stage, and the product: written only under decision_lock().
  std::atomic<bool> auto_role{false};           // role decided by the probe or by data
  std::atomic<bool> manual{false};              // role set by the user
  std::atomic<int32_t> role{ROLE_NONE};
  std::atomic<bool> probe_done{false};          // role settled; the probe sends nothing more
  std::atomic<uint32_t> probe_deadline{0};      // tick; compared by unsigned difference
  std::atomic<int32_t> vid{0};                  // -1 from attach until the probe reports it
  std::atomic<int32_t> pid{0};
  std::atomic<int32_t> iface_mask{0};           // kIfaceBootKeyboard | kIfaceBootMouse
  std::atomic<bool> got_info{false};            // a 715 reply was parsed
  std::atomic<bool> got_config{false};          // a 711 reply was parsed
  std::atomic<bool> ambiguous{false};           // both boot interfaces; role left at none
  std::atomic<int32_t> probe_stage{kProbeStageIdle};

  // Held for each decision about the role and the probe, and for a consistent read of them;
  // only the text lock is taken under it (no send, no log line).
  std::mutex& decision_lock() const { return decision_mu_; }

  // Texts are more than one value, so they sit under a lock of their own (never held while
  // anything else is taken).
  std::string port_name() const;
  std::string product() const;
  // Keeps the first kSlotPortChars characters.
  void set_port_name(std::string_view name);
  // Keeps at most 47 bytes, cut at a character boundary.
  void set_product(std::string_view product);
  // The attached port's full name and USB identity (has_usb false: none known).
  void set_attached(const std::string& port, const platform::UsbIdentity* usb);
  std::string attached_port() const;
  bool attached_usb(platform::UsbIdentity* out) const;
  // Following: the device this slot waits for, if any.
  bool awaited(AwaitedDevice* out) const;
  void set_awaited(const AwaitedDevice* device);  // null: waits for nothing

 private:
  mutable std::mutex decision_mu_;
  mutable std::mutex text_mu_;
  char port_[kSlotPortBytes] = {};
  char product_[kSlotProductSize] = {};
  std::string attached_port_;
  bool has_usb_ = false;
  platform::UsbIdentity usb_;
  bool awaiting_ = false;
  AwaitedDevice awaited_;
};

// Owner of the slot table; the driver wires one with the main serial connection, tests
// build their own.
class DeviceSlots {
 public:
  // main_serial: the fall-back of routing while no slot is connected (not owned; may be
  // null). shutdown: the stop event of every slot connection's serial_start (may be null).
  // env and timing: for the slot connections (env.log is this table's log too), the attach check and rate
  // changes. clock: the probe's time (null: the system clock).
  explicit DeviceSlots(SerialConnection* main_serial = nullptr,
                       const platform::Event* shutdown = nullptr, SerialEnv env = {}, BaudTiming timing = {},
                       platform::Clock* clock = nullptr);
  // Stops and closes both slot connections without reporting them lost (shutdown).
  void close_all();
  ~DeviceSlots();
  DeviceSlots(const DeviceSlots&) = delete;
  DeviceSlots& operator=(const DeviceSlots&) = delete;

  DeviceSlot slot[kSlotCount];

  // Where every frame of a connection goes, and who hears of a lost device; its identity
  // stage is this table's probe.
  FrameRouter router;

  // The program keeps kProbeWindowMs; tests may shorten it.
  uint32_t probe_window_ms = kProbeWindowMs;

  const std::shared_ptr<SerialConnection>& main_serial() const { return main_serial_; }
  const platform::Event* shutdown() const { return shutdown_; }
  const SerialEnv& env() const { return env_; }
  const BaudTiming& baud_timing() const { return timing_; }
  platform::Clock& clock() const { return clock_; }
  DiagLog* log() const { return env_.log; }

 private:
  std::shared_ptr<SerialConnection> main_serial_;  // non-owning
  const platform::Event* shutdown_;
  SerialEnv env_;
  BaudTiming timing_;
  platform::Clock& clock_;
  std::unique_ptr<SlotStage> identity_;
};

// The connection that serves `role` (ROLE_MOUSE, ROLE_KBD, or 0 for any), or null. Holds
// the connection alive for as long as the caller keeps the pointer.
std::shared_ptr<SerialConnection> device_for_role(DeviceSlots& slots, int role);

// Releases the slot's connection (calling the device-lost handler when there was one) and
// clears connected, probe stage, port, baud and ifaceMask; role and identity stay. The slot
// no longer waits for a device it lost. Slots above 1 are ignored.
void slot_detach(DeviceSlots& slots, int slot);

// The reader of the slot's connection of `generation` ended unexpectedly (main thread, in
// the order of the slots' control operations). A stale notice (another connection by now,
// or not connected) changes nothing: false. Otherwise the slot lets the device go as a
// detach does (device_lost), and with `follow` it waits for the device: true.
bool slot_lost(DeviceSlots& slots, int slot, int generation, bool follow);

// Role 1 or 2: set by hand, the probe stops and nothing but another role by hand changes it
// (not the probe, not the device's reports, not a rate change). Role 0: back to probing.
// false for a slot above 1 or a role above 2.
bool slot_set_role(DeviceSlots& slots, int slot, int role);

// The body of "device_list": "devices":[ {...}, {...} ], at most 1023 bytes. Port and
// product are escaped; when the body would not fit, they are shortened rather than the
// item or the closing bracket dropped.
std::string slot_list_json(DeviceSlots& slots);

}  // namespace zarn
