// Attach with its check and fall-back to detection, rate changes of a slot, the identity
// probe (its requests, parsers, role decisions and time-out) and role by data.
#include "device/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/slots.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_serial_port.h"
#include "fakes/frame_recorder.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;
// The only port the test bus knows; the expected log lines in the tables spell it out as ttyP0.
constexpr const char* kPort = "ttyP0";

// Two upper-case digits per byte, high half first: {0x09, 0x2A} gives "092A". The parser test
// lower-cases this output itself.
std::string hex(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// total goes in little-endian at bytes 2 and 3, so 34 gives 34, 0 and 0xFFFF gives 0xFF, 0xFF. The
// interface count goes in byte 4.
Bytes config_header(uint16_t total, uint8_t interfaces) {
  return {9, 2, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8), interfaces, 1, 0, 0xA0, 0x32};
}
// Nine bytes, with number at index 2 and cls, subclass and protocol at 5, 6 and 7. The parser test
// edits these in place at offset 9 plus the index.
Bytes interface(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol) {
  return {9, 4, number, 0, 1, cls, subclass, protocol, 0};
}
const Bytes kHid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x34, 0};
// Seven bytes, with the address at index 2.
Bytes endpoint(uint8_t address) { return {7, 5, address, 3, 8, 0, 1}; }

// USB configuration descriptors of the three kinds of device.
const Bytes kMouse = concat({config_header(34, 1), interface(0, 3, 1, 2), kHid, endpoint(0x81)});
// Laid out like kMouse and differing only in the protocol argument, 1 here and 2 there. The total
// is 9 + 9 + 9 + 7 = 34, the value its header carries.
const Bytes kKeyboard = concat({config_header(34, 1), interface(0, 3, 1, 1), kHid, endpoint(0x81)});
// A keyboard interface and then a mouse interface, each with its HID part and endpoint: 9 + 2 × 25
// = 59 bytes.
const Bytes kComposite = concat({config_header(59, 2), interface(0, 3, 1, 1), kHid, endpoint(0x81),
                                 interface(1, 3, 1, 2), kHid, endpoint(0x82)});

// The descriptor as hex under a top-level "hex" key.
std::string reply711(const Bytes& descriptor) {
  return "{\"code\":711,\"hex\":\"" + hex(descriptor) + "\"}";
}
// data is a JSON string that holds escaped JSON, so the parser sees keys as vid\": and not vid":.
// The "keys not escaped" case checks that difference.
std::string reply715(int vid, int pid, const std::string& product) {
  return "{\"code\":715,\"data\":\"{\\\"vid\\\":" + std::to_string(vid) + ",\\\"pid\\\":" +
         std::to_string(pid) + ",\\\"product\\\":\\\"" + product + "\\\"}\"}";
}

// The probe's clock, which can also run a step of another thread the next time the time is
// read: that puts the step inside a probe operation that has already started.
class ProbeClock : public fakes::FakeClock {
 public:
  // exchange clears the flag before the hook runs. The hook therefore runs only once, even when
  // its own thread reads the clock while it is running.
  uint32_t tick32() override {
    if (armed_.exchange(false)) hook_();
    return FakeClock::tick32();
  }
  // Set before any other thread reads the clock.
  void on_next_read(std::function<void()> hook) {
    // The hook is stored before the flag is raised, so a reader that sees the flag also sees the
    // hook.
    hook_ = std::move(hook);
    armed_.store(true);
  }

 private:
  std::function<void()> hook_;
  std::atomic<bool> armed_{false};
};

// A step of another thread, run from inside an operation already under way: start() (from a
// clock hook) runs it and waits a short while, so a step that has to wait for the operation
// ends after it; finish() joins it.
class Interloper {
 public:
  explicit Interloper(std::function<void()> step) : step_(std::move(step)) {}
  // Joins on destruction, because destroying a std::thread that is still joinable ends the
  // program.
  ~Interloper() { finish(); }
  void start() {
    // The future becomes ready when the step returns. wait_for gives up after 200 ms, so a step
    // blocked behind the running operation lets start return and finishes later.
    std::packaged_task<void()> task(step_);
    std::future<void> done = task.get_future();
    thread_ = std::thread(std::move(task));
    done.wait_for(std::chrono::milliseconds(200));
  }
  void finish() {
    // Safe to call twice, once by the test and again by the destructor, because only a joinable
    // thread is joined.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> step_;
  std::thread thread_;
};

// One device on one fake port, a slot table around it and a probe clock the test moves.
struct Rig {
  // The script can change the device's behaviour before anything opens the port.
  explicit Rig(uint32_t device_rate = 115200,
               const std::function<void(fakes::DeviceScript&)>& script = {})
      : bus(bus_clock, log.log()), slots(nullptr, &stop, bus.env(), BaudTiming{}, &clock) {
    // An attach at 20000 ticks sets the probe deadline 5000 later, at 25000, the value SlotAttach
    // checks.
    clock.set_ticks(20000);
    fakes::DeviceScript& d = bus.add_port(kPort);
    d.rate = device_rate;
    if (script) script(d);
    // frames records each frame that reaches the listeners, in the form "frame SLOT PAYLOAD" that
    // data_now returns.
    slots.router.set_listeners({&frames});
  }
  // A received payload, as the slot's reader hands it over.
  void receive(const std::string& payload, int slot = 0) {
    // Goes the way a frame from the reader goes: the router offers it to the probe first, and only
    // what the probe does not take reaches frames.
    slots.router.slot_frame(slot, reinterpret_cast<const uint8_t*>(payload.data()),
                            static_cast<int>(payload.size()));
  }
  // The frames the listeners heard: "frame SLOT PAYLOAD".
  std::vector<std::string> data_now() { return frames.calls(); }
  // The payloads in the order the device heard them, without their rates.
  std::vector<std::string> heard_payloads() {
    std::vector<std::string> out;
    for (const fakes::HeardFrame& f : bus.heard(kPort)) out.push_back(f.payload);
    return out;
  }
  DeviceSlot& s0() { return slots.slot[0]; }

  fakes::LogCapture log;
  fakes::FakeClock bus_clock{fakes::kSerialClockStartMs};
  ProbeClock clock;
  fakes::FakeSerialBus bus;
  platform::Event stop;
  fakes::FrameRecorder frames;  // outlives the slots' reader threads
  // Declared last, so it is built after the log, clocks, bus, stop event and recorder it uses, and
  // destroyed first.
  DeviceSlots slots;
};

// Sends a command on the connection; the rate the device heard it at, 0 when not heard.
uint32_t heard_rate_of(Rig& r, SerialConnection& c, const std::string& payload) {
  // The write count taken before sending means the wait below looks for this command's write, not
  // an earlier one.
  const size_t writes = r.bus.writes(kPort).size();
  if (!serial_send_json(c, payload.c_str()) || !r.bus.wait_writes(kPort, writes + 1)) return 0;
  const auto heard = r.bus.heard(kPort);
  // Checking the last payload keeps an earlier write from being taken for this command.
  if (heard.empty() || heard.back().payload != payload) return 0;
  return heard.back().rate;
}

// ---------------------------------------------------------------------------------------
// Attach

TEST(SlotAttach, AtTheRightRate) {
  Rig r;
  // 0 means attached. The check command was answered at the requested rate, so no detection ran.
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  const auto opens = r.bus.opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].baud, 115200u);
  // One purge of the port before the check command goes out.
  EXPECT_EQ(r.bus.purges(), 1);
  ASSERT_FALSE(r.bus.read_waits().empty());
  // The first read is the check's, and it waits kAttachCheckWaitMs.
  EXPECT_EQ(r.bus.read_waits().front(), kAttachCheckWaitMs);
  // Only the check command has gone out; no tick has run, so the probe has asked nothing yet.
  EXPECT_EQ(r.heard_payloads(), std::vector<std::string>{"{\"cmd\":132}"});
  // Attach writes its lines only when it falls back to detection.
  EXPECT_TRUE(r.log.lines_starting("DEVICE attach").empty());

  DeviceSlot& s = r.s0();
  EXPECT_TRUE(s.connected.load());
  EXPECT_NE(s.connection.load(), nullptr);
  EXPECT_EQ(s.port_name(), kPort);
  EXPECT_EQ(s.baud.load(), 115200u);
  EXPECT_EQ(s.role.load(), ROLE_NONE);
  EXPECT_FALSE(s.auto_role.load());
  EXPECT_FALSE(s.manual.load());
  EXPECT_FALSE(s.probe_done.load());
  EXPECT_EQ(s.probe_stage.load(), kProbeStageIdle);
  // 20000 ticks at attach plus the 5000 ms window.
  EXPECT_EQ(s.probe_deadline.load(), 25000u);
  // vid and pid stay -1 until a 715 reply is parsed.
  EXPECT_EQ(s.vid.load(), -1);
  EXPECT_EQ(s.pid.load(), -1);
  EXPECT_EQ(s.product(), "");
  EXPECT_EQ(s.iface_mask.load(), 0);
}

TEST(SlotAttach, CheckAndFallBack) {
  struct Case {
    const char* name;
    uint32_t device_rate;
    bool answers;
    uint32_t reply_delay_ms;
    bool stuck_reads;
    uint32_t requested;
    int result;
    uint32_t rate_in_use;
    std::vector<std::string> lines;
  };
  // A 50 ms reply delay outlasts the check's read, so the check fails even at the right rate and
  // detection finds the device. A read that does not return in time is cancelled, and a reply it
  // did return still counts, with no log lines. A rate of 0 skips the check, sends nothing and
  // leaves baud at 0.
  const Case cases[] = {
      {"wrong rate: detected", 921600, true, 0, false, 115200, 0, 921600,
       {"DEVICE attach slot=0 ttyP0 baud=115200 无应答，改自动探测",
        "DEVICE attach slot=0 ttyP0 实际速率=921600（请求 115200）"}},
      {"answers after the check's read: detected at the same rate", 460800, true, 50, false,
       460800, 0, 460800,
       {"DEVICE attach slot=0 ttyP0 baud=460800 无应答，改自动探测",
        "DEVICE attach slot=0 ttyP0 实际速率=460800（请求 460800）"}},
      {"no answer at any rate", 115200, false, 0, false, 115200, -1, 0,
       {"DEVICE attach slot=0 ttyP0 baud=115200 无应答，改自动探测",
        "DEVICE attach slot=0 ttyP0 自动探测也失败"}},
      {"the check's read outlasts its wait: cancelled, and what it returned counts", 115200,
       true, 50, true, 115200, 0, 115200, {}},
      {"the check's read outlasts its wait and returns nothing", 115200, false, 0, true, 115200,
       -1, 0,
       {"DEVICE attach slot=0 ttyP0 baud=115200 无应答，改自动探测",
        "DEVICE attach slot=0 ttyP0 自动探测也失败"}},
      {"rate 0: no check", 115200, true, 0, false, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.device_rate, [&c](fakes::DeviceScript& d) {
      d.answer_probe = c.answers;
      d.reply_delay_ms = c.reply_delay_ms;
    });
    // Reads stick only during the attach and are released at once, so the commands sent after it
    // are read normally.
    r.bus.set_stuck_reads(c.stuck_reads);
    EXPECT_EQ(slot_attach(r.slots, 0, kPort, c.requested), c.result);
    r.bus.set_stuck_reads(false);
    EXPECT_EQ(r.log.lines_starting("DEVICE attach"), c.lines);
    EXPECT_EQ(r.s0().baud.load(), c.rate_in_use);
    EXPECT_EQ(r.s0().connected.load(), c.result == 0);
    EXPECT_EQ(r.s0().connection.load() != nullptr, c.result == 0);
    // A stuck read has to be cancelled at least once for attach to go on.
    if (c.stuck_reads) {
      EXPECT_GE(r.bus.cancels(), 1);
    }
    if (c.requested == 0) {
      EXPECT_TRUE(r.bus.heard(kPort).empty());
    }
    // A rate of 0 leaves no known rate to send at, so that case is not checked here.
    if (c.result == 0 && c.rate_in_use != 0) {
      // The connection runs at the rate in use: a command reaches the device.
      EXPECT_EQ(heard_rate_of(r, *r.s0().connection.load(), "{\"cmd\":62}"), c.rate_in_use);
    }
  }
}

TEST(SlotAttach, Refusals) {
  Rig r;
  // Slots 2 and -1 lie outside the table and an empty name is refused; none of these opens the
  // port.
  EXPECT_EQ(slot_attach(r.slots, 2, kPort, 115200), -1);
  EXPECT_EQ(slot_attach(r.slots, -1, kPort, 115200), -1);
  EXPECT_EQ(slot_attach(r.slots, 0, "", 115200), -1);
  EXPECT_TRUE(r.bus.opens().empty());
  // An unknown port gets as far as the open, which fails and logs the bus's failure line; slot 1
  // stays empty.
  EXPECT_EQ(slot_attach(r.slots, 1, "ttyNone", 115200), -1);
  EXPECT_EQ(r.log.lines(), std::vector<std::string>{"SERIAL open FAILED ttyNone baud=115200 gle=2"});
  EXPECT_FALSE(r.slots.slot[1].connected.load());
  EXPECT_EQ(r.slots.slot[1].connection.load(), nullptr);
}

TEST(SlotAttach, AnOccupiedSlotIsDetachedFirst) {
  Rig r;

  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  // A weak pointer, so the test itself does not keep the first connection alive.
  std::weak_ptr<SerialConnection> first = r.s0().connection.load();
  // The second attach detaches first: listeners hear "lost 0 0", the first connection is freed and
  // the port can be opened again.
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);  // same port: free again after the detach
  EXPECT_EQ(r.frames.calls(), std::vector<std::string>{"lost 0 0"});
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(r.s0().connected.load());
}

// The connection's threads cannot be started: nothing is attached, the port is free again.
TEST(SlotAttach, AStartThatFailsLeavesTheSlotEmpty) {
  // 0 makes the first start fail (the writer) and 1 the second (the reader).
  for (int starts_before_failure : {0, 1}) {  // the writer, the reader
    SCOPED_TRACE(starts_before_failure);
    Rig r;
    r.bus.fail_thread_start_after(starts_before_failure);
    EXPECT_EQ(slot_attach(r.slots, 0, kPort, 115200), -1);
    EXPECT_EQ(r.log.lines_starting("SERIAL start"), std::vector<std::string>{"SERIAL start FAILED ttyP0"});
    EXPECT_FALSE(r.s0().connected.load());
    EXPECT_FALSE(r.s0().connection.load());
    EXPECT_EQ(r.s0().port_name(), "");
    EXPECT_EQ(r.s0().baud.load(), 0u);
    // No slot is left that could serve the mouse role.
    EXPECT_FALSE(device_for_role(r.slots, ROLE_MOUSE));
    // Closed, not just forgotten: the port opens again, and then the slot works.
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    EXPECT_EQ(heard_rate_of(r, *r.s0().connection.load(), "{\"cmd\":62}"), 115200u);
  }
}

// ---------------------------------------------------------------------------------------
// Rate change of a slot

TEST(SlotSwitchBaud, Outcomes) {
  struct Case {
    const char* name;
    bool attach;
    bool device_follows;
    std::function<void(Rig&)> before;
    uint32_t rate;
    SlotBaudOutcome outcome;
    std::vector<std::string> lines;
    uint32_t baud_after;
    bool connected_after;
    bool probe_rearmed;
    bool got_flags_kept;
  };
  // The line logged for every attempt that reaches the device. Invalid and unchanged rates are
  // refused before it.
  const std::string switch_line = "DEVICE slot=0 switch baud 115200 -> 921600";
  // A switch re-arms the probe and clears both got flags. A revert re-arms the probe but keeps the
  // flags. Two failed opens end in kFailed with the old rate, no connection in use and the
  // connection object kept. Invalid and unchanged rates touch neither the probe nor the device.
  const Case cases[] = {
      {"empty slot", false, true, nullptr, 921600, SlotBaudOutcome::kNotConnected, {}, 0, false,
       false, true},
      {"slot marked not connected", true, true, [](Rig& r) { r.s0().connected.store(false); },
       921600, SlotBaudOutcome::kNotConnected, {}, 115200, false, false, true},
      {"rate outside the table", true, true, nullptr, 9600, SlotBaudOutcome::kInvalidRate, {},
       115200, true, false, true},
      {"same rate", true, true, nullptr, 115200, SlotBaudOutcome::kUnchanged, {}, 115200, true,
       false, true},
      {"switched", true, true, nullptr, 921600, SlotBaudOutcome::kSwitched, {switch_line}, 921600,
       true, true, false},
      {"refused by the device: reverted", true, false, nullptr, 921600, SlotBaudOutcome::kReverted,
       {switch_line, "DEVICE slot=0 baud 921600 unsupported, reverted to 115200"}, 115200, true,
       true, true},
      {"port gone on reopen: failed", true, true,
       [](Rig& r) { r.bus.fail_next_opens(kPort, 2); }, 921600, SlotBaudOutcome::kFailed,
       {switch_line}, 115200, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(115200, [&c](fakes::DeviceScript& d) { d.follow_switch = c.device_follows; });
    if (c.attach) {
      ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
      // A probe that had finished before the change.
      r.s0().got_info.store(true);
      r.s0().got_config.store(true);
      r.s0().probe_stage.store(kProbeStageConfigSent);
      r.s0().probe_done.store(true);
    }
    if (c.before) c.before(r);
    // A switch at 70000 ticks puts the re-armed deadline at 75000.
    r.clock.set_ticks(70000);
    EXPECT_EQ(slot_switch_baud(r.slots, 0, c.rate), c.outcome);
    EXPECT_EQ(r.log.lines_starting("DEVICE slot="), c.lines);
    EXPECT_EQ(r.s0().baud.load(), c.baud_after);
    EXPECT_EQ(r.s0().connected.load(), c.connected_after);
    EXPECT_EQ(r.s0().connection.load() != nullptr, c.attach);  // kept even after a failure
    if (c.probe_rearmed) {
      EXPECT_FALSE(r.s0().probe_done.load());
      EXPECT_EQ(r.s0().probe_stage.load(), kProbeStageIdle);
      EXPECT_EQ(r.s0().probe_deadline.load(), 75000u);
    } else if (c.attach) {
      EXPECT_TRUE(r.s0().probe_done.load());
    }
    if (c.attach) {
      EXPECT_EQ(r.s0().got_info.load(), c.got_flags_kept);
      EXPECT_EQ(r.s0().got_config.load(), c.got_flags_kept);
    }
    if (c.outcome == SlotBaudOutcome::kInvalidRate || c.outcome == SlotBaudOutcome::kUnchanged) {
      // Nothing beyond the attach check was sent: the rate was never tried on the device.
      EXPECT_EQ(r.heard_payloads(), std::vector<std::string>{"{\"cmd\":132}"});
    }
    if (c.outcome == SlotBaudOutcome::kSwitched || c.outcome == SlotBaudOutcome::kReverted) {
      // Restarted at the rate it reports.
      EXPECT_EQ(heard_rate_of(r, *r.s0().connection.load(), "{\"cmd\":62}"), c.baud_after);
    }
  }
}

// The rate changed (or went back), but the connection's threads cannot be started again: the
// slot is no longer connected and its port is closed.
TEST(SlotSwitchBaud, AStartThatFailsAfterTheChangeFails) {
  struct Case {
    const char* name;
    bool device_follows;
    uint32_t baud_after;
  };
  const Case cases[] = {{"after a switch", true, 921600}, {"after a revert", false, 115200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(115200, [&c](fakes::DeviceScript& d) { d.follow_switch = c.device_follows; });
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    // Every thread start from here on fails, so the restart after the change or the revert cannot
    // succeed.
    r.bus.fail_thread_start_after(0);
    EXPECT_EQ(slot_switch_baud(r.slots, 0, 921600), SlotBaudOutcome::kFailed);
    EXPECT_EQ(r.log.lines_starting("SERIAL start"), std::vector<std::string>{"SERIAL start FAILED ttyP0"});
    EXPECT_FALSE(r.s0().connected.load());
    const std::shared_ptr<SerialConnection> conn = r.s0().connection.load();
    ASSERT_NE(conn, nullptr);  // kept until the slot is detached or attached again
    EXPECT_FALSE(conn->is_open());
    // Where the device ended up: the new rate after a switch, the old one after a revert.
    EXPECT_EQ(r.bus.device_rate(kPort), c.baud_after);
    // No slot is connected, so not even ROLE_NONE finds a device.
    EXPECT_FALSE(device_for_role(r.slots, ROLE_NONE));
  }
}

// The device moves, but its answer at the new rate is lost: it is told to move back, at the
// rate it moved to, and the slot goes on at the old rate.
TEST(SlotSwitchBaud, ADeviceThatMovedIsToldToMoveBack) {
  // The device follows the switch, but its check reply at 921600 never arrives.
  Rig r(115200, [](fakes::DeviceScript& d) { d.probe_reply_lost_at = 921600; });
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  const SlotBaudOutcome outcome = slot_switch_baud(r.slots, 0, 921600);
  // A check, the switch at the old rate, an unanswered check at the new rate, the order to move
  // back sent at the new rate, and then an answered check at the old rate.
  EXPECT_EQ(r.bus.heard(kPort), (std::vector<fakes::HeardFrame>{
                                    {"{\"cmd\":132}", 115200},
                                    {"{\"cmd\":133,\"baud\":921600}", 115200},
                                    {"{\"cmd\":132}", 921600},
                                    {"{\"cmd\":133,\"baud\":115200}", 921600},
                                    {"{\"cmd\":132}", 115200}}));
  EXPECT_EQ(r.bus.device_rate(kPort), 115200u);
  ASSERT_EQ(outcome, SlotBaudOutcome::kReverted);
  EXPECT_EQ(r.log.lines_starting("DEVICE slot="),
            (std::vector<std::string>{"DEVICE slot=0 switch baud 115200 -> 921600",
                                      "DEVICE slot=0 baud 921600 unsupported, reverted to 115200"}));
  EXPECT_EQ(r.s0().baud.load(), 115200u);
  EXPECT_TRUE(r.s0().connected.load());
  EXPECT_EQ(heard_rate_of(r, *r.s0().connection.load(), "{\"cmd\":62}"), 115200u);
}

// ---------------------------------------------------------------------------------------
// Probe requests and the timer

TEST(ProbeTimerTick, HandledOnlyAfterAFullStep) {
  struct Case {
    uint32_t last, now;
    bool handled;
  };
  // One step is 100 ms: 99 ms is too soon, and no time passing counts as too soon. Across the
  // wrap, 0xFFFFFFF0 to 0x50 is 16 + 80 = 96 ms, too soon, while to 0x60 it is 16 + 96 = 112 ms.
  const Case cases[] = {
      {1000, 1099, false}, {1000, 1100, true}, {1000, 1000, false},
      {0xFFFFFFF0u, 0x50, false}, {0xFFFFFFF0u, 0x60, true},  // across the wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " -> " << c.now);
    Rig r;
    uint32_t last = c.last;
    EXPECT_EQ(probe_timer_tick(r.slots, c.now, &last), c.handled);
    // last moves only on a handled tick, so short gaps add up toward the next step.
    EXPECT_EQ(last, c.handled ? c.now : c.last);
  }
}

TEST(ProbeTick, SendsEachRequestOnceOnConsecutiveTicks) {
  Rig r;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  uint32_t last = 0;
  // Nine calls, of which five are handled (20100, 20200 … 20500). The stage still ends at
  // ConfigSent, so each request goes out only once.
  for (uint32_t now = 20100; now <= 20500; now += 50) {
    probe_timer_tick(r.slots, now, &last);  // every other one is too soon
  }
  EXPECT_EQ(r.s0().probe_stage.load(), kProbeStageConfigSent);
  // Anything the ticks queued is written before this marker.
  ASSERT_TRUE(serial_send_json(*r.s0().connection.load(), "{\"cmd\":1}"));
  // Four writes: the attach check, 715, 711 and the marker.
  ASSERT_TRUE(r.bus.wait_writes(kPort, 4));
  EXPECT_EQ(r.heard_payloads(),
            (std::vector<std::string>{"{\"cmd\":132}", "{\"cmd\":715}", "{\"cmd\":711}", "{\"cmd\":1}"}));
}

TEST(ProbeTick, NothingForEmptyDoneAutoOrDisconnectedSlots) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
  };
  const Case cases[] = {
      {"empty slot", [](Rig& r) { slot_detach(r.slots, 0); }},
      {"role set by hand", [](Rig& r) { slot_set_role(r.slots, 0, ROLE_MOUSE); }},
      {"role decided automatically", [](Rig& r) { r.s0().auto_role.store(true); }},
      {"not connected", [](Rig& r) { r.s0().connected.store(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    std::shared_ptr<SerialConnection> conn = r.s0().connection.load();
    c.setup(r);
    probe_tick(r.slots, 0);
    // 10000 ms is well past the 25000 deadline, so even the time-out would have fired on a slot
    // that was still probing.
    r.clock.advance(10000);
    probe_tick(r.slots, 0);
    EXPECT_EQ(r.s0().probe_stage.load(), kProbeStageIdle);
    EXPECT_TRUE(r.log.lines_starting("PROBE").empty());
    probe_tick(r.slots, 2);  // out of range: ignored
  }
}

TEST(ProbeTick, DeadlineComparedAcrossTheTickWrap) {
  Rig r;
  r.clock.set_ticks(0xFFFFF000u);
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  EXPECT_EQ(r.s0().probe_deadline.load(), 0xFFFFF000u + 5000u);  // wrapped: 904
  r.clock.set_ticks(0xFFFFFF00u);
  // The first tick sends the 715 request and moves the stage to InfoSent.
  probe_tick(r.slots, 0);
  EXPECT_EQ(r.s0().probe_stage.load(), kProbeStageInfoSent);
  r.clock.set_ticks(904);  // exactly the deadline: not yet
  probe_tick(r.slots, 0);
  // The tick at the deadline still sends the 711 request; only a tick after the deadline ends the
  // probe.
  EXPECT_EQ(r.s0().probe_stage.load(), kProbeStageConfigSent);
  EXPECT_FALSE(r.s0().probe_done.load());
  r.clock.set_ticks(905);
  probe_tick(r.slots, 0);
  EXPECT_TRUE(r.s0().probe_done.load());
  EXPECT_EQ(r.log.lines_starting("PROBE"),
            std::vector<std::string>{"PROBE timeout slot=0 gotInfo=0 gotCfg=0 mask=0 role=0"});
}

TEST(ProbeTick, ShortenedWindow) {
  Rig r;
  // With a 300 ms window the deadline is 20300, and a single tick 301 ms after the attach ends the
  // probe.
  r.slots.probe_window_ms = 300;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  r.clock.advance(301);
  probe_tick(r.slots, 0);
  EXPECT_TRUE(r.s0().probe_done.load());
}

// ---------------------------------------------------------------------------------------
// Parsers

TEST(ParseDeviceInfo, Table) {
  const std::string long_name(60, 'n');
  // 16 × 3 = 48 bytes; 47 bytes hold only 15 of the characters, that is 45 bytes.
  std::string wide;  // 16 three-byte characters: the 16th does not fit 47 bytes whole
  for (int i = 0; i < 16; ++i) wide += "\xE4\xB8\xAD";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int32_t vid, pid;
    std::string product;
  };
  // Numbers are read as decimal up to the first non-digit, so -1abc gives -1, 0x1A gives 0 and 077
  // gives 77. vid and pid are both needed, product is not. The product ends at the next quote and
  // is cut to whole characters within 47 bytes.
  const Case cases[] = {
      {"escaped reply", reply715(1133, 49271, "G Pro Mouse"), true, 1133, 49271, "G Pro Mouse"},
      {"keys not escaped: consumed, not parsed",
       "{\"code\":715,\"data\":{\"vid\":1133,\"pid\":49271,\"product\":\"G\"}}", false, 0, 0, ""},
      {"spaces around the colon", "{\"code\":715,\"data\":\"{\\\"vid\\\": 12, \\\"pid\\\" : 34}\"}",
       true, 12, 34, ""},
      {"negative and trailing text", "x vid\\\":-1abc pid\\\":7,", true, -1, 7, ""},
      {"value not a number", "vid\\\":\\\"abc\\\" pid\\\":7", false, 0, 0, ""},
      {"no pid", "vid\\\":5 product\\\":\\\"A\\\"", false, 0, 0, ""},
      {"no colon after the key", "pid\\\":6 vid\\\" 5", false, 0, 0, ""},
      {"product without a colon", "vid\\\":5 pid\\\":6 product\\\"", true, 5, 6, ""},
      {"product up to the next quote", "vid\\\":5 pid\\\":6 product\\\": \\\"Key\"board\\\"", true, 5,
       6, "Key"},
      {"product of 60 bytes keeps 47", reply715(1, 2, long_name), true, 1, 2, long_name.substr(0, 47)},
      {"product cut at a character boundary", reply715(1, 2, wide), true, 1, 2, wide.substr(0, 45)},
      {"decimal only", "vid\\\":0x1A pid\\\":077", true, 0, 77, ""},
      {"empty", "", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t vid = 0, pid = 0;
    char product[kSlotProductSize];
    // Filled with 'z' so that a product left untouched or without its terminator shows up in the
    // comparison.
    std::memset(product, 'z', sizeof product);
    EXPECT_EQ(parse_device_info(c.text.c_str(), &vid, &pid, product), c.ok);
    if (c.ok) {
      EXPECT_EQ(vid, c.vid);
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(std::string(product), c.product);
    }
  }
}

TEST(ParseConfigDescriptor, Table) {
  Bytes not_config = kMouse;
  // The type byte at index 1 changes from the 2 that config_header writes to 4.
  not_config[1] = 4;
  Bytes no_boot = kMouse;
  // Index 9 + 7 is the protocol byte of the first interface; it drops from 2 to 0.
  no_boot[9 + 7] = 0;
  Bytes mass_storage = kMouse;
  // Index 9 + 5 is the class byte of the first interface; it changes from 3 to 8.
  mass_storage[9 + 5] = 8;
  Bytes short_total = kMouse;
  // The interface spans bytes 9 to 17, ending at 18, one byte past the total of 17.
  short_total[2] = 17;  // the interface descriptor ends past wTotalLength
  // 9 + 9 = 18, so the interface ends exactly at the total length.
  const Bytes bare_interface = concat({config_header(18, 1), interface(0, 3, 1, 2)});
  Bytes short_interface = concat({config_header(18, 1), interface(0, 3, 1, 2)});
  short_interface[9] = 8;  // bLength below 9: not taken
  // A descriptor of length 0 at offset 9, so the walk stops before the mouse interface behind it.
  const Bytes zero_length = concat({config_header(34, 1), Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0},
                                    interface(0, 3, 1, 2), endpoint(0x81)});
  // Padding descriptors of 10 bytes before a mouse interface that starts at byte 499 (inside
  // the 512 decoded bytes) or at 519 (outside).
  auto padded = [](int pads) {
    // A total of 0xFFFF never limits the walk, so only the 512-byte decode limit decides. 9 + 49 ×
    // 10 = 499 puts the interface at bytes 499 to 507, inside; 51 pads put it at 519, outside.
    Bytes b = config_header(0xFFFF, 1);
    for (int i = 0; i < pads; ++i) b.insert(b.end(), {10, 0x24, 0, 0, 0, 0, 0, 0, 0, 0});
    const Bytes itf = interface(0, 3, 1, 2);
    b.insert(b.end(), itf.begin(), itf.end());
    return b;
  };
  // The same keyboard in lower-case digits, which must give the same mask.
  std::string lower = hex(kKeyboard);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int32_t mask;
  };
  // A descriptor that parses returns true even when its mask is 0. Too few bytes, a wrong type
  // byte, no hex key or no value return false. A space stops the digits after "0902", which leaves
  // too few bytes.
  const Case cases[] = {
      {"mouse", reply711(kMouse), true, kIfaceBootMouse},
      {"keyboard", reply711(kKeyboard), true, kIfaceBootKeyboard},
      {"composite", reply711(kComposite), true, kIfaceBootKeyboard | kIfaceBootMouse},
      {"lower-case digits", "{\"code\":711,\"hex\":\"" + lower + "\"}", true, kIfaceBootKeyboard},
      {"inside escaped data", "{\"code\":711,\"data\":\"{\\\"hex\\\":\\\"" + hex(kMouse) + "\\\"}\"}",
       true, kIfaceBootMouse},
      {"8 bytes", reply711(Bytes(kMouse.begin(), kMouse.begin() + 8)), false, 0},
      {"not a configuration descriptor", reply711(not_config), false, 0},
      {"HID without boot protocol", reply711(no_boot), true, 0},
      {"boot protocol outside the HID class", reply711(mass_storage), true, 0},
      {"interface ending exactly at the end", reply711(bare_interface), true, kIfaceBootMouse},
      {"interface past wTotalLength", reply711(short_total), true, 0},
      {"interface descriptor too short", reply711(short_interface), true, 0},
      {"zero-length descriptor ends the walk", reply711(zero_length), true, 0},
      {"interface within 512 bytes", reply711(padded(49)), true, kIfaceBootMouse},
      {"interface beyond 512 bytes", reply711(padded(51)), true, 0},
      {"odd digit at the end is ignored", "{\"hex\":\"" + hex(kMouse) + "A\"}", true, kIfaceBootMouse},
      {"stops at a non-hex character", "{\"hex\":\"0902 220001010080\"}", false, 0},
      {"no hex key", "{\"code\":711,\"data\":\"0902\"}", false, 0},
      {"no colon after hex", "{\"code\":711,\"hex\"}", false, 0},
      {"nothing after the colon", "{\"code\":711,\"hex\": \"", false, 0},
      {"empty value", "{\"code\":711,\"hex\":\"\"}", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -7 is a value the parser never produces, so an untouched mask would be caught.
    int32_t mask = -7;
    EXPECT_EQ(parse_config_descriptor(c.text.c_str(), &mask), c.ok);
    if (c.ok) {
      EXPECT_EQ(mask, c.mask);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Role decisions

TEST(ProbeReplies, CompleteProbeDecidesTheRole) {
  struct Case {
    const char* name;
    const Bytes* descriptor;
    bool config_first;
    int32_t role;
    bool ambiguous;
  };
  // HID class, but with subclass and protocol 0: no boot interface.
  const Bytes kNoBoot = concat({config_header(18, 1), interface(0, 3, 0, 0)});
  const Case cases[] = {
      {"mouse", &kMouse, false, ROLE_MOUSE, false},
      {"keyboard, descriptor first", &kKeyboard, true, ROLE_KBD, false},
      {"composite: none and ambiguous", &kComposite, false, ROLE_NONE, true},
      {"no boot interface", &kNoBoot, false, ROLE_NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    // The log writes vid and pid as four hex digits: 1133 is 046D and 49271 is C077.
    const std::string info = reply715(1133, 49271, "Device");
    const std::string config = reply711(*c.descriptor);
    const std::string& first = c.config_first ? config : info;
    const std::string& second = c.config_first ? info : config;
    r.receive(first);
    // One reply alone does not finish the probe, whichever of the two comes first.
    EXPECT_FALSE(r.s0().probe_done.load());
    r.receive(second);
    DeviceSlot& s = r.s0();
    EXPECT_EQ(s.role.load(), c.role);
    EXPECT_EQ(s.ambiguous.load(), c.ambiguous);
    EXPECT_TRUE(s.auto_role.load());
    EXPECT_TRUE(s.probe_done.load());
    EXPECT_EQ(s.probe_stage.load(), kProbeStageConfigSent);
    EXPECT_EQ(s.vid.load(), 1133);
    EXPECT_EQ(s.pid.load(), 49271);
    EXPECT_EQ(s.product(), "Device");
    const int mask = s.iface_mask.load();
    const std::string done = "PROBE done slot=0 mask=" + std::to_string(mask) +
                             " vid=046D pid=C077 role=" + std::to_string(c.role) +
                             " ambig=" + (c.ambiguous ? "1" : "0");
    const std::string got715 = "PROBE got715 raw=" + info;
    // The raw 711 reply is logged cut to its first 120 characters.
    const std::string got711 = "PROBE got711 raw=" + config.substr(0, 120);
    EXPECT_EQ(r.log.lines_starting("PROBE"),
              (c.config_first ? std::vector<std::string>{got711, got715, done}
                              : std::vector<std::string>{got715, got711, done}));
    // The probe took both: nothing reached the data handler. Later replies do.
    EXPECT_TRUE(r.data_now().empty());
    // Once the probe is done, a further 711 reply is no longer taken and reaches the listeners.
    r.receive(config);
    EXPECT_EQ(r.data_now(), std::vector<std::string>{"frame 0 " + config});
  }
}

TEST(ProbeReplies, TimeOutDecidesWithWhatCame) {
  struct Case {
    const char* name;
    bool info;
    std::string config;  // empty: no 711 reply
    int32_t role;
    bool auto_role;
    std::string line;
  };
  // Without the information, the time-out decides from the descriptor alone. A composite gives
  // keyboard (mask 3, role 2), while a complete probe calls it ambiguous. A descriptor that does
  // not parse is still taken, but sets neither got_config nor the role.
  const Case cases[] = {
      {"nothing came", false, "", ROLE_NONE, false,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=0 mask=0 role=0"},
      {"only the information", true, "", ROLE_NONE, false,
       "PROBE timeout slot=0 gotInfo=1 gotCfg=0 mask=0 role=0"},
      {"composite descriptor only: keyboard", false, reply711(kComposite), ROLE_KBD, true,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=1 mask=3 role=2"},
      {"mouse descriptor only", false, reply711(kMouse), ROLE_MOUSE, true,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=1 mask=2 role=1"},
      {"keyboard descriptor only", false, reply711(kKeyboard), ROLE_KBD, true,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=1 mask=1 role=2"},
      {"descriptor without boot interface", false,
       reply711(concat({config_header(18, 1), interface(0, 3, 0, 0)})), ROLE_NONE, true,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=1 mask=0 role=0"},
      {"unparsable descriptor is consumed and sets nothing", false,
       reply711(Bytes(kMouse.begin(), kMouse.begin() + 8)), ROLE_NONE, false,
       "PROBE timeout slot=0 gotInfo=0 gotCfg=0 mask=0 role=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    if (c.info) r.receive(reply715(1, 2, "x"));
    if (!c.config.empty()) r.receive(c.config);
    EXPECT_TRUE(r.data_now().empty());
    // Exactly the window brings the clock to the deadline, which is not yet past it.
    r.clock.advance(kProbeWindowMs);
    probe_tick(r.slots, 0);
    EXPECT_FALSE(r.s0().probe_done.load());
    r.clock.advance(1);
    probe_tick(r.slots, 0);
    EXPECT_TRUE(r.s0().probe_done.load());
    EXPECT_EQ(r.s0().role.load(), c.role);
    EXPECT_EQ(r.s0().auto_role.load(), c.auto_role);
    // A time-out never leaves the slot ambiguous.
    EXPECT_FALSE(r.s0().ambiguous.load());
    const auto lines = r.log.lines_starting("PROBE timeout");
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    probe_tick(r.slots, 0);  // done: no second line
    EXPECT_EQ(r.log.lines_starting("PROBE timeout").size(), 1u);
  }
}

TEST(ProbeReplies, OtherFramesAndOutOfRangeSlotsAreNotTaken) {
  Rig r;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  // A code 200 frame is not a probe reply and is not taken; neither are replies for slots 2 and
  // -1.
  EXPECT_FALSE(probe_handle_reply(r.slots, 0, "{\"code\":200,\"message\":\"ok\"}"));
  EXPECT_FALSE(probe_handle_reply(r.slots, 2, reply711(kMouse).c_str()));
  EXPECT_FALSE(probe_handle_reply(r.slots, -1, reply711(kMouse).c_str()));
  // A 715 reply that does not parse is still taken, yet sets nothing.
  EXPECT_TRUE(probe_handle_reply(r.slots, 0, "{\"code\":715,\"data\":\"garbage\"}"));
  EXPECT_FALSE(r.s0().got_info.load());
  // A payload of 1024 bytes is never offered to the probe.
  std::string big = reply711(kMouse);
  // Padded with spaces to exactly 1024 bytes.
  big.append(1024 - big.size(), ' ');
  r.receive(big);
  EXPECT_FALSE(r.s0().got_config.load());
  EXPECT_EQ(r.data_now(), std::vector<std::string>{"frame 0 " + big});
  // One byte less is.
  big.pop_back();
  // At 1023 bytes the probe takes it, so the listeners still have only the 1024-byte frame.
  r.receive(big);
  EXPECT_TRUE(r.s0().got_config.load());
  EXPECT_EQ(r.data_now().size(), 1u);
}

TEST(ProbeReplies, RepliesArriveOnTheReaderThread) {
  Rig r;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  uint32_t last = 0;
  // Two handled ticks send the 715 and 711 requests, so both replies below are expected.
  probe_timer_tick(r.slots, 20100, &last);
  probe_timer_tick(r.slots, 20200, &last);
  // The frames go in on the port's receive side, so the slot's own reader thread hands them over.
  r.bus.push_rx(kPort, fakes::wire_frame(reply711(kKeyboard)));
  r.bus.push_rx(kPort, fakes::wire_frame(reply715(0x1234, 0xABCD, "Board")));
  const std::string report = "{\"code\":200,\"message\":\"kbd\",\"data\":\"{}\"}";
  r.bus.push_rx(kPort, fakes::wire_frame(report));
  // The report is pushed last and the reader keeps the order, so by the time it arrives both
  // replies have been handled.
  ASSERT_TRUE(r.bus.wait_for([&] { return r.data_now().size() == 1; }));
  EXPECT_EQ(r.data_now(), std::vector<std::string>{"frame 0 " + report});
  EXPECT_EQ(r.s0().role.load(), ROLE_KBD);
  EXPECT_EQ(r.log.lines_starting("PROBE done"),
            std::vector<std::string>{"PROBE done slot=0 mask=1 vid=1234 pid=ABCD role=2 ambig=0"});
}

// ---------------------------------------------------------------------------------------
// Role by data

TEST(RoleByData, Table) {
  const std::string mouse = "{\"code\":200,\"message\":\"mouse\",\"data\":\"{\\\"b\\\":0}\"}";
  const std::string kbd = "{\"code\":200,\"message\":\"kbd\",\"data\":\"{\\\"n\\\":0}\"}";
  std::string long_mouse = mouse;
  // Padded to exactly 512 bytes, a length role_by_data does not look at.
  long_mouse.append(512 - long_mouse.size(), ' ');
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string payload;
    int32_t role;
    std::vector<std::string> lines;
  };
  // A report decides the role even after a complete probe, and even over an ambiguous keyboard.
  // Only a role set by hand, a disconnected slot or a frame that is not a report leaves the role
  // alone.
  const Case cases[] = {
      {"mouse report", nullptr, mouse, ROLE_MOUSE, {"PROBE role by data slot=0 kind=0 role=1"}},
      {"keyboard report", nullptr, kbd, ROLE_KBD, {"PROBE role by data slot=0 kind=1 role=2"}},
      {"after a complete probe the reports still decide",
       [](Rig& r) {
         r.s0().role.store(ROLE_KBD);
         r.s0().ambiguous.store(true);
         r.s0().probe_done.store(true);
       },
       mouse, ROLE_MOUSE, {"PROBE role by data slot=0 kind=0 role=1"}},
      {"role set by hand stays", [](Rig& r) { slot_set_role(r.slots, 0, ROLE_KBD); }, mouse,
       ROLE_KBD, {}},
      {"512 bytes are not looked at", nullptr, long_mouse, ROLE_NONE, {}},
      {"other replies", nullptr, "{\"code\":200,\"message\":\"ok\"}", ROLE_NONE, {}},
      {"slot not connected", [](Rig& r) { r.s0().connected.store(false); }, mouse, ROLE_NONE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    if (c.setup) c.setup(r);
    role_by_data(r.slots, 0, reinterpret_cast<const uint8_t*>(c.payload.data()),
                 static_cast<int>(c.payload.size()));
    EXPECT_EQ(r.s0().role.load(), c.role);
    EXPECT_EQ(r.log.lines_starting("PROBE role by data"), c.lines);
    // A decision by data marks the role automatic, ends the probe and clears ambiguity.
    if (!c.lines.empty()) {
      EXPECT_TRUE(r.s0().auto_role.load());
      EXPECT_TRUE(r.s0().probe_done.load());
      EXPECT_FALSE(r.s0().ambiguous.load());
    }
  }
}

TEST(RoleByData, EveryReportWritesItsLine) {
  Rig r;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  const std::string mouse = "{\"code\":200,\"message\":\"mouse\"}";
  const std::string kbd = "{\"code\":200,\"message\":\"kbd\"}";
  // Repeats are not skipped: each report logs its line and the last one sets the role.
  for (const std::string* p : {&mouse, &mouse, &kbd}) {
    role_by_data(r.slots, 0, reinterpret_cast<const uint8_t*>(p->data()), static_cast<int>(p->size()));
  }
  EXPECT_EQ(r.log.lines_starting("PROBE role by data"),
            (std::vector<std::string>{"PROBE role by data slot=0 kind=0 role=1",
                                      "PROBE role by data slot=0 kind=0 role=1",
                                      "PROBE role by data slot=0 kind=1 role=2"}));
  EXPECT_EQ(r.s0().role.load(), ROLE_KBD);
  // Slot 2 is outside the table: no line is logged and the role stays.
  role_by_data(r.slots, 2, reinterpret_cast<const uint8_t*>(mouse.data()), static_cast<int>(mouse.size()));
  EXPECT_EQ(r.log.lines_starting("PROBE role by data").size(), 3u);
}

// ---------------------------------------------------------------------------------------
// A role set by hand: neither the probe nor the device's reports take it back

void expect_set_by_hand(const DeviceSlot& s, int32_t role) {
  // What a role set by hand leaves behind: the role, manual set, automatic and ambiguous clear,
  // and the probe marked done so that it asks nothing more.
  EXPECT_EQ(s.role.load(), role);
  EXPECT_TRUE(s.manual.load());
  EXPECT_FALSE(s.auto_role.load());
  EXPECT_FALSE(s.ambiguous.load());
  EXPECT_TRUE(s.probe_done.load());
}

TEST(RoleByHand, WinsOverATimeOutAlreadyUnderWay) {
  Rig r;
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  r.receive(reply711(kKeyboard));  // at the time-out this descriptor makes a keyboard
  // Past the deadline, so the tick below takes the time-out path.
  r.clock.advance(kProbeWindowMs + 1);
  // The user picks the mouse just as the timer step has begun.
  Interloper by_hand([&r] { slot_set_role(r.slots, 0, ROLE_MOUSE); });
  // The hook runs at the tick's first clock read and starts the setting by hand while the time-out
  // is under way.
  r.clock.on_next_read([&by_hand] { by_hand.start(); });
  probe_tick(r.slots, 0);
  by_hand.finish();
  expect_set_by_hand(r.s0(), ROLE_MOUSE);
  // The keyboard that the time-out would have picked never shows in the slot list.
  EXPECT_EQ(slot_list_json(r.slots).find("\"role\":\"kbd\""), std::string::npos);
}

TEST(RoleByHand, StaysThroughWhatComesAfter) {
  const std::string kbd_report = "{\"code\":200,\"message\":\"kbd\",\"data\":\"{}\"}";
  struct Case {
    const char* name;
    bool device_follows;
    std::function<void(Rig&)> before;  // before the role is set by hand
    std::function<void(Rig&)> after;
  };
  const Case cases[] = {
      {"a keyboard report", true, nullptr,
       [&kbd_report](Rig& r) {
         role_by_data(r.slots, 0, reinterpret_cast<const uint8_t*>(kbd_report.data()),
                      static_cast<int>(kbd_report.size()));
       }},
      {"a keyboard's probe replies", true, nullptr,
       [](Rig& r) {
         r.receive(reply715(1, 2, "Board"));
         r.receive(reply711(kKeyboard));
       }},
      {"a rate change, the probe steps and a keyboard's replies", true, nullptr,
       [](Rig& r) {
         // The switch re-arms the probe; the three steps after it must still send no request.
         ASSERT_EQ(slot_switch_baud(r.slots, 0, 921600), SlotBaudOutcome::kSwitched);
         for (int i = 0; i < 3; ++i) {
           r.clock.advance(kProbeTimerStepMs);
           probe_tick(r.slots, 0);
         }
         r.receive(reply715(1, 2, "Board"));
         r.receive(reply711(kKeyboard));
       }},
      {"a refused rate change, then the time-out with a descriptor parsed earlier", false,
       [](Rig& r) { r.receive(reply711(kKeyboard)); },
       [](Rig& r) {
         // The device refuses, the slot reverts and the probe is re-armed. The time-out that
         // follows has the keyboard descriptor parsed before the role was set by hand.
         ASSERT_EQ(slot_switch_baud(r.slots, 0, 921600), SlotBaudOutcome::kReverted);
         r.clock.advance(kProbeWindowMs + 1);
         probe_tick(r.slots, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(115200, [&c](fakes::DeviceScript& d) { d.follow_switch = c.device_follows; });
    ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
    if (c.before) c.before(r);
    ASSERT_TRUE(slot_set_role(r.slots, 0, ROLE_MOUSE));
    c.after(r);
    expect_set_by_hand(r.s0(), ROLE_MOUSE);
    // Nothing claims to have decided the role after the hand setting.
    for (const char* decided : {"PROBE done", "PROBE timeout", "PROBE role by data"}) {
      EXPECT_TRUE(r.log.lines_starting(decided).empty()) << decided;
    }
    // The slot still works, and the probe asked the device nothing.
    EXPECT_EQ(heard_rate_of(r, *r.s0().connection.load(), "{\"cmd\":62}"), r.s0().baud.load());
    // Neither probe request appears among the payloads the device heard.
    for (const std::string& p : r.heard_payloads()) {
      EXPECT_TRUE(p != "{\"cmd\":715}" && p != "{\"cmd\":711}") << p;
    }
  }
}

// The pipe thread sets roles by hand while the timer steps the probe and the reader hands
// over probe replies and reports. Whenever a role has just been set by hand, and at the end,
// it is the role in force and nothing else claims to have decided it. Run under TSan too.
TEST(RoleByHand, HoldsWhileTheProbeAndTheReportsRace) {
  Rig r;
  // No listeners, so the reports and replies that the probe does not take are dropped here, not
  // recorded.
  r.slots.router.set_listeners({});
  // The clock moves 7 ms per tick, so a probe re-armed by a hand setting of none times out after 6
  // ticks (42 ms).
  r.slots.probe_window_ms = 40;  // time-outs happen too
  ASSERT_EQ(slot_attach(r.slots, 0, kPort, 115200), 0);
  const std::string replies[] = {reply715(1, 2, "x"), reply711(kKeyboard), reply711(kMouse)};
  const std::string reports[] = {"{\"code\":200,\"message\":\"kbd\"}",
                                 "{\"code\":200,\"message\":\"mouse\"}"};
  constexpr int kRounds = 20000;
  constexpr int kAfterwards = 300;
  std::atomic<bool> by_hand_done{false};
  std::atomic<int> violations{0};

  // The hand settings wait until both threads are running, so all three actually overlap.
  std::atomic<int> running{0};
  // Both keep going for a while after the last role set by hand.
  auto go_on = [&by_hand_done](int& afterwards) {
    // Post-increment keeps each thread going for 300 more iterations after the last hand setting.
    return !by_hand_done.load() || afterwards++ < kAfterwards;
  };
  std::thread timer([&] {
    ++running;
    for (int afterwards = 0; go_on(afterwards);) {
      probe_tick(r.slots, 0);
      r.clock.advance(7);
    }
  });
  std::thread reader([&] {
    ++running;
    for (int i = 0, afterwards = 0; go_on(afterwards); ++i) {
      // Even iterations give probe replies in turn (info, keyboard descriptor, mouse descriptor);
      // odd ones give keyboard and mouse reports in turn.
      if (i % 2 == 0) {
        r.receive(replies[(i / 2) % 3]);
      } else {
        const std::string& p = reports[(i / 2) % 2];
        role_by_data(r.slots, 0, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()));
      }
    }
  });
  while (running.load() < 2) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    const int role = i % 3;  // none (back to probing), mouse, keyboard
    slot_set_role(r.slots, 0, role);
    const DeviceSlot& s = r.s0();
    // Checked right after the setting returns, while the other threads go on. Setting none hands
    // the slot back to probing, so none is not checked.
    if (role != ROLE_NONE && (s.role.load() != role || !s.manual.load() || s.auto_role.load())) {
      ++violations;
    }
  }
  // The last setting must still hold after the 300 iterations the threads run on.
  slot_set_role(r.slots, 0, ROLE_MOUSE);
  by_hand_done.store(true);
  timer.join();
  reader.join();
  EXPECT_EQ(violations.load(), 0);
  expect_set_by_hand(r.s0(), ROLE_MOUSE);
}

}  // namespace
}  // namespace zarn
