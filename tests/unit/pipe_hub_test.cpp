#include "pipe/pipe_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_pipe_transport.h"
#include "fakes/log_capture.h"
#include "platform/pipe_transport.h"
#include "test_util.h"

namespace zarn {
namespace {

using test::FakePipeClient;
using test::FakePipeTransport;

// Records the requests as the handler sees them. Deliberately without a lock of its own: the
// hub runs one request at a time, so a race here (TSan) or an overlap means it did not.
struct Requests {
  std::vector<std::string> lines;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_at_once{0};
  std::atomic<size_t> handled{0};

  static void handle(const char* line, void* ctx) {
    auto* r = static_cast<Requests*>(ctx);
    const int now = r->in_flight.fetch_add(1) + 1;
    if (now > r->most_at_once.load()) r->most_at_once.store(now);
    std::this_thread::yield();  // room for an overlap to show
    r->lines.emplace_back(line);
    r->in_flight.fetch_sub(1);
    r->handled.fetch_add(1, std::memory_order_release);
  }
};

// A hub on fakes: the UI pipe and three tools transports, each with its own fake client.
class PipeHubTest : public ::testing::Test {
 protected:
  static constexpr size_t kTools = 3;

  PipeHubTest() {
    for (size_t i = 0; i <= kTools; ++i) states_.push_back(std::make_shared<FakePipeTransport::State>());
    for (auto& s : states_) {
      clients_.emplace_back(s);
      // Every line goes through the writers, so a stalled write is what meets the slow client.
      clients_.back().set_direct_room(0);
    }
    // The servers' clock is the one tool(0)'s stalled write advances (the slow client below).
    hub_ = std::make_unique<PipeHub>(std::make_unique<FakePipeTransport>(states_[0]), log_.log(),
                                     &states_[1]->clock);
    std::vector<std::unique_ptr<platform::PipeTransport>> tools;
    for (size_t i = 1; i < states_.size(); ++i) tools.push_back(std::make_unique<FakePipeTransport>(states_[i]));
    hub_->set_tools(std::move(tools));
    hub_->start(&Requests::handle, &requests_);
  }
  ~PipeHubTest() override { hub_->stop(); }

  FakePipeClient& ui() { return clients_[0]; }
  FakePipeClient& tool(size_t i) { return clients_[1 + i]; }

  // Waits until the client's stream (all bytes written to it) holds `want`.
  static bool got(FakePipeClient& c, const std::string& want) {
    return c.wait_until([&](FakePipeTransport::State& s) { return s.written == want; });
  }

  fakes::LogCapture log_;
  std::vector<std::shared_ptr<FakePipeTransport::State>> states_;
  std::vector<FakePipeClient> clients_;
  Requests requests_;
  std::unique_ptr<PipeHub> hub_;
};

TEST_F(PipeHubTest, EveryEventReachesEveryConnectedClientOfBothEndpoints) {
  ui().connect();
  tool(0).connect();
  tool(2).connect();  // tool(1) stays away
  EXPECT_TRUE(hub_->connected());
  EXPECT_EQ(hub_->tools_connected(), 2u);

  hub_->send_event("net_started", "\"port\":5251");
  hub_->send_event("serial_disconnected", nullptr);
  const std::string want =
      "{\"type\":\"net_started\",\"port\":5251}\n{\"type\":\"serial_disconnected\"}\n";
  EXPECT_TRUE(got(ui(), want));
  EXPECT_TRUE(got(tool(0), want));
  EXPECT_TRUE(got(tool(2), want));
  EXPECT_EQ(tool(1).written(), "");

  // A line too long for the pipe reaches nobody.
  hub_->send_event("x", std::string(5000, 'a').c_str());
  hub_->send_event("after", nullptr);
  const std::string after = want + "{\"type\":\"after\"}\n";
  EXPECT_TRUE(got(ui(), after));
  EXPECT_TRUE(got(tool(2), after));
}

TEST_F(PipeHubTest, RequestsOfAllClientsRunOneAtATimeInEachClientsOrder) {
  constexpr int kEach = 40;
  std::vector<FakePipeClient*> senders = {&ui(), &tool(0), &tool(1), &tool(2)};
  for (FakePipeClient* c : senders) c->connect();
  for (int i = 0; i < kEach; ++i) {
    for (size_t c = 0; c < senders.size(); ++c) {
      senders[c]->send("{\"c\":" + std::to_string(c) + ",\"i\":" + std::to_string(i) + "}\n");
    }
  }
  const size_t total = kEach * senders.size();
  for (int i = 0; i < 5000 && requests_.handled.load(std::memory_order_acquire) < total; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(requests_.handled.load(std::memory_order_acquire), total);
  EXPECT_EQ(requests_.most_at_once.load(), 1);
  ASSERT_EQ(requests_.lines.size(), total);
  std::vector<int> next(senders.size(), 0);
  for (const std::string& line : requests_.lines) {
    const size_t c = static_cast<size_t>(line[5] - '0');
    ASSERT_LT(c, senders.size()) << line;
    EXPECT_EQ(line, "{\"c\":" + std::to_string(c) + ",\"i\":" + std::to_string(next[c]) + "}");
    ++next[c];
  }
}

TEST_F(PipeHubTest, SlowToolsClientIsDroppedAloneAndTheOthersGoOn) {
  ui().connect();
  tool(0).connect();
  tool(1).connect();
  tool(0).set_stall_writes(true);  // takes its whole write bound, then fails
  hub_->send_event("version", "\"version\":\"1.17.0\"");
  ASSERT_TRUE(tool(0).wait_closed());
  const std::string first = "{\"type\":\"version\",\"version\":\"1.17.0\"}\n";
  EXPECT_TRUE(got(ui(), first));
  EXPECT_TRUE(got(tool(1), first));
  EXPECT_EQ(tool(0).written(), "");
  hub_->send_event("net_stopped", nullptr);
  const std::string both = first + "{\"type\":\"net_stopped\"}\n";
  EXPECT_TRUE(got(ui(), both));
  EXPECT_TRUE(got(tool(1), both));
  EXPECT_TRUE(hub_->connected());
  EXPECT_EQ(hub_->tools_connected(), 1u);
  EXPECT_EQ(log_.lines_starting("PIPE client too slow").size(), 1u);
}

// A reader's lines of one serial read: held in the queues, then handed over together on
// the flushing thread, the writers never woken for them.
TEST_F(PipeHubTest, HeldEventsLeaveTogetherAtTheFlushInOrder) {
  ui().connect();
  tool(0).connect();
  ui().set_direct_room(SIZE_MAX);
  tool(0).set_direct_room(SIZE_MAX);
  hub_->hold();
  hub_->send_event("a", nullptr);
  hub_->send_event("b", "\"n\":2");
  hub_->send_event("c", nullptr);
  // Neither a direct write nor a writer may take them before the flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ui().written(), "");
  EXPECT_EQ(tool(0).written(), "");
  hub_->flush_held();
  const std::string abc = "{\"type\":\"a\"}\n{\"type\":\"b\",\"n\":2}\n{\"type\":\"c\"}\n";
  EXPECT_EQ(ui().written(), abc);
  EXPECT_EQ(tool(0).written(), abc);
  EXPECT_TRUE(ui().writes().empty());
  EXPECT_TRUE(tool(0).writes().empty());
  // The flush ended the hold: the next line is not held back for another.
  hub_->send_event("d", nullptr);
  EXPECT_TRUE(got(ui(), abc + "{\"type\":\"d\"}\n"));
  EXPECT_TRUE(got(tool(0), abc + "{\"type\":\"d\"}\n"));
}

// A client that takes only part of the batch without waiting gets the rest from its writer,
// in order, and the others are not held up.
TEST_F(PipeHubTest, FlushLeavesWhatWouldWaitToTheWriter) {
  ui().connect();
  tool(0).connect();
  ui().set_direct_room(SIZE_MAX);
  tool(0).set_direct_room(10);
  hub_->hold();
  hub_->send_event("first", nullptr);
  hub_->send_event("second", nullptr);
  hub_->flush_held();
  const std::string both = "{\"type\":\"first\"}\n{\"type\":\"second\"}\n";
  EXPECT_EQ(ui().written(), both);
  EXPECT_EQ(tool(0).written(), both.substr(0, 10));
  EXPECT_TRUE(got(tool(0), both));
  EXPECT_EQ(tool(0).writes(), std::vector<std::string>{both.substr(10)});
  EXPECT_EQ(hub_->tools_connected(), 1u);
}

// Only the thread that holds is held: another thread's flush does not end this one's batch,
// and its own lines go out as usual.
TEST_F(PipeHubTest, HoldBelongsToTheThreadThatTookIt) {
  ui().connect();
  ui().set_direct_room(SIZE_MAX);
  std::thread other([&] {
    hub_->send_event("other", nullptr);
    hub_->flush_held();  // holds nothing: a no-op
  });
  other.join();
  const std::string other_line = "{\"type\":\"other\"}\n";
  EXPECT_EQ(ui().written(), other_line);
  hub_->hold();
  hub_->send_event("mine", nullptr);
  std::thread([&] { hub_->flush_held(); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ui().written(), other_line);
  hub_->flush_held();
  EXPECT_EQ(ui().written(), other_line + "{\"type\":\"mine\"}\n");
}

TEST_F(PipeHubTest, StopEndsEveryClientAndThenDropsEvents) {
  ui().connect();
  tool(0).connect();
  tool(2).connect();
  hub_->stop();
  EXPECT_TRUE(ui().wait_closed());
  EXPECT_TRUE(tool(0).wait_closed());
  EXPECT_TRUE(tool(2).wait_closed());
  EXPECT_FALSE(hub_->connected());
  EXPECT_EQ(hub_->tools_connected(), 0u);
  hub_->send_event("late", nullptr);
  EXPECT_EQ(ui().written(), "");
  EXPECT_EQ(tool(0).written(), "");
}

// The UI pipe and the tools endpoint draw on the hub's one budget for partial request lines:
// a tools client's line that would pass it beside the UI's partial line is discarded.
TEST(PipeHubLines, PartialLinesOfAllEndpointsShareTheHubsBudget) {
  fakes::LogCapture log;
  auto ui_state = std::make_shared<FakePipeTransport::State>();
  auto tool_state = std::make_shared<FakePipeTransport::State>();
  PipeHub hub(std::make_unique<FakePipeTransport>(ui_state), log.log(), &ui_state->clock, 16384);
  std::vector<std::unique_ptr<platform::PipeTransport>> tools;
  tools.push_back(std::make_unique<FakePipeTransport>(tool_state));
  hub.set_tools(std::move(tools));
  Requests requests;
  hub.start(&Requests::handle, &requests);
  FakePipeClient ui(ui_state);
  FakePipeClient tool(tool_state);
  ui.connect();
  tool.connect();
  auto handled = [&](size_t n) {
    for (int i = 0; i < 10000 && requests.handled.load(std::memory_order_acquire) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return requests.handled.load(std::memory_order_acquire) == n;
  };

  ui.send(std::string(8000, 'u'));
  for (int i = 0; i < 10000 && hub.line_budget().held() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(hub.line_budget().held(), 0u);
  tool.send(std::string(20000, 't'));
  tool.send("\n{\"after\":1}\n");
  ASSERT_TRUE(handled(1));
  ui.send("\n");
  ASSERT_TRUE(handled(2));
  hub.stop();
  EXPECT_EQ(requests.lines, (std::vector<std::string>{"{\"after\":1}", std::string(8000, 'u')}));
  EXPECT_EQ(hub.line_budget().held(), 0u);
  EXPECT_EQ(log.lines_starting("PIPE request line"),
            std::vector<std::string>{"PIPE request line discarded: the partial lines of all "
                                     "clients would hold more than 16384 bytes"});
}

// The real endpoints of this platform: the UI pipe and a tools endpoint of two transports.
// Parameter: whether the endpoints can start threads of their own (false: the process has
// none left to give, so a full endpoint must refuse newcomers without a thread of its own).
class PipeHubEndpointsTest : public ::testing::TestWithParam<bool> {
 protected:
  PipeHubEndpointsTest() {
#ifdef _WIN32
    std::random_device rd;
    name_ = "\\\\.\\pipe\\zarn_hub_unit_" + std::to_string(rd()) + std::to_string(rd());
#else
    name_ = (dir_.path() / "pipe").string();
#endif
    platform::ThreadStarter start;
    if (!GetParam()) {
      start = [this](std::function<void()>, std::thread*) {
        failed_starts_.fetch_add(1);
        return false;
      };
    }
    hub_ = std::make_unique<PipeHub>(platform::create_pipe_transport(name_, start));
    hub_->set_tools(platform::create_pipe_transports(platform::tools_pipe_name(name_), 2, start));
    hub_->start(&Requests::handle, &requests_);
  }
  ~PipeHubEndpointsTest() override { hub_->stop(); }

  // Connects, retrying while the endpoint is still being set up.
  std::unique_ptr<platform::PipeClient> connect(const std::string& name) {
    std::string error;
    for (int i = 0; i < 200; ++i) {
      if (auto c = platform::connect_pipe(name, &error)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << error;
    return nullptr;
  }

  // Reads one line (bounded, so a fault fails instead of hanging); "" when the pipe closed.
  static std::string read_line(platform::PipeClient& c) {
    std::string got;
    char ch = 0;
    for (int i = 0; i < 100 && got.find('\n') == std::string::npos;) {
      const long n = c.read(&ch, 1, 100);
      if (n < 0) break;
      if (n == 0) ++i;
      else got += ch;
    }
    return got;
  }

  // Sends a request and waits until the handler has run it.
  bool served(platform::PipeClient& c, const std::string& line) {
    const size_t before = requests_.handled.load(std::memory_order_acquire);
    const std::string out = line + "\n";
    if (!c.write_all(out.data(), out.size())) return false;
    for (int i = 0; i < 1000; ++i) {
      if (requests_.handled.load(std::memory_order_acquire) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A client of the full endpoint `name` is refused as busy at once, and what it sends is
  // never run.
  void expect_refused(const std::string& name) {
    std::string error;
    bool busy = false;
    auto extra = platform::connect_pipe(name, &error, &busy);
    if (extra) {
      const std::string line = "{\"from\":\"refused\"}\n";
      extra->write_all(line.data(), line.size());  // may fail: refused before it went out
      EXPECT_EQ(read_line(*extra), "");
      EXPECT_TRUE(extra->busy());
    } else {
      EXPECT_TRUE(busy) << error;
    }
  }

#ifndef _WIN32
  test::TempDir dir_;
#endif
  std::string name_;
  Requests requests_;
  std::atomic<int> failed_starts_{0};
  std::unique_ptr<PipeHub> hub_;
};

INSTANTIATE_TEST_SUITE_P(Threads, PipeHubEndpointsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "OwnThreads" : "NoThreadToSpare");
                         });

TEST_P(PipeHubEndpointsTest, ToolsClientsBesideTheUiAndAThirdRefusedAsBusy) {
  auto ui = connect(name_);
  auto a = connect(platform::tools_pipe_name(name_));
  auto b = connect(platform::tools_pipe_name(name_));
  ASSERT_TRUE(ui && a && b);
  ASSERT_TRUE(served(*ui, "{\"from\":\"ui\"}"));
  ASSERT_TRUE(served(*a, "{\"from\":\"a\"}"));
  ASSERT_TRUE(served(*b, "{\"from\":\"b\"}"));

  // Every client gets the event.
  hub_->send_event("net_stopped", nullptr);
  for (platform::PipeClient* c : {ui.get(), a.get(), b.get()}) {
    EXPECT_EQ(read_line(*c), "{\"type\":\"net_stopped\"}\n");
  }

  // Both tools transports serve: a third client is refused as busy, and nothing it sends
  // runs; so is a second client of the UI pipe.
  expect_refused(platform::tools_pipe_name(name_));
  expect_refused(name_);
  // The served clients are served on.
  ASSERT_TRUE(served(*b, "{\"from\":\"b again\"}"));
  ASSERT_TRUE(served(*ui, "{\"from\":\"ui again\"}"));

  // One leaves: the next client is served in its place.
  a.reset();
  std::unique_ptr<platform::PipeClient> next;
  for (int i = 0; i < 100 && !next; ++i) {
    next = connect(platform::tools_pipe_name(name_));
    if (next && !served(*next, "{\"from\":\"next\"}")) next.reset();
  }
  ASSERT_TRUE(next);
  hub_->stop();
  EXPECT_EQ(requests_.lines,
            (std::vector<std::string>{"{\"from\":\"ui\"}", "{\"from\":\"a\"}", "{\"from\":\"b\"}",
                                      "{\"from\":\"b again\"}", "{\"from\":\"ui again\"}",
                                      "{\"from\":\"next\"}"}));
#ifndef _WIN32
  // The refusals above were made without the thread that makes them when it can start.
  if (!GetParam()) {
    EXPECT_GT(failed_starts_.load(), 0);
  }
#endif
}

}  // namespace
}  // namespace zarn
