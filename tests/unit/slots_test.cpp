// The slot table: routing by role, detach, roles set by hand, the device list body, and
// senders that keep using a connection while its slot is detached.
#include "device/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/probe.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/frame_recorder.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

// A strict check that a text is one JSON value (objects, arrays, strings, numbers, literals).
class JsonCheck {
 public:
  // Parses one value, skips trailing whitespace, and then requires the whole text to be consumed,
  // so anything after the value fails.
  static bool valid(const std::string& text) {
    JsonCheck c(text);
    return c.value() && (c.skip_ws(), c.pos_ == text.size());
  }

 private:
  // Holds only a reference to the text, which is why a JsonCheck lives just inside valid(), while
  // its argument is alive.
  explicit JsonCheck(const std::string& t) : t_(t) {}
  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool string() {
    if (!eat('"')) return false;
    while (pos_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ >= t_.size()) return false;
        const char e = t_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[pos_++]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool value() {
    skip_ws();
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    // Each object member needs a string key, a colon and a value, with commas between members; an
    // empty object is accepted at once.
    if (c == '{') {
      ++pos_;
      if (eat('}')) return true;
      do {
        if (!string() || !eat(':') || !value()) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++pos_;
      if (eat(']')) return true;
      do {
        if (!value()) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') return string();
    // compare() against a substring shorter than the literal, at the end of the text, simply
    // mismatches, so nothing is read past the end.
    for (const char* lit : {"true", "false", "null"}) {
      if (t_.compare(pos_, std::strlen(lit), lit) == 0) {
        pos_ += std::strlen(lit);
        return true;
      }
    }
    // Numbers may only be integers with an optional minus sign; a fraction or exponent leaves
    // characters that fail at the caller. The last character read must be a digit, so a lone '-'
    // or an unknown character fails here.
    const size_t start = pos_;
    if (t_[pos_] == '-') ++pos_;
    while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    return pos_ > start && std::isdigit(static_cast<unsigned char>(t_[pos_ - 1]));
  }

  const std::string& t_;
  size_t pos_ = 0;
};

class SlotsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. bus needs bus_clock and log, and slots needs
  // main_conn, stop, bus and probe_clock, all declared above slots; moving a declaration would
  // hand them unbuilt objects.
  SlotsTest()
      : bus(bus_clock, log.log()),
        slots(&main_conn, &stop, bus.env(), BaudTiming{}, &probe_clock) {
    // These are the three fake port names the tests attach to or open.
    for (const char* name : {"ttyA0", "ttyA1", "ttyMain"}) bus.add_port(name);
    // lost is the only listener, so its calls record every lost-device report as a slot and a
    // role.
    slots.router.set_listeners({&lost});
  }
  // Tests may leave the main connection open, so it is closed here, before the members are torn
  // down.
  ~SlotsTest() override { serial_close(main_conn); }

  // A connection opened on `port` but not started, as routing sees one.
  std::shared_ptr<SerialConnection> opened(const char* port) {
    auto c = std::make_shared<SerialConnection>(bus.env());
    // EXPECT is used rather than ASSERT because gtest's fatal assertions work only in functions
    // returning void.
    EXPECT_TRUE(serial_open(*c, port, 115200));
    return c;
  }

  fakes::LogCapture log;
  fakes::FakeClock bus_clock{fakes::kSerialClockStartMs};
  fakes::FakeClock probe_clock;
  fakes::FakeSerialBus bus;
  platform::Event stop;
  SerialConnection main_conn{bus.env()};
  fakes::FrameRecorder lost;  // what the frame route tells of lost devices
  DeviceSlots slots;
};

// Only roles 1 and 2 have their own words; 0, 3 and -1 all read none.
TEST(RoleWord, KnownRolesAndEverythingElse) {
  const std::pair<int, const char*> cases[] = {
      {0, "none"}, {1, "mouse"}, {2, "kbd"}, {3, "none"}, {-1, "none"}};
  for (const auto& [role, word] : cases) EXPECT_STREQ(role_word(role), word) << role;
}

// Routing: which connection serves a role, for the slot situations that matter.
TEST_F(SlotsTest, RoutingTable) {
  // kNone stands for device_for_role returning null.
  enum Pick { kSlot0, kSlot1, kMain, kNone };
  struct SlotState {
    bool has_connection;
    bool port_open;
    bool connected;
    int role;
  };
  constexpr SlotState kEmpty{false, false, false, ROLE_NONE};
  struct Case {
    const char* name;
    SlotState s0, s1;
    bool main_open;
    Pick mouse, kbd, any;
  };
  // The main connection is used only when no slot has its connected flag set. A connected slot
  // with no connection or with a closed port yields nothing for its role. One usable slot serves
  // every role. With two, a role goes to the first slot holding it, a role that no slot holds gets
  // nothing, and any goes to slot 1.
  const Case cases[] = {
      {"one keyboard slot serves every role", {true, true, true, ROLE_KBD}, kEmpty, true,
       kSlot0, kSlot0, kSlot0},
      {"one slot (1) serves every role", kEmpty, {true, true, true, ROLE_MOUSE}, false,
       kSlot1, kSlot1, kSlot1},
      {"mouse and none: keyboard finds nothing, any goes to slot 1",
       {true, true, true, ROLE_MOUSE}, {true, true, true, ROLE_NONE}, false, kSlot0, kNone, kSlot1},
      {"two mice: the first serves the mouse", {true, true, true, ROLE_MOUSE},
       {true, true, true, ROLE_MOUSE}, false, kSlot0, kNone, kSlot1},
      {"mouse and keyboard each serve their own", {true, true, true, ROLE_MOUSE},
       {true, true, true, ROLE_KBD}, true, kSlot0, kSlot1, kSlot1},
      {"keyboard in slot 0, mouse in slot 1", {true, true, true, ROLE_KBD},
       {true, true, true, ROLE_MOUSE}, false, kSlot1, kSlot0, kSlot1},
      {"no slot: the main connection serves everything", kEmpty, kEmpty, true, kMain, kMain,
       kMain},
      {"no slot and the main connection closed", kEmpty, kEmpty, false, kNone, kNone, kNone},
      {"one slot connected: the main connection is never used", {true, true, true, ROLE_NONE},
       kEmpty, true, kSlot0, kSlot0, kSlot0},
      {"connected slot whose port was closed: nothing, main or not",
       {true, false, true, ROLE_MOUSE}, kEmpty, true, kNone, kNone, kNone},
      {"connected slot without a connection", {false, false, true, ROLE_MOUSE}, kEmpty, true,
       kNone, kNone, kNone},
      {"a connection left by a failed rate change does not count", {true, true, false, ROLE_MOUSE},
       kEmpty, true, kMain, kMain, kMain},
      {"closed slot 0 beside a keyboard in slot 1", {true, false, true, ROLE_MOUSE},
       {true, true, true, ROLE_KBD}, true, kNone, kSlot1, kSlot1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connections are held for the whole case, so they outlive the routing calls and their raw
    // pointers stay comparable.
    std::shared_ptr<SerialConnection> conns[2];
    const SlotState* states[2] = {&c.s0, &c.s1};
    for (int i = 0; i < 2; ++i) {
      const SlotState& st = *states[i];
      if (st.has_connection) {
        conns[i] = opened(i == 0 ? "ttyA0" : "ttyA1");
        // Opening and then closing leaves a connection record whose port is closed.
        if (!st.port_open) serial_close(*conns[i]);
      }
      // Stores straight into the slot fields instead of calling slot_attach, so each situation is
      // set exactly.
      slots.slot[i].connection.store(conns[i]);
      slots.slot[i].role.store(st.role);
      slots.slot[i].connected.store(st.connected);
    }
    if (c.main_open) {
      ASSERT_TRUE(serial_open(main_conn, "ttyMain", 115200));
    }
    auto expect = [&](Pick pick) -> SerialConnection* {
      switch (pick) {
        case kSlot0: return conns[0].get();
        case kSlot1: return conns[1].get();
        case kMain: return &main_conn;
        case kNone: return nullptr;
      }
      return nullptr;
    };
    EXPECT_EQ(device_for_role(slots, ROLE_MOUSE).get(), expect(c.mouse)) << "mouse";
    EXPECT_EQ(device_for_role(slots, ROLE_KBD).get(), expect(c.kbd)) << "kbd";
    EXPECT_EQ(device_for_role(slots, ROLE_NONE).get(), expect(c.any)) << "any";
    // Slots and the main connection are reset so the next case starts from an empty table; conns
    // drops its connections when the iteration ends.
    for (DeviceSlot& s : slots.slot) {
      s.connected.store(false);
      s.connection.store(nullptr);
    }
    serial_close(main_conn);
  }
}

TEST_F(SlotsTest, DetachReleasesTheConnectionAndKeepsRoleAndIdentity) {
  // slot_attach returns the index of the slot it filled.
  ASSERT_EQ(slot_attach(slots, 1, "ttyA1", 115200), 1);
  DeviceSlot& s = slots.slot[1];
  // As the probe would leave it.
  s.vid.store(0x046D);
  s.pid.store(0xC077);
  s.set_product("Mouse");
  s.iface_mask.store(kIfaceBootMouse);
  s.got_info.store(true);
  s.got_config.store(true);
  s.role.store(ROLE_MOUSE);
  s.auto_role.store(true);
  s.probe_done.store(true);
  // A weak_ptr does not keep the connection alive, so expired() below shows whether the slot held
  // the last reference.
  std::weak_ptr<SerialConnection> was = s.connection.load();

  slot_detach(slots, 1);
  EXPECT_EQ(lost.calls(), std::vector<std::string>{"lost 1 1"});  // with the role it had
  EXPECT_TRUE(was.expired());  // nobody else held it: freed
  EXPECT_EQ(s.connection.load(), nullptr);
  EXPECT_FALSE(s.connected.load());
  // Detach clears the live link state: probe stage, port, baud and interface mask.
  EXPECT_EQ(s.probe_stage.load(), kProbeStageIdle);
  EXPECT_EQ(s.port_name(), "");
  EXPECT_EQ(s.baud.load(), 0u);
  EXPECT_EQ(s.iface_mask.load(), 0);
  // Kept for the device list.
  EXPECT_EQ(s.role.load(), ROLE_MOUSE);
  EXPECT_TRUE(s.auto_role.load());
  EXPECT_EQ(s.vid.load(), 0x046D);
  EXPECT_EQ(s.pid.load(), 0xC077);
  EXPECT_EQ(s.product(), "Mouse");
  EXPECT_TRUE(s.probe_done.load());
  EXPECT_TRUE(s.got_info.load());
  EXPECT_TRUE(s.got_config.load());
  // The port is free again.
  EXPECT_TRUE(serial_open(main_conn, "ttyA1", 115200));
}

// Detaching an empty slot, or any index outside 0..1, reports nothing. Only the one real detach
// reports, as slot 0 with role 0, because a fresh attach has no role.
TEST_F(SlotsTest, DetachWithoutConnectionOrOutOfRangeCallsNoHandler) {
  slot_detach(slots, 0);
  slot_detach(slots, 2);
  slot_detach(slots, -1);
  ASSERT_EQ(slot_attach(slots, 0, "ttyA0", 115200), 0);
  slot_detach(slots, 0);
  slot_detach(slots, 0);  // already empty
  EXPECT_EQ(lost.calls(), std::vector<std::string>{"lost 0 0"});
}

TEST_F(SlotsTest, DetachWithoutListenersStillReleases) {
  // With no listener the report has nowhere to go, yet the connection is still dropped.
  slots.router.set_listeners({});
  ASSERT_EQ(slot_attach(slots, 0, "ttyA0", 115200), 0);
  slot_detach(slots, 0);
  EXPECT_EQ(slots.slot[0].connection.load(), nullptr);
}

TEST_F(SlotsTest, ASenderKeepsADetachedConnectionAlive) {
  ASSERT_EQ(slot_attach(slots, 0, "ttyA0", 115200), 0);
  // device_for_role hands out a shared_ptr, so held keeps the connection object alive after the
  // detach.
  std::shared_ptr<SerialConnection> held = device_for_role(slots, ROLE_MOUSE);
  ASSERT_NE(held, nullptr);
  slot_detach(slots, 0);
  // Closed but still a valid record: the send fails instead of touching freed memory.
  EXPECT_FALSE(held->is_open());
  EXPECT_FALSE(serial_send_json(*held, "{\"cmd\":30,\"x\":1,\"y\":0,\"c\":1}"));
  EXPECT_EQ(device_for_role(slots, ROLE_MOUSE), nullptr);
}

TEST_F(SlotsTest, SetRole) {
  struct Case {
    int slot, role;
    bool ok;
  };
  // Valid slots are 0 and 1 and valid roles are 0 to 2; a value outside either range is refused.
  const Case cases[] = {{0, 1, true}, {1, 2, true}, {0, 0, true}, {2, 1, false},
                        {-1, 1, false}, {0, 3, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slot << "/" << c.role);
    EXPECT_EQ(slot_set_role(slots, c.slot, c.role), c.ok);
  }
}

TEST_F(SlotsTest, RoleByHandStopsTheProbeAndRoleZeroRestartsIt) {
  ASSERT_EQ(slot_attach(slots, 0, "ttyA0", 115200), 0);
  DeviceSlot& s = slots.slot[0];
  s.auto_role.store(true);
  s.ambiguous.store(true);
  s.got_info.store(true);
  s.got_config.store(true);
  s.probe_stage.store(kProbeStageConfigSent);

  // A role set by hand marks the slot manual and probe-done and clears the auto and ambiguous
  // flags.
  ASSERT_TRUE(slot_set_role(slots, 0, ROLE_KBD));
  EXPECT_EQ(s.role.load(), ROLE_KBD);
  EXPECT_TRUE(s.manual.load());
  EXPECT_TRUE(s.probe_done.load());
  EXPECT_FALSE(s.auto_role.load());
  EXPECT_FALSE(s.ambiguous.load());
  EXPECT_TRUE(s.got_info.load());  // untouched by a role set by hand

  // Role 0 restarts probing: the gathered info and the stage are cleared, and the deadline is
  // taken from the probe clock, 50000 + 5000 = 55000.
  probe_clock.set_ticks(50000);
  ASSERT_TRUE(slot_set_role(slots, 0, ROLE_NONE));
  EXPECT_EQ(s.role.load(), ROLE_NONE);
  EXPECT_FALSE(s.manual.load());
  EXPECT_FALSE(s.probe_done.load());
  EXPECT_FALSE(s.got_info.load());
  EXPECT_FALSE(s.got_config.load());
  EXPECT_EQ(s.probe_stage.load(), kProbeStageIdle);
  EXPECT_EQ(s.probe_deadline.load(), 55000u);
}

// The limit counts characters, not bytes: six three-byte characters and nine ASCII ones make 15
// characters in 27 bytes.
TEST_F(SlotsTest, PortNameKeepsFifteenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"ttyA0", "ttyA0"},
      {"ttyUSB_long_name_0123", "ttyUSB_long_nam"},
      {"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
       "0123456789ab",
       "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
       "012345678"},
  };
  for (const auto& [in, kept] : cases) {
    slots.slot[0].set_port_name(in);
    EXPECT_EQ(slots.slot[0].port_name(), kept);
  }
}

// Builds one expected list item in the field order slot_list_json uses. Nothing is escaped here,
// so callers pass product text that is already escaped.
std::string item(int dev, const char* role, bool is_auto, bool connected, const char* port,
                 unsigned baud, int vid, int pid, const char* product, int mask, int done) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"dev\":%d,\"role\":\"%s\",\"auto\":%s,\"connected\":%s,\"port\":\"%s\","
                "\"baud\":%u,\"vid\":%d,\"pid\":%d,\"product\":\"%s\",\"ifaceMask\":%d,"
                "\"probeDone\":%d}",
                dev, role, is_auto ? "true" : "false", connected ? "true" : "false", port, baud,
                vid, pid, product, mask, done);
  return buf;
}

TEST_F(SlotsTest, DeviceListBodies) {
  // Empty slots report zeros throughout. slot_list_json returns the devices member without the
  // enclosing braces.
  const std::string empty0 = item(0, "none", false, false, "", 0, 0, 0, "", 0, 0);
  const std::string empty1 = item(1, "none", false, false, "", 0, 0, 0, "", 0, 0);
  EXPECT_EQ(slot_list_json(slots), "\"devices\":[" + empty0 + "," + empty1 + "]");

  // A fresh attach reports -1 for vid and pid until they are set, with role none and the probe not
  // done.
  ASSERT_EQ(slot_attach(slots, 1, "ttyA1", 115200), 1);
  EXPECT_EQ(slot_list_json(slots),
            "\"devices\":[" + empty0 + "," +
                item(1, "none", false, true, "ttyA1", 115200, -1, -1, "", 0, 0) + "]");

  slots.slot[1].vid.store(1133);
  slots.slot[1].pid.store(49271);
  // The quotes and the backslash come back escaped, and kIfaceBootMouse shows as mask 2.
  slots.slot[1].set_product("G \"Pro\" \\ Mouse");
  slots.slot[1].iface_mask.store(kIfaceBootMouse);
  slots.slot[1].role.store(ROLE_MOUSE);
  slots.slot[1].auto_role.store(true);
  slots.slot[1].probe_done.store(true);
  EXPECT_EQ(slot_list_json(slots),
            "\"devices\":[" + empty0 + "," +
                item(1, "mouse", true, true, "ttyA1", 115200, 1133, 49271,
                     "G \\\"Pro\\\" \\\\ Mouse", 2, 1) +
                "]");

  // Detach clears the port, the baud, the connected flag and the mask, and keeps the role, the
  // auto flag, the ids, the product and probeDone.
  slot_detach(slots, 1);
  EXPECT_EQ(slot_list_json(slots),
            "\"devices\":[" + empty0 + "," +
                item(1, "mouse", true, false, "", 0, 1133, 49271, "G \\\"Pro\\\" \\\\ Mouse", 0,
                     1) +
                "]");

  // Set by hand: auto clear, probe done.
  ASSERT_EQ(slot_attach(slots, 0, "ttyA0", 115200), 0);
  ASSERT_TRUE(slot_set_role(slots, 0, ROLE_KBD));
  EXPECT_EQ(slot_list_json(slots),
            "\"devices\":[" + item(0, "kbd", false, true, "ttyA0", 115200, -1, -1, "", 0, 1) +
                "," +
                item(1, "mouse", true, false, "", 0, 1133, 49271, "G \\\"Pro\\\" \\\\ Mouse", 0,
                     1) +
                "]");
}

TEST_F(SlotsTest, DeviceListStaysValidWithTextsThatDoNotFit) {
  // Control characters escape to six bytes each: two such items cannot fit 1023 bytes.
  const std::string port(31, '\x01');
  const std::string product(47, '\x02');
  for (DeviceSlot& s : slots.slot) {
    // Cutting the port to 15 characters first keeps both ports whole, so the count below expects 2
    // × 15 = 30 escapes.
    s.set_port_name(port.substr(0, 15));
    s.set_product(product);
    s.vid.store(-2147483647 - 1);
    s.pid.store(-2147483647 - 1);
    s.iface_mask.store(-2147483647 - 1);
    s.baud.store(4000000);
  }
  // The body must stay under kSlotListSize, parse as JSON once wrapped in braces, hold both items,
  // and close its array.
  const std::string body = slot_list_json(slots);
  EXPECT_LE(body.size(), kSlotListSize - 1);
  EXPECT_TRUE(JsonCheck::valid("{" + body + "}")) << body;
  EXPECT_NE(body.find("{\"dev\":0,"), std::string::npos);
  EXPECT_NE(body.find(",{\"dev\":1,"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 2), "}]");
  // Both ports whole; the first product whole, the second shortened.
  auto count = [&body](const std::string& what) {
    size_t n = 0;
    // Counts occurrences by restarting the search one past each hit; this escape cannot overlap
    // itself.
    for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\\u0001"), 30u);
  // There are more escapes than one product's 47 but fewer than two full products, so the second
  // product was cut.
  EXPECT_GT(count("\\u0002"), 47u);
  EXPECT_LT(count("\\u0002"), 94u);
}

// Senders on other threads route and queue while the pipe thread attaches, re-rates and
// detaches the slots. Run under TSan: no race, no use after free.
TEST_F(SlotsTest, ConcurrentSendersWhileSlotsComeAndGo) {
  std::atomic<bool> done{false};
  std::atomic<long> routed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // Thread t asks for role t: none (meaning any), mouse and keyboard.
    senders.emplace_back([&, t] {
      const int role = t % 3;
      while (!done.load()) {
        // The shared_ptr keeps the connection alive while it sends, even if the main thread
        // detaches its slot meanwhile.
        if (std::shared_ptr<SerialConnection> c = device_for_role(slots, role)) {
          serial_send_json(*c, "{\"cmd\":30,\"x\":1,\"y\":-1,\"c\":1}");
          ++routed;
        }
        // Readers of the table beside the senders.
        (void)slot_list_json(slots);
      }
    });
  }
  // With the main connection open and started, senders have a route whenever no slot is connected,
  // so routed can grow between attaches as well.
  ASSERT_TRUE(serial_open(main_conn, "ttyMain", 115200));
  ASSERT_TRUE(serial_start(main_conn, &stop));
  // The 20 rounds alternate between the slots. Every 5th round switches the rate and every 3rd
  // detaches the other slot, so attach, role change, rate switch, probe and detach all interleave
  // with the senders.
  for (int round = 0; round < 20; ++round) {
    const int slot = round % 2;
    ASSERT_EQ(slot_attach(slots, slot, slot == 0 ? "ttyA0" : "ttyA1", 115200), slot);
    slot_set_role(slots, slot, round % 3);
    if (round % 5 == 0) slot_switch_baud(slots, slot, 921600);
    probe_tick(slots, slot);
    if (round % 3 == 0) slot_detach(slots, 1 - slot);
  }
  // Both slots are detached before the senders stop, so the final detaches also race with sends.
  slot_detach(slots, 0);
  slot_detach(slots, 1);
  done.store(true);
  for (std::thread& t : senders) t.join();
  EXPECT_GT(routed.load(), 0);
  EXPECT_EQ(slots.slot[0].connection.load(), nullptr);
  EXPECT_EQ(slots.slot[1].connection.load(), nullptr);
}

}  // namespace
}  // namespace zarn
