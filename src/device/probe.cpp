/*
 * Attaches ports to device slots and works out what each attached device is. slot_attach and
 * slot_switch_baud open or retune a connection, check the rate, wire the connection into the
 * router and rearm the identity probe. probe_timer_tick then drives probe_tick, which sends the
 * info request and then the configuration request. The replies come back on the reader thread
 * through the identity stage into probe_handle_reply. Role and probe fields change under the
 * slot's decision lock, and neither the probe nor the data ever overrides a role set by hand.
 */
#include "device/probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "diag/log.h"
#include "device/baud.h"
#include "device/frame.h"
#include "platform/serial_port.h"

namespace zarn {
namespace {

bool valid_slot(int slot) { return slot >= 0 && slot < kSlotCount; }

// Purge, the rate probe, one short read: does the device answer at the rate just opened?
bool attach_check(SerialConnection& c) {
  platform::SerialPort* port = c.direct_port();
  if (port == nullptr) return false;
  // Purging first drops bytes left from before, so only a reply to this probe can satisfy
  // scan_ok_reply.
  port->purge();
  {
    std::lock_guard<std::mutex> g(c.direct_write_lock());
    if (!port->write(kRateProbeFrame, kRateProbeFrameSize).ok) return false;
  }
  uint8_t reply[kAttachCheckReadMax];
  platform::SerialReadResult r = port->read(reply, sizeof reply, nullptr, kAttachCheckWaitMs);
  if (r.status == platform::SerialReadStatus::kTimedOut) {
    // Cancelled, then collected: the read must not stay pending into the reader's first.
    port->cancel_io();
    r = port->read(reply, sizeof reply, nullptr, kAttachCheckWaitMs);
  }
  // Any status but kData, a second timeout included, fails the check.
  if (r.status != platform::SerialReadStatus::kData) return false;
  return scan_ok_reply(reply, r.bytes);
}

// The probe starts over: new window, nothing sent, nothing settled. A role set by hand stays
// settled. Under the slot's decision lock.
void rearm_probe_locked(DeviceSlot& s, uint32_t deadline) {
  s.probe_deadline.store(deadline);
  s.probe_stage.store(kProbeStageIdle);
  if (!s.manual.load()) s.probe_done.store(false);
}

// Runs the connection's threads with the slot's frame handler; a connection whose threads
// cannot be started is closed.
bool restart_connection(DeviceSlots& slots, int slot, SerialConnection& c) {
  // The router is wired before the threads start, since connect must run while no reader runs.
  slots.router.connect(c, slot);
  if (serial_start(c, slots.shutdown())) return true;
  serial_close(c);
  return false;
}

// The number after `key\`: the first ':' after it, then spaces, quotes and backslashes.
bool escaped_number(const char* text, const char* key, int32_t* out) {
  char pattern[16];
  // Example: the key "vid" gives the pattern vid followed by a backslash. It matches an escaped
  // key such as vid\":1155, from which 1155 is read. The 16-byte buffer fits the three-letter keys
  // used here.
  std::snprintf(pattern, sizeof pattern, "%s\\", key);
  const char* p = std::strstr(text, pattern);
  if (p == nullptr) return false;
  p = std::strchr(p, ':');
  if (p == nullptr) return false;
  ++p;
  while (*p == ' ' || *p == '"' || *p == '\\') ++p;
  // A value that starts with anything but a minus or a digit is not a number: the result is false
  // and *out is left untouched.
  if (*p != '-' && (*p < '0' || *p > '9')) return false;
  *out = static_cast<int32_t>(std::strtol(p, nullptr, 10));
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int slot_attach(DeviceSlots& slots, int slot, const std::string& name, uint32_t baud) {
  if (!valid_slot(slot) || name.empty()) return -1;
  DeviceSlot& s = slots.slot[slot];
  // An occupied slot is detached first, so the old connection never shares the slot with the new
  // one.
  if (s.connection.load()) slot_detach(slots, slot);
  s.set_awaited(nullptr);  // an attach, whoever makes it, ends waiting for the lost device

  auto conn = std::make_shared<SerialConnection>(slots.env());
  if (!serial_open(*conn, name, baud)) return -1;
  uint32_t rate = baud;
  // A requested rate of 0 skips both the check and the fallback to detection.
  if (baud != 0 && !attach_check(*conn)) {
    log_file(slots.log(), "DEVICE attach slot=%d %s baud=%u 无应答，改自动探测", slot, name.c_str(), baud);
    serial_close(*conn);
    conn.reset();
    rate = detect_baud(name, slots.env(), slots.baud_timing());
    if (rate == 0) {
      log_file(slots.log(), "DEVICE attach slot=%d %s 自动探测也失败", slot, name.c_str());
      return -1;
    }
    conn = std::make_shared<SerialConnection>(slots.env());
    if (!serial_open(*conn, name, rate)) return -1;
    log_file(slots.log(), "DEVICE attach slot=%d %s 实际速率=%u（请求 %u）", slot, name.c_str(), rate, baud);
  }

  // Everything the slot shows, then the connection, then the flag that makes it routable.
  const uint32_t deadline = slots.clock().tick32() + slots.probe_window_ms;
  s.set_port_name(name);
  s.baud.store(rate);
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    // manual is reset as well, so a new attach is probed even if a role had been set by hand
    // before.
    s.auto_role.store(false);
    s.manual.store(false);
    s.role.store(ROLE_NONE);
    s.got_info.store(false);
    s.got_config.store(false);
    s.ambiguous.store(false);
    s.iface_mask.store(0);
    s.vid.store(-1);
    s.pid.store(-1);
    s.set_product("");
    rearm_probe_locked(s, deadline);
  }
  platform::UsbIdentity usb;
  const bool has_usb = platform::port_usb_identity(slots.env().paths, name, &usb);
  s.set_attached(name, has_usb ? &usb : nullptr);
  // On failure restart_connection has already closed the connection. The slot's name, identity and
  // rate are undone so that the slot shows empty again.
  if (!restart_connection(slots, slot, *conn)) {
    s.set_port_name("");
    s.set_attached("", nullptr);
    s.baud.store(0);
    return -1;
  }
  s.connection.store(conn);
  s.connected.store(true);
  return slot;
}

SlotBaudOutcome slot_switch_baud(DeviceSlots& slots, int slot, uint32_t rate) {
  if (!valid_slot(slot)) return SlotBaudOutcome::kNotConnected;
  DeviceSlot& s = slots.slot[slot];
  const std::shared_ptr<SerialConnection> c = s.connection.load();
  if (!c || !s.connected.load()) return SlotBaudOutcome::kNotConnected;
  // Checks run in this order: no connection, a rate outside the table, then the same rate, which
  // changes nothing.
  if (!baud_in_table(rate)) return SlotBaudOutcome::kInvalidRate;
  const uint32_t old = s.baud.load();
  if (rate == old) return SlotBaudOutcome::kUnchanged;

  log_file(slots.log(), "DEVICE slot=%d switch baud %u -> %u", slot, old, rate);
  uint32_t in_use = rate;
  const bool switched = switch_baud(*c, rate, slots.baud_timing());
  if (!switched) {
    // The device may have moved all the same: it is told to come back.
    if (!switch_baud(*c, old, slots.baud_timing())) {
      // The connection stays with the slot until it is detached or attached again.
      s.connected.store(false);
      return SlotBaudOutcome::kFailed;
    }
    in_use = old;
  }
  // Whether the switch held or reverted, the connection's threads are started again through the
  // router; if that fails, the slot is left disconnected.
  if (!restart_connection(slots, slot, *c)) {
    s.connected.store(false);
    return SlotBaudOutcome::kFailed;
  }
  const uint32_t deadline = slots.clock().tick32() + slots.probe_window_ms;
  s.baud.store(in_use);
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    // A new rate asks again; back at the old one, what the probe had learned stays.
    if (switched) {
      s.got_info.store(false);
      s.got_config.store(false);
    }
    rearm_probe_locked(s, deadline);
  }
  s.connected.store(true);
  if (switched) return SlotBaudOutcome::kSwitched;
  log_file(slots.log(), "DEVICE slot=%d baud %u unsupported, reverted to %u", slot, rate, old);
  return SlotBaudOutcome::kReverted;
}

void probe_tick(DeviceSlots& slots, int slot) {
  if (!valid_slot(slot)) return;
  DeviceSlot& s = slots.slot[slot];
  const std::shared_ptr<SerialConnection> c = s.connection.load();
  if (!c) return;
  const uint32_t now = slots.clock().tick32();
  const char* request = nullptr;
  bool timed_out = false;
  int got_info = 0, got_config = 0, mask = 0, role = ROLE_NONE;
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    // Nothing is sent or decided while the slot is disconnected, after the probe has finished, or
    // once a role came from data, from the probe or by hand.
    if (!s.connected.load() || s.probe_done.load() || s.auto_role.load() || s.manual.load()) return;
    // Past the deadline by unsigned difference, so a tick count that wraps changes nothing.
    if (static_cast<int32_t>(now - s.probe_deadline.load()) > 0) {
      timed_out = true;
      // Without a configuration reply nothing is decided: the probe just ends and the role stays
      // as it is.
      if (s.got_config.load()) {
        // A composite device counts as a keyboard here, unlike after a complete probe.
        const int32_t m = s.iface_mask.load();
        // With neither boot bit set the role stays as it was, yet auto_role still marks the slot
        // as decided.
        if (m & kIfaceBootKeyboard) {
          s.role.store(ROLE_KBD);
        } else if (m & kIfaceBootMouse) {
          s.role.store(ROLE_MOUSE);
        }
        s.auto_role.store(true);
      }
      s.probe_done.store(true);
      got_info = s.got_info.load() ? 1 : 0;
      got_config = s.got_config.load() ? 1 : 0;
      mask = s.iface_mask.load();
      role = s.role.load();
    } else if (s.probe_stage.load() == kProbeStageIdle) {
      // The first tick inside the window asks for device info and the next one for the
      // configuration. Later ticks send nothing and wait for the replies or the deadline.
      request = "{\"cmd\":715}";
      s.probe_stage.store(kProbeStageInfoSent);
    } else if (s.probe_stage.load() == kProbeStageInfoSent) {
      request = "{\"cmd\":711}";
      s.probe_stage.store(kProbeStageConfigSent);
    }
  }
  // Logging and sending happen after the lock is released, so the write never holds the decision
  // lock that the reader thread needs.
  if (timed_out) {
    log_file(slots.log(), "PROBE timeout slot=%d gotInfo=%d gotCfg=%d mask=%d role=%d", slot,
             got_info, got_config, mask, role);
  } else if (request != nullptr) {
    serial_send_json(*c, request);
  }
}

bool probe_timer_tick(DeviceSlots& slots, uint32_t now, uint32_t* last) {
  if (now - *last < kProbeTimerStepMs) return false;
  *last = now;
  probe_tick(slots, 0);
  probe_tick(slots, 1);
  return true;
}

bool probe_handle_reply(DeviceSlots& slots, int slot, const char* text) {
  if (!valid_slot(slot) || text == nullptr) return false;
  DeviceSlot& s = slots.slot[slot];
  if (s.probe_done.load()) return false;  // looked at again under the lock

  const bool info = std::strstr(text, "\"code\":715") != nullptr;
  const bool config = std::strstr(text, "\"code\":711") != nullptr;
  // A frame carrying neither code is not a probe reply: returning false sends it on to the
  // listeners.
  if (!info && !config) return false;
  // Parsed before the lock: the reader thread holds it only to store and decide.
  int32_t vid = 0, pid = 0, mask = 0;
  char product[kSlotProductSize] = {};
  const bool parsed = info ? parse_device_info(text, &vid, &pid, product)
                           : parse_config_descriptor(text, &mask);

  bool done = false;
  int32_t role = ROLE_NONE;
  bool ambiguous = false;
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    if (s.probe_done.load() || s.manual.load()) return false;
    // A reply that fails to parse stores nothing, yet it is still reported as taken at the end.
    if (parsed && info) {
      s.vid.store(vid);
      s.pid.store(pid);
      s.set_product(product);
      s.got_info.store(true);
    } else if (parsed) {
      s.iface_mask.store(mask);
      s.got_config.store(true);
    }
    if (s.got_info.load() && s.got_config.load()) {
      done = true;
      mask = s.iface_mask.load();
      vid = s.vid.load();
      pid = s.pid.load();
      // Only exact masks decide. A keyboard and a mouse together mark the slot ambiguous with
      // ROLE_NONE, and a mask of 0 or of other bits also ends in ROLE_NONE. The probe is done in
      // every case.
      if (mask == kIfaceBootKeyboard) {
        role = ROLE_KBD;
      } else if (mask == kIfaceBootMouse) {
        role = ROLE_MOUSE;
      } else if (mask == (kIfaceBootKeyboard | kIfaceBootMouse)) {
        s.ambiguous.store(true);  // which half to serve is the user's call
      }
      s.role.store(role);
      s.auto_role.store(true);
      s.probe_done.store(true);
      s.probe_stage.store(kProbeStageConfigSent);
      ambiguous = s.ambiguous.load();
    }
  }
  if (info) log_file(slots.log(), "PROBE got715 raw=%.180s", text);
  if (config) log_file(slots.log(), "PROBE got711 raw=%.120s", text);
  if (done) {
    log_file(slots.log(), "PROBE done slot=%d mask=%d vid=%04X pid=%04X role=%d ambig=%d", slot,
             static_cast<int>(mask), static_cast<unsigned>(vid), static_cast<unsigned>(pid),
             static_cast<int>(role), ambiguous ? 1 : 0);
  }
  return true;
}

bool parse_device_info(const char* text, int32_t* vid, int32_t* pid,
                       char (&product)[kSlotProductSize]) {
  // product is emptied first, so every return leaves it a valid string, empty on failure.
  product[0] = '\0';
  if (text == nullptr) return false;
  int32_t v = 0, p = 0;
  // vid and pid are required, and *vid and *pid are written only when both are found. A missing
  // product still returns true, with an empty name.
  if (!escaped_number(text, "vid", &v) || !escaped_number(text, "pid", &p)) return false;
  *vid = v;
  *pid = p;
  const char* q = std::strstr(text, "product\\");
  if (q == nullptr) return true;
  q = std::strchr(q, ':');
  if (q == nullptr) return true;
  ++q;
  while (*q == ' ') ++q;
  while (*q == '\\' || *q == '"') ++q;
  size_t n = 0;
  while (n < kProductTextMax && q[n] != '\0' && q[n] != '"' && q[n] != '\\') ++n;
  // Cut short by the limit: never keep half a character.
  if (n == kProductTextMax) n = utf8_cut_bytes(std::string_view(q, n + 1), n).size();
  std::memcpy(product, q, n);
  product[n] = '\0';
  return true;
}

bool parse_config_descriptor(const char* text, int32_t* mask) {
  if (text == nullptr) return false;
  const char* p = std::strstr(text, "hex");
  if (p == nullptr) return false;
  p = std::strchr(p, ':');
  if (p == nullptr) return false;
  ++p;
  while (*p == ' ' || *p == '"' || *p == '\\') ++p;
  if (*p == '\0') return false;

  uint8_t bytes[kConfigDescriptorMax];
  size_t count = 0;
  // Hex pairs are read until a non-hex character, an odd trailing digit, or kConfigDescriptorMax
  // bytes.
  while (count < kConfigDescriptorMax) {
    const int hi = hex_value(p[0]);
    if (hi < 0) break;
    const int lo = hex_value(p[1]);
    if (lo < 0) break;
    bytes[count++] = static_cast<uint8_t>(hi * 16 + lo);
    p += 2;
  }
  // At least one full nine-byte descriptor is needed, and the first one must be a configuration
  // descriptor (type 2).
  if (count < 9 || bytes[1] != 2) return false;

  // wTotalLength is little-endian, and the walk stops at whichever is shorter: the stated total or
  // the bytes received. Example: 09 02 22 00 gives a total of 34.
  const size_t total = static_cast<size_t>(bytes[2]) + 256u * bytes[3];
  const size_t limit = count < total ? count : total;
  int32_t found = 0;
  // off + 8 < limit keeps bytes[off + 7] inside what was read. A length under 2 ends the walk, so
  // it can never loop in place.
  for (size_t off = 0; off + 8 < limit;) {
    const size_t len = bytes[off];
    if (len < 2) break;
    // Interface descriptor of the HID class: its protocol names a boot keyboard or mouse.
    if (bytes[off + 1] == 4 && len >= 9 && bytes[off + 5] == 3) {
      if (bytes[off + 7] == 1) found |= kIfaceBootKeyboard;
      if (bytes[off + 7] == 2) found |= kIfaceBootMouse;
    }
    off += len;
  }
  *mask = found;
  return true;
}

void role_by_data(DeviceSlots& slots, int slot, const uint8_t* payload, int length) {
  // The length must leave room for the copy's NUL; longer payloads are never looked at.
  if (!valid_slot(slot) || length < 1 || static_cast<size_t>(length) >= kRoleDataCopySize) return;
  DeviceSlot& s = slots.slot[slot];
  if (!s.connected.load()) return;
  char copy[kRoleDataCopySize];
  std::memcpy(copy, payload, static_cast<size_t>(length));
  copy[length] = '\0';
  int kind = -1;
  int role = ROLE_NONE;
  // A mouse message is checked first, so a payload that names both counts as a mouse.
  if (std::strstr(copy, "\"message\":\"mouse\"") != nullptr) {
    kind = 0;
    role = ROLE_MOUSE;
  } else if (std::strstr(copy, "\"message\":\"kbd\"") != nullptr) {
    kind = 1;
    role = ROLE_KBD;
  }
  if (kind < 0) return;
  {
    std::lock_guard<std::mutex> g(s.decision_lock());
    // Data overrides the probe, even a finished one, and clears ambiguous; only a role set by hand
    // wins over it.
    if (s.manual.load()) return;
    s.role.store(role);
    s.ambiguous.store(false);
    s.auto_role.store(true);
    s.probe_done.store(true);
  }
  log_file(slots.log(), "PROBE role by data slot=%d kind=%d role=%d", slot, kind, role);
}

namespace {

class IdentityStage final : public SlotStage {
 public:
  explicit IdentityStage(DeviceSlots& slots) : slots_(slots) {}
  bool take(int slot, const uint8_t* payload, int length) override {
    // Once the probe is done, reports skip the copy.
    if (length < 1 || static_cast<size_t>(length) >= kProbeReplyCopySize ||
        slots_.slot[slot].probe_done.load()) {
      return false;
    }
    char copy[kProbeReplyCopySize];
    std::memcpy(copy, payload, static_cast<size_t>(length));
    copy[length] = '\0';
    // The NUL-terminated copy lets probe_handle_reply use string search; a true result keeps the
    // frame from the listeners.
    return probe_handle_reply(slots_, slot, copy);
  }
  void look(int slot, const uint8_t* payload, int length) override {
    role_by_data(slots_, slot, payload, length);
  }

 private:
  DeviceSlots& slots_;
};

}  // namespace

// The stage holds a reference to slots, which must outlive it.
std::unique_ptr<SlotStage> make_identity_stage(DeviceSlots& slots) {
  return std::make_unique<IdentityStage>(slots);
}

}  // namespace zarn
