/*
 * Backs the slot texts with copies taken under each slot's text lock, builds and tears down the
 * slot table, and implements routing by role, detach, loss with following, role by hand and the
 * device list. Detach and loss share one path: slot_lost records what the slot knew, then calls
 * slot_detach, which clears connected before closing so that device_for_role stops choosing the
 * slot first. Role and probe fields are always written under the decision lock, and the clock is
 * read before that lock is taken.
 */
#include "device/slots.h"

#include <cstdio>
#include <cstring>

#include "common/json.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "device/probe.h"

namespace zarn {
namespace {

// Copies at most cap-1 bytes and always ends with a NUL; cap must be at least 1. Callers have
// already cut the text at a character boundary to fit, so this never splits a character.
void copy_text(char* dst, size_t cap, std::string_view src) {
  const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

const char* role_word(int role) {
  if (role == ROLE_MOUSE) return "mouse";
  if (role == ROLE_KBD) return "kbd";
  return "none";
}

std::string DeviceSlot::port_name() const {
  std::lock_guard<std::mutex> g(text_mu_);
  return port_;
}

std::string DeviceSlot::product() const {
  std::lock_guard<std::mutex> g(text_mu_);
  return product_;
}

void DeviceSlot::set_port_name(std::string_view name) {
  // Both cuts leave at most 60 bytes, which fits the 61-byte buffer with its NUL.
  const std::string_view kept = utf8_cut_bytes(utf8_cut_chars(name, kSlotPortChars), kSlotPortBytes - 1);
  std::lock_guard<std::mutex> g(text_mu_);
  copy_text(port_, sizeof port_, kept);
}

void DeviceSlot::set_product(std::string_view product) {
  const std::string_view kept = utf8_cut_bytes(product, kSlotProductSize - 1);
  std::lock_guard<std::mutex> g(text_mu_);
  copy_text(product_, sizeof product_, kept);
}

void DeviceSlot::set_attached(const std::string& port, const platform::UsbIdentity* usb) {
  std::lock_guard<std::mutex> g(text_mu_);
  attached_port_ = port;
  has_usb_ = usb != nullptr;
  // A null identity also resets the stored one, so a stale identity cannot outlive a detach.
  usb_ = usb != nullptr ? *usb : platform::UsbIdentity{};
}

std::string DeviceSlot::attached_port() const {
  std::lock_guard<std::mutex> g(text_mu_);
  return attached_port_;
}

bool DeviceSlot::attached_usb(platform::UsbIdentity* out) const {
  std::lock_guard<std::mutex> g(text_mu_);
  // out is written only when an identity is known; otherwise it is left as the caller had it.
  if (has_usb_ && out != nullptr) *out = usb_;
  return has_usb_;
}

bool DeviceSlot::awaited(AwaitedDevice* out) const {
  std::lock_guard<std::mutex> g(text_mu_);
  if (awaiting_ && out != nullptr) *out = awaited_;
  return awaiting_;
}

void DeviceSlot::set_awaited(const AwaitedDevice* device) {
  std::lock_guard<std::mutex> g(text_mu_);
  awaiting_ = device != nullptr;
  awaited_ = device != nullptr ? *device : AwaitedDevice{};
}

// main_serial is wrapped with a deleter that does nothing, so routing can hand it out as a shared
// pointer while the table never frees it.
DeviceSlots::DeviceSlots(SerialConnection* main_serial, const platform::Event* shutdown,
                         SerialEnv env, BaudTiming timing,
                         platform::Clock* clock)
    : main_serial_(main_serial, [](SerialConnection*) {}),
      shutdown_(shutdown),
      env_(resolve_serial_env(std::move(env))),
      timing_(timing),
      clock_(clock != nullptr ? *clock : platform::system_clock()),
      identity_(make_identity_stage(*this)) {
  // The identity stage is given to the router here, before any attach can deliver a frame.
  router.set_slot_stage(identity_.get());
}

DeviceSlots::~DeviceSlots() { close_all(); }

void DeviceSlots::close_all() {
  // Readers call back into this table: they end before it goes. A sender still holding a
  // connection keeps the (closed) record alive.
  for (DeviceSlot& s : slot) {
    s.connected.store(false);
    // exchange hands each connection out once, so it is closed once; the router is not told of a
    // lost device.
    if (std::shared_ptr<SerialConnection> c = s.connection.exchange(nullptr)) serial_close(*c);
  }
}

// Example: slot 0 holds a mouse and slot 1 a keyboard, and both are connected; a request for the
// mouse returns slot 0, and role 0 returns slot 1, the highest connected slot.
std::shared_ptr<SerialConnection> device_for_role(DeviceSlots& slots, int role) {
  const bool connected[kSlotCount] = {slots.slot[0].connected.load(),
                                      slots.slot[1].connected.load()};
  int taken = -1;
  if (role != ROLE_NONE) {
    for (int i = 0; i < kSlotCount && taken < 0; ++i) {
      if (connected[i] && slots.slot[i].role.load() == role) taken = i;
    }
  }
  // If only slot 1 is connected, and its role is keyboard, a mouse request still gets slot 1. With
  // both connected and neither a mouse, the result is null.
  const int count = (connected[0] ? 1 : 0) + (connected[1] ? 1 : 0);
  if (taken < 0) {
    const int highest = connected[1] ? 1 : (connected[0] ? 0 : -1);
    // Two connected slots serve only their own roles; a single one serves every role.
    if (role == ROLE_NONE || count == 1) taken = highest;
  }
  if (taken >= 0) {
    std::shared_ptr<SerialConnection> c = slots.slot[taken].connection.load();
    if (c && c->is_open()) return c;
  }
  // While any slot is connected, the main connection is never used, even if the chosen slot's
  // connection is closed.
  if (count > 0) return nullptr;
  const std::shared_ptr<SerialConnection>& main = slots.main_serial();
  if (main && main->is_open()) return main;
  return nullptr;
}

void slot_detach(DeviceSlots& slots, int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  DeviceSlot& s = slots.slot[slot];
  // Routing moves away before the connection goes.
  s.connected.store(false);
  // exchange leaves at most one caller holding the connection, so a second detach finds null and
  // does not report the loss again.
  std::shared_ptr<SerialConnection> c = s.connection.exchange(nullptr);
  const bool released = c != nullptr;
  if (released) {
    serial_close(*c);
    c.reset();  // freed here unless a sender still holds it
  }
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    s.probe_stage.store(kProbeStageIdle);
    s.iface_mask.store(0);
  }
  s.set_port_name("");
  s.set_attached("", nullptr);
  s.set_awaited(nullptr);
  s.baud.store(0);
  // The role is still the one from before the detach, since a detach keeps it.
  if (released) slots.router.device_lost(slot, s.role.load());
}

bool slot_lost(DeviceSlots& slots, int slot, int generation, bool follow) {
  if (slot < 0 || slot >= kSlotCount) return false;
  DeviceSlot& s = slots.slot[slot];
  const std::shared_ptr<SerialConnection> c = s.connection.load();
  // A stale notice from an older connection, or from a slot already disconnected, changes nothing.
  if (!c || !s.connected.load() || c->generation() != generation) return false;
  AwaitedDevice d;
  // Port, rate and USB identity are taken before slot_detach, which clears them.
  d.port = s.attached_port();
  d.baud = s.baud.load();
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    d.role = s.role.load();
    d.manual = s.manual.load();
  }
  d.has_usb = s.attached_usb(&d.usb);
  log_file(slots.log(), "DEVICE slot=%d %s lost%s", slot, d.port.c_str(),
           follow ? ", waiting for it to come back" : "");
  slot_detach(slots, slot);
  // Set after the detach, because slot_detach clears any awaited device.
  if (follow && !d.port.empty()) s.set_awaited(&d);
  return true;
}

bool slot_set_role(DeviceSlots& slots, int slot, int role) {
  if (slot < 0 || slot >= kSlotCount || role < 0 || role > ROLE_KBD) return false;
  DeviceSlot& s = slots.slot[slot];
  // The clock is read before the decision lock, which allows no other call under it.
  const uint32_t now = slots.clock().tick32();
  std::lock_guard<std::mutex> g(s.decision_lock());
  s.auto_role.store(false);
  s.ambiguous.store(false);
  if (role != ROLE_NONE) {
    s.role.store(role);
    s.manual.store(true);
    s.probe_done.store(true);
    return true;
  }
  s.role.store(ROLE_NONE);
  s.manual.store(false);
  s.got_info.store(false);
  s.got_config.store(false);
  s.probe_stage.store(kProbeStageIdle);
  // The deadline may wrap around; it is compared by unsigned difference.
  s.probe_deadline.store(now + slots.probe_window_ms);
  s.probe_done.store(false);
  return true;
}

std::string slot_list_json(DeviceSlots& slots) {
  static constexpr char kHead[] = "\"devices\":[";
  char body[kSlotListSize];
  size_t len = sizeof kHead - 1;
  std::memcpy(body, kHead, len);
  for (int i = 0; i < kSlotCount; ++i) {
    const DeviceSlot& s = slots.slot[i];
    const std::string port_full = s.port_name();
    // Cut to 31 bytes at a character boundary before escaping.
    const std::string port(utf8_cut_bytes(port_full, kSlotListPortBytes));
    // One decision's worth of the role and the probe's findings, not halves of two.
    int32_t role, vid, pid, mask;
    bool is_auto, done;
    std::string product;
    {
      std::lock_guard<std::mutex> g(s.decision_lock());
      role = s.role.load();
      is_auto = s.auto_role.load();
      vid = s.vid.load();
      pid = s.pid.load();
      mask = s.iface_mask.load();
      done = s.probe_done.load();
      product = s.product();
    }
    // The fixed words first; then the texts, shortened when the item and the closing
    // bracket would not fit otherwise.
    const size_t item_start = len;
    const int head = std::snprintf(body + len, sizeof body - len,
                                   "%s{\"dev\":%d,\"role\":\"%s\",\"auto\":%s,\"connected\":%s,",
                                   i == 0 ? "" : ",", i, role_word(role),
                                   is_auto ? "true" : "false",
                                   s.connected.load() ? "true" : "false");
    // One byte always stays free for the closing bracket; if the fixed words do not fit, whatever
    // snprintf wrote is ignored and the item is left out.
    if (head < 0 || static_cast<size_t>(head) >= sizeof body - len - 1) break;
    len += static_cast<size_t>(head);
    // The size given excludes the byte kept for the closing bracket; the port and product texts
    // are shortened here when the space runs short.
    const int rest = json_format(
        body + len, sizeof body - len - 1,
        "\"port\":\"%s\",\"baud\":%lu,\"vid\":%d,\"pid\":%d,\"product\":\"%s\",\"ifaceMask\":%d,"
        "\"probeDone\":%d}",
        port.c_str(), static_cast<unsigned long>(s.baud.load()), static_cast<int>(vid),
        static_cast<int>(pid), product.c_str(), static_cast<int>(mask), done ? 1 : 0);
    if (rest < 0) {
      // Rolls back to the start of the item, so no half item stays in the list.
      len = item_start;
      break;
    }
    len += static_cast<size_t>(rest);
  }
  // len is at most sizeof body - 1 here, so the bracket always fits.
  body[len++] = ']';
  return std::string(body, len);
}

}  // namespace zarn
