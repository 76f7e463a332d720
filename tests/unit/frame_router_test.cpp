#include "device/frame_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/slots.h"
#include "fakes/fake_pipe_transport.h"
#include "pipe/pipe_hub.h"

namespace zarn {
namespace {

using test::FakePipeClient;
using test::FakePipeTransport;

const uint8_t kReport[] = {'{', '"', 'm', '"', '}'};

// Sends one pipe line per frame; throws on the frame whose first byte is '!'.
class Sender final : public FrameListener {
 public:
  explicit Sender(PipeHub& hub) : hub_(hub) {}
  void on_frame(int, const uint8_t* payload, int) override {
    hub_.send_event("seen", nullptr);
    if (payload[0] == '!') throw std::runtime_error("listener failed");
  }
  void on_device_lost(int, int) override {}

 private:
  PipeHub& hub_;
};

// Writes down the batch events and frames it hears.
class Trace final : public FrameListener {
 public:
  void on_frame(int slot, const uint8_t*, int) override { calls.push_back("frame " + std::to_string(slot)); }
  void on_device_lost(int, int) override {}
  void on_batch_begin(int slot) override { calls.push_back("begin " + std::to_string(slot)); }
  void on_batch_end(int slot) override { calls.push_back("end " + std::to_string(slot)); }
  std::vector<std::string> calls;
};

class FrameRouterTest : public ::testing::Test {
 protected:
  FrameRouterTest() : hub(std::make_unique<FakePipeTransport>(state)) {
    hub.start([](const char*, void*) {}, nullptr);
    ui.connect();
    ui.set_direct_room(SIZE_MAX);
  }
  ~FrameRouterTest() override { hub.stop(); }

  std::shared_ptr<FakePipeTransport::State> state = std::make_shared<FakePipeTransport::State>();
  FakePipeClient ui{state};
  PipeHub hub;
  PipeBatch batch{hub};
  Sender sender{hub};
  Trace trace;
  FrameRouter router;
};

// The batch holds the lines of every listener, wherever it sits in the list: the route
// begins the batch before the first frame, not the batch listener's own turn.
TEST_F(FrameRouterTest, LinesOfAReadLeaveAtItsEndWhereverTheBatchListenerSits) {
  router.set_listeners({&sender, &trace, &batch});
  router.main_frame(kReport, sizeof kReport);
  router.main_frame(kReport, sizeof kReport);
  EXPECT_EQ(ui.written(), "");
  router.batch_end(kMainConnectionSlot);
  EXPECT_EQ(ui.written(), "{\"type\":\"seen\"}\n{\"type\":\"seen\"}\n");
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"begin -1", "frame -1", "frame -1", "end -1"}));
  // A read without frames is no batch.
  router.batch_end(kMainConnectionSlot);
  EXPECT_EQ(trace.calls.size(), 4u);
}

// A listener that throws inside an injection does not leave the thread holding: the batch
// ends with the exception, its line goes out, and later lines of this thread are not held.
TEST_F(FrameRouterTest, AnExceptionInsideABatchEndsIt) {
  router.set_listeners({&batch, &sender, &trace});
  const uint8_t bad[] = {'!', 'x'};
  for (int slot : {0, 1}) {
    trace.calls.clear();
    EXPECT_THROW(router.inject(slot, bad, sizeof bad), std::runtime_error);
    const std::string s = std::to_string(slot);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"begin " + s, "end " + s}));
  }
  EXPECT_EQ(ui.written(), "{\"type\":\"seen\"}\n{\"type\":\"seen\"}\n");
  hub.send_event("after", nullptr);
  const std::string all = "{\"type\":\"seen\"}\n{\"type\":\"seen\"}\n{\"type\":\"after\"}\n";
  EXPECT_TRUE(ui.wait_until([&](FakePipeTransport::State& st) { return st.written == all; })) << ui.written();
  // The same on a reader's route: the open batch ends and the next read begins a new one.
  trace.calls.clear();
  EXPECT_THROW(router.main_frame(bad, sizeof bad), std::runtime_error);
  router.main_frame(kReport, sizeof kReport);
  router.batch_end(kMainConnectionSlot);
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"begin -1", "end -1", "begin -1", "frame -1", "end -1"}));
}

// A slot's frames pass its identity stage first: a frame the stage takes reaches no
// listener; the others are looked at, then heard. The main connection has no stage.
class StageRecorder final : public SlotStage {
 public:
  bool take(int slot, const uint8_t* payload, int) override {
    calls.push_back("take " + std::to_string(slot));
    return payload[0] == 'P';
  }
  void look(int slot, const uint8_t*, int) override { calls.push_back("look " + std::to_string(slot)); }
  std::vector<std::string> calls;
};

TEST_F(FrameRouterTest, SlotFramesPassTheStageFirst) {
  StageRecorder stage;
  router.set_slot_stage(&stage);
  router.set_listeners({&trace});
  const uint8_t probe_reply[] = {'P'};
  router.slot_frame(1, probe_reply, 1);
  router.slot_frame(1, kReport, sizeof kReport);
  router.batch_end(1);
  router.main_frame(kReport, sizeof kReport);
  router.batch_end(kMainConnectionSlot);
  router.inject(0, probe_reply, 1);  // past the probe: looked at, never taken
  EXPECT_EQ(stage.calls, (std::vector<std::string>{"take 1", "take 1", "look 1", "look 0"}));
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"begin 1", "frame 1", "end 1", "begin -1", "frame -1",
                                                   "end -1", "begin 0", "frame 0", "end 0"}));
}

}  // namespace
}  // namespace zarn
