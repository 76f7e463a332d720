#include "pipe/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "fakes/fake_pipe_transport.h"
#include "fakes/log_capture.h"

namespace zarn {
namespace {

using test::FakePipeClient;
using test::FakePipeTransport;

// Collects the lines handed to the line handler.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  static void handle(const char* line, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard<std::mutex> g(r->mu);
    r->lines.emplace_back(line);
    r->cv.notify_all();
  }
  // Waits (with a generous guard against hanging) until n lines arrived.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return lines.size() >= n; });
    return lines;
  }
};

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest()
      : state_(std::make_shared<FakePipeTransport::State>()),
        server_(std::make_unique<FakePipeTransport>(state_), log_.log(), &state_->clock),
        client_(state_) {
    server_.start(&Recorder::handle, &rec_);
  }
  ~PipeServerTest() override { server_.stop(); }

  // The exact line send_event(type, body) puts on the stream.
  static std::string line_of(const char* type, const char* body) {
    char buf[PipeServer::kMaxEventLine + 1];
    return std::string(buf, format_event_line(type, body, buf, sizeof buf));
  }
  std::vector<std::string> pipe_log() { return log_.lines_starting("PIPE"); }

  fakes::LogCapture log_;
  std::shared_ptr<FakePipeTransport::State> state_;
  Recorder rec_;
  PipeServer server_;
  FakePipeClient client_;
};

TEST_F(PipeServerTest, SplitsLinesAcrossAndWithinReads) {
  client_.connect();
  client_.send("{\"a\":1}\n{\"b\":2}\n");  // two lines in one read
  client_.send("{\"c\":");                 // one line over two reads
  client_.send("3}\n");
  client_.send("crlf\r\n\n\n");            // CR kept, empty lines skipped
  client_.send("ab");
  client_.send(std::string("cd\0ignored\n", 11));  // a NUL ends the chunk's text
  client_.send("ef\nlast\n");
  const auto lines = rec_.wait_for(6);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "crlf\r",
                                             "abcdef", "last"}));
}

TEST_F(PipeServerTest, PartialLineIsLostWithItsClient) {
  client_.connect();
  client_.send("{\"type\":\"get_");
  client_.drain();
  client_.hang_up();
  client_.connect();
  client_.send("next\n");
  EXPECT_EQ(rec_.wait_for(1), std::vector<std::string>{"next"});
}

TEST_F(PipeServerTest, EventLineFormsAndLimit) {
  client_.connect();
  // {"type":"t",BODY}\n is 14 bytes plus the body: 4081 gives exactly 4095.
  const std::string fits(4081 - 6, 'x');
  const std::string fits_body = "\"k\":\"" + fits + "\"";
  const std::string too_long_body = "\"k\":\"" + fits + "x\"";
  const struct {
    const char* type;
    const char* body;
    std::string line;  // empty: not sent at all
  } cases[] = {
      {"version", "\"version\":\"1.17.0\"", "{\"type\":\"version\",\"version\":\"1.17.0\"}\n"},
      {"serial_disconnected", nullptr, "{\"type\":\"serial_disconnected\"}\n"},
      {"net_stopped", "", "{\"type\":\"net_stopped\"}\n"},
      {"t", fits_body.c_str(), "{\"type\":\"t\"," + fits_body + "}\n"},
      {"t", too_long_body.c_str(), ""},  // 4096 bytes
      {"t", "\"k\":\"a\nb\"", ""},        // would split the line
      {"t", "\"k\":\"a\rb\"", ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    server_.send_event(c.type, c.body);
    expected += c.line;
  }
  server_.send_event("end", nullptr);  // whatever was not sent would have come before it
  expected += "{\"type\":\"end\"}\n";
  EXPECT_EQ(client_.wait_written(expected.size()), expected);
  EXPECT_EQ(cases[3].line.size(), 4095u);
}

TEST_F(PipeServerTest, EventsWithoutAClientAreDroppedNotReplayed) {
  server_.send_event("before_any", nullptr);
  client_.connect();
  server_.send_event("first", nullptr);
  client_.hang_up();
  server_.send_event("between", nullptr);
  client_.connect();
  server_.send_event("second", nullptr);
  client_.wait_written(line_of("first", nullptr).size() + line_of("second", nullptr).size());
  EXPECT_EQ(client_.streams(), (std::vector<std::string>{"{\"type\":\"first\"}\n",
                                                          "{\"type\":\"second\"}\n"}));
}

TEST_F(PipeServerTest, LoneEventIsWrittenWithoutWaitingForMore) {
  client_.set_direct_room(0);  // the client takes nothing at once: the writer must do it
  client_.connect();
  server_.send_event("alone", "\"n\":1");
  EXPECT_EQ(client_.wait_written(1), "{\"type\":\"alone\",\"n\":1}\n");
  EXPECT_EQ(client_.writes(), std::vector<std::string>{"{\"type\":\"alone\",\"n\":1}\n"});
}

TEST_F(PipeServerTest, LinesThatWaitedGoOutInOneWrite) {
  client_.set_direct_room(0);
  client_.set_block_writes(true);
  client_.connect();
  server_.send_event("a", nullptr);
  ASSERT_TRUE(client_.wait_write_in_progress());  // "a" is on its way, alone
  server_.send_event("b", nullptr);
  server_.send_event("c", "\"n\":3");
  server_.send_event("d", nullptr);
  client_.set_block_writes(false);
  const std::string all = "{\"type\":\"a\"}\n{\"type\":\"b\"}\n{\"type\":\"c\",\"n\":3}\n{\"type\":\"d\"}\n";
  EXPECT_EQ(client_.wait_written(all.size()), all);
  EXPECT_EQ(client_.writes(),
            (std::vector<std::string>{"{\"type\":\"a\"}\n",
                                      "{\"type\":\"b\"}\n{\"type\":\"c\",\"n\":3}\n{\"type\":\"d\"}\n"}));
}

// A line after a quiet spell goes out at once; lines close behind it wait for the end of the
// batching window and share one write, in order.
TEST_F(PipeServerTest, LinesCloseBehindAWriteShareTheNextOne) {
  server_.set_batch_window(std::chrono::milliseconds(500));
  client_.connect();
  server_.send_event("a", nullptr);
  EXPECT_EQ(client_.written(), "{\"type\":\"a\"}\n");  // taken directly, before send_event returned
  server_.send_event("b", nullptr);
  server_.send_event("c", "\"n\":3");
  server_.send_event("d", nullptr);
  EXPECT_EQ(client_.written(), "{\"type\":\"a\"}\n");
  const std::string rest = "{\"type\":\"b\"}\n{\"type\":\"c\",\"n\":3}\n{\"type\":\"d\"}\n";
  EXPECT_EQ(client_.wait_written(13 + rest.size()), "{\"type\":\"a\"}\n" + rest);
  EXPECT_EQ(client_.writes(), std::vector<std::string>{rest});
}

// What the client takes at once goes straight out; the rest of a line, and every line after
// it, waits for the writer, even when the client has room again meanwhile.
TEST_F(PipeServerTest, OrderIsKeptAcrossDirectAndQueuedWrites) {
  server_.set_batch_window(std::chrono::microseconds(0));  // every line may try the direct path
  client_.set_direct_room(50);
  client_.set_block_writes(true);
  client_.connect();
  std::string expected;
  auto send = [&](int n) {
    const std::string body = "\"n\":" + std::to_string(n) + ",\"pad\":\"0123456789\"";
    server_.send_event("e", body.c_str());
    expected += line_of("e", body.c_str());
  };
  for (int n = 0; n < 4; ++n) send(n);
  ASSERT_TRUE(client_.wait_write_in_progress());
  client_.set_direct_room(SIZE_MAX);
  for (int n = 4; n < 8; ++n) send(n);
  client_.set_block_writes(false);
  EXPECT_EQ(client_.wait_written(expected.size()), expected);
  std::string by_writer;
  for (const std::string& w : client_.writes()) by_writer += w;
  EXPECT_EQ(by_writer, expected.substr(50));
}

TEST_F(PipeServerTest, QueueWrapsAroundWithoutLosingOrSplittingBytes) {
  client_.set_direct_room(0);
  client_.connect();
  std::string expected;
  // 500 lines of about 3 KiB pass the end of the ring once; the test waits after every
  // hundred, so the queue never fills.
  for (int n = 0; n < 500; ++n) {
    const std::string body = "\"n\":" + std::to_string(n) + ",\"pad\":\"" +
                             std::string(3000 + n % 97, static_cast<char>('a' + n % 26)) + "\"";
    server_.send_event("big", body.c_str());
    expected += line_of("big", body.c_str());
    if (n % 100 == 99) {
      ASSERT_EQ(client_.wait_written(expected.size()).size(), expected.size());
    }
  }
  ASSERT_GT(expected.size(), PipeServer::kQueueBytes);
  EXPECT_TRUE(client_.written() == expected);  // 1.5 MB: not printed on failure
  for (const std::string& w : client_.writes()) EXPECT_LE(w.size(), PipeServer::kMaxWriteChunk);
  EXPECT_EQ(pipe_log(), std::vector<std::string>{});
}

// A client that does not keep up is dropped, told once in the log, and the next one is
// served at once with none of the old client's events.
struct DropCase {
  const char* name;
  void (*arrange)(FakePipeClient&);
  int events;            // sent before the drop is awaited
  size_t body_pad;       // filler in each event's body
  std::vector<std::string> log;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

const DropCase kDropCases[] = {
    // 2048-byte lines: the queue holds 512 of them (the one being written counts); the
    // 513th finds no room. Later ones find no client.
    {"QueueFull",
     [](FakePipeClient& c) {
       c.set_direct_room(0);
       c.set_block_writes(true);
     },
     520, 2048 - 31, {"PIPE client too slow, disconnected (512 events queued)"}},
    {"WriteOverItsBound",
     [](FakePipeClient& c) {
       c.set_direct_room(0);
       c.set_stall_writes(true);
     },
     1, 10, {"PIPE client too slow, disconnected (1 events queued)"}},
    // A client that went away is no news: dropped without a log line.
    {"GoneOnWrite",
     [](FakePipeClient& c) {
       c.set_direct_room(0);
       c.set_fail_writes(true);
     },
     3, 10, {}},
    {"GoneOnDirectWrite", [](FakePipeClient& c) { c.set_fail_try_writes(true); }, 3, 10, {}},
};

class PipeServerDropTest : public PipeServerTest,
                           public ::testing::WithParamInterface<DropCase> {};

TEST_P(PipeServerDropTest, SlowOrGoneClientIsDroppedAndTheNextIsServed) {
  const DropCase& c = GetParam();
  client_.connect();
  c.arrange(client_);
  for (int n = 0; n < c.events; ++n) {
    char body[4096];
    std::snprintf(body, sizeof body, "\"n\":%04d,\"pad\":\"%s\"", n,
                  std::string(c.body_pad, 'p').c_str());
    server_.send_event("e", body);
  }
  ASSERT_TRUE(client_.wait_closed());
  EXPECT_FALSE(server_.connected());
  server_.send_event("nobody", nullptr);

  client_.set_block_writes(false);
  client_.set_stall_writes(false);
  client_.set_fail_writes(false);
  client_.set_fail_try_writes(false);
  client_.set_direct_room(SIZE_MAX);
  client_.connect();
  const size_t before = client_.written().size();
  server_.send_event("next", nullptr);
  client_.wait_written(before + 1);
  const auto streams = client_.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1], "{\"type\":\"next\"}\n");
  EXPECT_EQ(pipe_log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeServerDropTest, ::testing::ValuesIn(kDropCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(PipeServerTest, StopWhileListeningAndWhileConnected) {
  server_.stop();  // listening
  EXPECT_EQ(state_->instances_closed, 1);
  server_.start(&Recorder::handle, &rec_);
  client_.connect();
  server_.stop();  // connected
  EXPECT_FALSE(server_.connected());
  EXPECT_EQ(state_->clients_closed, 1);
  EXPECT_EQ(state_->instances_closed, 2);
}

TEST_F(PipeServerTest, EventsSentBeforeStopStillReachTheClient) {
  client_.set_direct_room(0);  // everything goes through the queue
  client_.connect();
  server_.set_batch_window(std::chrono::milliseconds(300));  // the writer is still waiting
  server_.send_event("last_result", "\"reason\":\"shutdown\"");
  server_.send_event("bye", nullptr);
  server_.stop();
  EXPECT_EQ(client_.written(), "{\"type\":\"last_result\",\"reason\":\"shutdown\"}\n"
                               "{\"type\":\"bye\"}\n");
  EXPECT_EQ(state_->clients_closed, 1);
}

TEST_F(PipeServerTest, StopJoinsBothThreadsWhileAWriteIsStuck) {
  client_.set_direct_room(0);
  client_.set_block_writes(true);  // completes only when aborted
  client_.connect();
  server_.send_event("stuck", nullptr);
  ASSERT_TRUE(client_.wait_write_in_progress());
  server_.stop();
  // Everything the threads did is over: the write was aborted and returned, the client and
  // the instance were closed.
  EXPECT_EQ(state_->writes_in_progress, 0);
  EXPECT_TRUE(state_->aborted);
  EXPECT_EQ(state_->clients_closed, 1);
  EXPECT_EQ(state_->instances_closed, 1);
  EXPECT_EQ(client_.written(), "");
  // And it serves again after a restart.
  client_.set_block_writes(false);
  server_.start(&Recorder::handle, &rec_);
  client_.connect();
  server_.send_event("again", nullptr);
  EXPECT_EQ(client_.wait_written(1), "{\"type\":\"again\"}\n");
}

// Splits a client's stream into lines of {"type":"e","p":P,"n":N}; each thread's N must grow.
// A line cut short can only be the stream's last bytes.
void check_stream(const std::string& stream, std::map<int, int>* last_n, int* lines) {
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t lf = stream.find('\n', pos);
    if (lf == std::string::npos) break;  // cut off when the client went away
    const std::string line = stream.substr(pos, lf - pos);
    int p = -1, n = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"type\":\"e\",\"p\":%d,\"n\":%d}%n", &p, &n, &used), 2)
        << line;
    ASSERT_EQ(static_cast<size_t>(used), line.size()) << line;
    auto it = last_n->find(p);
    if (it != last_n->end()) {
      ASSERT_GT(n, it->second) << "thread " << p;
    }
    (*last_n)[p] = n;
    ++*lines;
    pos = lf + 1;
  }
}

TEST_F(PipeServerTest, SeveralProducerThreadsKeepEachThreadsOrder) {
  client_.connect();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<bool> done{false};
  // The client's room changes all the time: lines go out directly, in part, or queued.
  std::thread pace([&] {
    size_t room = 0;
    while (!done.load()) {
      client_.set_direct_room(room);
      room = (room + 37) % 160;
      std::this_thread::yield();
    }
    client_.set_direct_room(SIZE_MAX);
  });
  std::vector<std::thread> producers;
  size_t total = 0;
  for (int p = 0; p < kThreads; ++p) {
    for (int n = 0; n < kEach; ++n) {
      total += line_of("e", ("\"p\":" + std::to_string(p) + ",\"n\":" + std::to_string(n)).c_str()).size();
    }
    producers.emplace_back([this, p] {
      for (int n = 0; n < kEach; ++n) {
        const std::string body = "\"p\":" + std::to_string(p) + ",\"n\":" + std::to_string(n);
        server_.send_event("e", body.c_str());
      }
    });
  }
  for (auto& t : producers) t.join();
  done.store(true);
  pace.join();
  const std::string out = client_.wait_written(total);
  ASSERT_EQ(out.size(), total);
  std::map<int, int> last_n;
  int lines = 0;
  check_stream(out, &last_n, &lines);
  EXPECT_EQ(lines, kThreads * kEach);  // nothing lost: each thread's N went 0..kEach-1
  for (int p = 0; p < kThreads; ++p) EXPECT_EQ(last_n[p], kEach - 1);
}

TEST_F(PipeServerTest, ProducersRacingClientsThatComeAndGoSeeWholeLinesInOrder) {
  client_.set_direct_room(0);  // the writer is busy while clients leave
  client_.connect();
  constexpr int kThreads = 3;
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([this, p, &finished] {
      for (int n = 0; n < 20000; ++n) {
        const std::string body = "\"p\":" + std::to_string(p) + ",\"n\":" + std::to_string(n);
        server_.send_event("e", body.c_str());
      }
      ++finished;
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Some lines for this client, unless the server dropped it for falling behind.
    const size_t before = client_.written().size();
    client_.wait_until([&](const FakePipeTransport::State& s) {
      return s.written.size() > before || !s.connected || finished.load() == kThreads;
    });
    client_.hang_up();
    client_.connect();
  }
  for (auto& t : producers) t.join();
  std::map<int, int> last_n;
  int lines = 0;
  for (const std::string& stream : client_.streams()) {
    check_stream(stream, &last_n, &lines);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(lines, 0);
}

TEST_F(PipeServerTest, OverLongPartialLineIsDiscardedUpToItsLineFeed) {
  server_.set_max_partial_line(16);
  client_.connect();
  client_.send("0123456789");
  client_.send("0123456789");  // passes 16 bytes: dropped from here
  client_.send("more\nshort\n");
  client_.send(std::string(16, 'k') + "\n");  // exactly the cap is kept
  const auto lines = rec_.wait_for(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"short", std::string(16, 'k')}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"PIPE request line longer than 16 bytes discarded"});
}

// Waits (bounded, so a fault fails instead of hanging) until the budget holds what `pred`
// accepts: the servers give bytes back on their own threads, after the handler has run.
template <typename Pred>
bool budget_until(const LineBudget& budget, Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred(budget.held())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The partial lines of two endpoints draw on one budget: together they stay within it, the
// line that would pass it is discarded up to its line feed as an over-long line is, and the
// bytes come back when a line ends or its client goes.
TEST(PipeServerBudget, PartialLinesOfTwoEndpointsShareOneBudget) {
  fakes::LogCapture log;
  LineBudget budget(16384);
  auto sa = std::make_shared<FakePipeTransport::State>();
  auto sb = std::make_shared<FakePipeTransport::State>();
  Recorder ra;
  Recorder rb;
  PipeServer a(std::make_unique<FakePipeTransport>(sa), log.log(), &sa->clock);
  PipeServer b(std::make_unique<FakePipeTransport>(sb), log.log(), &sb->clock);
  a.set_line_budget(&budget);
  b.set_line_budget(&budget);
  a.start(&Recorder::handle, &ra);
  b.start(&Recorder::handle, &rb);
  FakePipeClient ca(sa);
  FakePipeClient cb(sb);
  ca.connect();
  cb.connect();
  const std::string a_line(8000, 'a');
  const std::string b_line(20000, 'b');  // fits the budget alone, not beside a's

  const auto some = [](size_t held) { return held > 0; };
  const auto none = [](size_t held) { return held == 0; };
  const std::vector<std::string> discarded = {
      "PIPE request line discarded: the partial lines of all clients would hold more than "
      "16384 bytes"};

  ca.send(a_line);
  ASSERT_TRUE(budget_until(budget, some));
  cb.send(b_line);
  cb.send("\nafter\n");
  EXPECT_EQ(rb.wait_for(1), std::vector<std::string>{"after"});
  EXPECT_LE(budget.held(), budget.total());
  EXPECT_EQ(log.lines(), discarded);

  // a's line ends: its bytes come back, and b's line of the same length now fits.
  ca.send("\n");
  EXPECT_EQ(ra.wait_for(1), std::vector<std::string>{a_line});
  EXPECT_TRUE(budget_until(budget, none));
  cb.send(b_line + "\n");
  EXPECT_EQ(rb.wait_for(2), (std::vector<std::string>{"after", b_line}));
  EXPECT_TRUE(budget_until(budget, none));

  // A client that leaves in the middle of a line gives its bytes back too.
  ca.send(a_line);
  ASSERT_TRUE(budget_until(budget, some));
  ca.hang_up();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(log.lines(), discarded);
  a.stop();
  b.stop();
}

// Another process holding the pipe name is worth one error line, not one per retry, and
// the server serves once the name is free.
TEST(PipeServerName, HeldElsewhereIsLoggedOnceThenServed) {
  fakes::LogCapture log;
  auto state = std::make_shared<FakePipeTransport::State>();
  state->creates_refused = 2;
  Recorder rec;
  PipeServer server(std::make_unique<FakePipeTransport>(state), log.log(), &state->clock);
  server.start(&Recorder::handle, &rec);
  FakePipeClient client(state);
  client.connect();
  client.send("x\n");
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"x"});
  server.stop();
  EXPECT_EQ(state->creates, 3);
  EXPECT_EQ(log.lines_starting("PIPE"),
            (std::vector<std::string>{
                "PIPE error: the pipe name is held by another process; no client can reach this "
                "driver until it is free (retrying every 1000 ms)",
                "PIPE the pipe name is free again; listening"}));
}

}  // namespace
}  // namespace zarn
