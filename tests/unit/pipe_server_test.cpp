#include "pipe/pipe_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_pipe_transport.h"
#include "fakes/log_capture.h"
#include "test_util.h"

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
        server_(std::make_unique<FakePipeTransport>(state_), log_.log()),
        client_(state_) {
    server_.start(&Recorder::handle, &rec_);
  }
  ~PipeServerTest() override { server_.stop(); }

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
  server_.send_event("version", "\"version\":\"1.17.0\"");  // no client: dropped
  client_.connect();
  server_.send_event("version", "\"version\":\"1.17.0\"");
  server_.send_event("serial_disconnected", nullptr);
  server_.send_event("net_stopped", "");
  // {"type":"t",BODY}\n is 14 bytes plus the body: 4081 gives exactly 4095.
  const std::string fits(4081 - 6, 'x');
  server_.send_event("t", ("\"k\":\"" + fits + "\"").c_str());
  server_.send_event("t", ("\"k\":\"" + fits + "x\"").c_str());  // 4096: not sent at all
  server_.send_event("t", "\"k\":\"a\nb\"");                      // would split the line
  const std::string out = client_.written();
  EXPECT_EQ(out, "{\"type\":\"version\",\"version\":\"1.17.0\"}\n"
                 "{\"type\":\"serial_disconnected\"}\n"
                 "{\"type\":\"net_stopped\"}\n"
                 "{\"type\":\"t\",\"k\":\"" + fits + "\"}\n");
  EXPECT_EQ(out.size() - out.rfind("{\"type\":\"t\""), 4095u);
}

TEST_F(PipeServerTest, FailedWriteDropsTheClient) {
  client_.connect();
  client_.set_fail_writes(true);
  server_.send_event("a", nullptr);
  client_.wait_closed();
  EXPECT_FALSE(server_.connected());
  client_.set_fail_writes(false);
  server_.send_event("b", nullptr);  // nobody connected any more
  EXPECT_EQ(client_.written(), "");
  client_.connect();  // the server listens again
  server_.send_event("c", nullptr);
  EXPECT_EQ(client_.written(), "{\"type\":\"c\"}\n");
}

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

}  // namespace
}  // namespace zarn
