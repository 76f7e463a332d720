// The Linux platform backend against the real system: sockets, eventfd, timerfd, flock.
#ifndef _WIN32

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/linux/runtime_dir_linux.h"
#include "platform/main_loop.h"
#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace zarn::platform {
namespace {

using WaitResult = PipeTransport::WaitResult;

// Owns a fresh directory under /tmp for one test and removes it, with everything in it, when
// destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X's in place, so the template must be a writable array. If the call
    // fails, path_ stays empty and file("pipe") becomes "/pipe" at the root.
    char tmpl[] = "/tmp/zarn-ut-XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor; a failed
    // removal is silently ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // For a directory /tmp/zarn-ut-abc123, file("pipe") gives /tmp/zarn-ut-abc123/pipe.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Milliseconds on the monotonic steady clock. The tests use it for deadlines and elapsed times
// that must not jump when the wall clock is changed.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---------------------------------------------------------------- Event

TEST(LinuxEvent, ManualResetSemantics) {
  Event e;
  EXPECT_FALSE(e.is_set());
  // A clear event with a 10 ms bound returns false once the bound runs out.
  EXPECT_FALSE(e.wait(10));
  e.set();
  // Setting an already set event changes nothing.
  e.set();
  EXPECT_TRUE(e.is_set());
  // Manual reset: waiting does not consume it.
  EXPECT_TRUE(e.wait(0));
  // Returns at once because the event is still set; a consuming wait above would make this hang.
  EXPECT_TRUE(e.wait(kWaitForever));
  EXPECT_TRUE(e.is_set());
  e.reset();
  EXPECT_FALSE(e.is_set());
  e.reset();  // resetting a clear event is harmless
  EXPECT_FALSE(e.is_set());
}

TEST(LinuxEvent, SetFromAnotherThreadEndsWait) {
  Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.set();
  });
  // Blocks until the setter fires about 30 ms later; a wait that missed a set from another thread
  // would hang here.
  EXPECT_TRUE(e.wait(kWaitForever));
  setter.join();
}

// ---------------------------------------------------------------- Clock

TEST(LinuxClock, TicksFollowSleep) {
  Clock& c = system_clock();
  const uint64_t t0 = c.tick64();
  sleep_ms(40);
  const uint64_t t1 = c.tick64();
  // t1 is read after t0 on a monotonic count, so the unsigned difference is the elapsed time, at
  // least the 40 ms slept.
  EXPECT_GE(t1 - t0, 40u);
  // t32 is read before t64, so truncating t64 and subtracting gives the small gap between the
  // reads. Unsigned wrap keeps this right across a rollover: low halves 0xFFFFFFFF then 2 give 3.
  const uint32_t t32 = c.tick32();
  const uint64_t t64 = c.tick64();
  // tick32 is the low half of the same millisecond count.
  EXPECT_LT(static_cast<uint32_t>(t64) - t32, 1000u);
}

TEST(LinuxClock, LocalTimeIsTheWallClock) {
  const LocalTime t = system_clock().local_time();
  // mktime reads the fields as local time; tm_year counts from 1900 and tm_mon from 0, hence the
  // offsets.
  tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  // -1 lets mktime decide whether daylight saving applies, so a summer time reading is not shifted
  // by an hour.
  parts.tm_isdst = -1;
  const time_t from_fields = mktime(&parts);
  // Two seconds of slack covers a second boundary between the two reads and the milliseconds the
  // fields drop.
  EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr) - from_fields)), 2);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
}

// ---------------------------------------------------------------- Pipe transport

class LinuxPipe : public ::testing::Test {
 protected:
  // Each test gets its own socket path inside its private TempDir, so no two tests share a
  // listener.
  std::string path() const { return dir_.file("pipe"); }

  // If create_instance fails, only the test is marked failed; the transport is still returned to
  // the caller.
  std::unique_ptr<PipeTransport> listening() {
    auto t = create_pipe_transport(path());
    EXPECT_TRUE(t->create_instance());
    return t;
  }

  // connect_pipe returns nullptr on failure and fills error, which the failed expectation prints.
  std::unique_ptr<PipeClient> client() {
    std::string error;
    auto c = connect_pipe(path(), &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  // Reads from the client until `want` bytes arrived or 2 s passed.
  static std::string client_read(PipeClient& c, size_t want) {
    std::string got;
    char buf[256];
    const uint64_t end = now_ms() + 2000;
    while (got.size() < want && now_ms() < end) {
      // Each read waits at most 100 ms. A 0 adds nothing and the loop tries again until the
      // deadline; a negative value means the connection is gone and ends the loop.
      const long n = c.read(buf, sizeof buf, 100);
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // This read has no timeout of its own. It ends on data, on the client leaving, or on stop, and
  // any result of 0 or less ends the loop.
  static std::string server_read(PipeTransport& t, size_t want, const Event& stop) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
      const long n = t.read(buf, sizeof buf, stop);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Fixture members outlive the transports and clients that test bodies create as locals, so the
  // directory goes only after they are destroyed.
  TempDir dir_;
  // Shared stop signal for wait_client and read; tests set it from another thread to interrupt a
  // blocking call.
  Event stop_;
};

TEST_F(LinuxPipe, RoundTripWithRealClient) {
  auto server = listening();
  auto c = client();
  // The client connected first, so its connection is already queued and wait_client returns
  // kConnected without waiting for one.
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);

  const std::string request = "{\"type\":\"get_version\"}\n";
  ASSERT_TRUE(c->write_all(request.data(), request.size()));
  EXPECT_EQ(server_read(*server, request.size(), stop_), request);

  const std::string event = "{\"type\":\"version\",\"version\":\"1.17.0\"}\n";
  ASSERT_TRUE(server->write(event.data(), event.size(), 1000));
  EXPECT_EQ(client_read(*c, event.size()), event);

  // Nothing more is waiting for the client.
  char buf[16];
  // A 20 ms read on an idle connection gives 0. That separates "nothing yet" from -1 for a broken
  // connection.
  EXPECT_EQ(c->read(buf, sizeof buf, 20), 0);

  // The client leaving ends the server's read with 0.
  c.reset();
  EXPECT_EQ(server->read(buf, sizeof buf, stop_), 0);
  // Drops the served connection so the transport could accept another one.
  server->close_client();
}

TEST_F(LinuxPipe, SocketFileIsOwnerOnlyWhateverTheUmask) {
  // With umask 0 nothing is masked off at creation, so the 0600 checked below must come from the
  // transport itself.
  const mode_t old = umask(0);
  auto server = create_pipe_transport(path());
  const bool created = server->create_instance();
  // Restored before the ASSERT so a failure cannot leave the umask at 0 for later tests.
  umask(old);
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 07777 also keeps the setuid, setgid and sticky bits, so any of them being set fails the check
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LinuxPipe, CreateInstanceTwiceKeepsTheSameSocket) {
  auto server = listening();
  struct stat before {};
  ASSERT_EQ(lstat(path().c_str(), &before), 0);
  EXPECT_TRUE(server->create_instance());
  struct stat after {};
  ASSERT_EQ(lstat(path().c_str(), &after), 0);
  // The same inode shows the second call neither removed nor recreated the socket file.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(LinuxPipe, StopEndsWaitForClient) {
  auto server = listening();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop_.set();
  });
  EXPECT_EQ(server->wait_client(stop_), WaitResult::kStopped);
  setter.join();
}

TEST_F(LinuxPipe, StopInterruptsPendingRead) {
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop_.set();
  });
  char buf[64];
  // -1 marks a read ended by stop, as opposed to 0 for a client that hung up.
  EXPECT_EQ(server->read(buf, sizeof buf, stop_), -1);
  setter.join();
}

TEST_F(LinuxPipe, AbortClientEndsServerReadAndClientSeesEof) {
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  // Starts away from 0, so the check below passes only if the reader thread stored a read result
  // of 0.
  std::atomic<long> result{1234};
  std::thread reader([&] {
    char buf[64];
    result = server->read(buf, sizeof buf, stop_);
  });
  // The pause lets the reader block inside read, so the abort has to wake a call that is already
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server->abort_client();
  reader.join();
  EXPECT_EQ(result.load(), 0);
  char buf[16];
  // After the abort the client sees a broken connection: -1 rather than the 0 of an idle one.
  EXPECT_EQ(c->read(buf, sizeof buf, 1000), -1);
  server->close_client();
}

TEST_F(LinuxPipe, WriteToVanishedClientFailsWithoutSignal) {
  // SIGPIPE is at its default (fatal) here: a send without MSG_NOSIGNAL would end the test.
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  c.reset();
  const std::string line = "{\"type\":\"x\"}\n";
  bool ok = true;
  // Up to three writes give the transport room to notice the closed peer; the loop stops at the
  // first failure.
  for (int i = 0; i < 3 && ok; ++i) ok = server->write(line.data(), line.size(), 100);
  EXPECT_FALSE(ok);
  server->close_client();
}

TEST_F(LinuxPipe, BoundedWriteGivesUpWhenClientNeverReads) {
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  // 64 KiB chunks fill the socket buffer within a few writes when the client never reads.
  const std::string chunk(64 * 1024, 'x');
  constexpr uint32_t kBound = 200;
  bool ok = true;
  uint64_t failed_after = 0;
  // failed_after keeps the duration of the last write, which is the failing one once the loop ends
  // with ok false.
  for (int i = 0; i < 1000 && ok; ++i) {
    const uint64_t t0 = now_ms();
    ok = server->write(chunk.data(), chunk.size(), kBound);
    failed_after = now_ms() - t0;
  }
  ASSERT_FALSE(ok) << "socket buffer never filled";
  // It waited for room, but not much longer than its bound.
  EXPECT_GE(failed_after, kBound - 10);
  // Only a write that waits far past its bound fails this upper limit.
  EXPECT_LT(failed_after, 3000u);
  server->abort_client();
  server->close_client();
}

TEST_F(LinuxPipe, TryWriteTakesWhatFitsAndNeverWaits) {
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  const std::string line = "{\"type\":\"x\"}\n";
  ASSERT_EQ(server->try_write(line.data(), line.size()), static_cast<long>(line.size()));
  EXPECT_EQ(client_read(*c, line.size()), line);
  // A client that never reads: the socket fills, and the call comes back short, not blocked.
  const std::string chunk(64 * 1024, 'y');
  long taken = static_cast<long>(chunk.size());
  size_t total = 0;
  // Loops while each call takes the whole chunk. It ends on the first short or negative result, so
  // taken holds that call's value.
  for (int i = 0; i < 1000 && taken == static_cast<long>(chunk.size()); ++i) {
    taken = server->try_write(chunk.data(), chunk.size());
    if (taken > 0) total += static_cast<size_t>(taken);
  }
  ASSERT_GE(taken, 0);
  EXPECT_LT(taken, static_cast<long>(chunk.size()));
  // With the buffer full, another try_write takes nothing and returns 0 at once instead of
  // waiting.
  EXPECT_EQ(server->try_write(chunk.data(), chunk.size()), 0);
  // Everything it took reaches the client, in order.
  EXPECT_EQ(client_read(*c, total), std::string(total, 'y'));
  c.reset();
  long gone = 0;
  // The first attempts after the client left may still be accepted. -1 must come within three
  // tries, and the loop stops at the first negative.
  for (int i = 0; i < 3 && gone >= 0; ++i) gone = server->try_write(line.data(), line.size());
  EXPECT_EQ(gone, -1);
  server->close_client();
}

TEST_F(LinuxPipe, AbortClientEndsAWriteWaitingForRoom) {
  auto server = listening();
  auto c = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  const std::string chunk(64 * 1024, 'z');
  // Fills the socket buffer until a non-blocking write takes nothing or fails, so the blocking
  // write below has to wait for room.
  while (server->try_write(chunk.data(), chunk.size()) > 0) {
  }
  std::atomic<int> result{-1};
  // result goes from -1 to 1 or 0 from the write's outcome; the check needs the false return
  // caused by the abort.
  std::thread writer([&] { result = server->write(chunk.data(), chunk.size(), 60000) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server->abort_client();
  writer.join();  // long before its 60 s bound
  EXPECT_EQ(result.load(), 0);
  server->close_client();
}

// wait_client with a stop that comes after `ms`: what it returns then.
WaitResult wait_briefly(PipeTransport& t, Event& stop, int ms) {
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.set();
  });
  const WaitResult r = t.wait_client(stop);
  setter.join();
  // Clears the stop again so later calls in the same test can reuse the fixture's event.
  stop.reset();
  return r;
}

TEST_F(LinuxPipe, SecondClientIsRefusedAtOnceAndNeverServed) {
  auto server = listening();
  auto first = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);

  auto second = client();
  const std::string req2 = "{\"type\":\"second\"}\n";
  const uint64_t t0 = now_ms();
  second->write_all(req2.data(), req2.size());  // may already fail: refused meanwhile
  char buf[64];
  long n = 0;
  // Polls in 100 ms reads while the second client sees 0, for at most 5 s; -1 is the refusal.
  while ((n = second->read(buf, sizeof buf, 100)) == 0 && now_ms() - t0 < 5000) {
  }
  EXPECT_EQ(n, -1);
  // The refusal must arrive within 1 s. A client merely queued behind the first one would only hit
  // the 5 s polling limit.
  EXPECT_LT(now_ms() - t0, 1000u);
  EXPECT_TRUE(second->busy());
  EXPECT_EQ(second->read(buf, sizeof buf, 100), -1);

  // The first client is served undisturbed: the server reads its bytes only.
  EXPECT_FALSE(first->busy());
  const std::string req1 = "{\"type\":\"first\"}\n";
  ASSERT_TRUE(first->write_all(req1.data(), req1.size()));
  EXPECT_EQ(server_read(*server, req1.size(), stop_), req1);

  // Once the first one leaves, nothing of the second is handed over.
  first.reset();
  EXPECT_EQ(server->read(buf, sizeof buf, stop_), 0);
  server->close_client();
  // Nothing new connects, so only the stop after 200 ms ends the wait. kConnected here would mean
  // the refused client had been accepted.
  EXPECT_EQ(wait_briefly(*server, stop_, 200), WaitResult::kStopped);

  // The next client is served as usual.
  auto third = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  EXPECT_FALSE(third->busy());
  server->close_client();
}

TEST_F(LinuxPipe, RefusalIsSeenAlsoWhenTheWriteFailedFirst) {
  auto server = listening();
  auto first = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  auto second = client();
  // Wait for the refusal without reading it, then write as a client that was slow to start.
  const uint64_t t0 = now_ms();
  bool wrote = true;
  const std::string req = "{\"type\":\"late\"}\n";
  // Writes every 10 ms for up to 3 s until a write fails once the refusal has closed the
  // connection. busy() must still report it, though the refusal was never read.
  while (wrote && now_ms() - t0 < 3000) {
    wrote = second->write_all(req.data(), req.size());
    if (wrote) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(second->busy());
  server->close_client();
}

TEST_F(LinuxPipe, ClientArrivingAfterTheServedOneHungUpIsNext) {
  auto server = listening();
  auto first = client();
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  first.reset();
  // The server has not yet noticed that the first one left.
  auto second = client();
  const std::string req = "{\"type\":\"second\"}\n";
  ASSERT_TRUE(second->write_all(req.data(), req.size()));
  char buf[64];
  // The second client is neither refused nor answered while the server still holds the first, now
  // dead, connection.
  EXPECT_EQ(second->read(buf, sizeof buf, 300), 0);
  EXPECT_FALSE(second->busy());
  // Only now does the server read the first client's hang-up as 0.
  EXPECT_EQ(server->read(buf, sizeof buf, stop_), 0);
  server->close_client();
  // After close_client the queued second connection is accepted, and its earlier request is still
  // there to read.
  ASSERT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  EXPECT_EQ(server_read(*server, req.size(), stop_), req);
  server->close_client();
}

TEST_F(LinuxPipe, ConnectionAbandonedBeforeItWasAcceptedIsNotServed) {
  auto server = listening();
  {
    // Writes a request and closes before the server ever calls wait_client.
    auto gone = client();
    const std::string req = "{\"type\":\"net_start\"}\n";
    ASSERT_TRUE(gone->write_all(req.data(), req.size()));
  }
  // The abandoned connection is not returned as kConnected; only the stop after 200 ms ends the
  // wait.
  EXPECT_EQ(wait_briefly(*server, stop_, 200), WaitResult::kStopped);
}

TEST_F(LinuxPipe, NameTakenOnlyWhenSomethingElseHoldsThePath) {
  auto first = listening();
  EXPECT_FALSE(first->name_taken());
  auto second = create_pipe_transport(path());
  // A live listener holds the path, so creation fails and name_taken reports it.
  EXPECT_FALSE(second->create_instance());
  EXPECT_TRUE(second->name_taken());
  first.reset();
  // Once first is destroyed the path is free, and the same transport object can now create its
  // instance.
  EXPECT_TRUE(second->create_instance());
  EXPECT_FALSE(second->name_taken());
  // A 201-character path cannot fit in sockaddr_un's sun_path. Creation fails for a reason other
  // than another holder, so name_taken stays false.
  auto bad = create_pipe_transport("/" + std::string(200, 'a'));
  EXPECT_FALSE(bad->create_instance());
  EXPECT_FALSE(bad->name_taken());
}

TEST_F(LinuxPipe, CloseInstanceRemovesSocketFile) {
  auto server = listening();
  server->close_instance();
  struct stat st {};
  EXPECT_NE(lstat(path().c_str(), &st), 0);
  std::string error;
  EXPECT_EQ(connect_pipe(path(), &error), nullptr);
  // The error text names the path that was tried.
  EXPECT_NE(error.find(path()), std::string::npos) << error;
}

TEST_F(LinuxPipe, StaleSocketFileIsReplaced) {
  {
    // A socket file left by a process that died without cleaning up.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file. Closing without listen or unlink leaves a file at the path
    // that nothing accepts on.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // listening() succeeds despite the leftover file, and a client reaches the new socket.
  auto server = listening();
  auto c = client();
  EXPECT_EQ(server->wait_client(stop_), WaitResult::kConnected);
  server->close_client();
}

TEST_F(LinuxPipe, LiveSocketIsNotTakenOver) {
  auto first = listening();
  auto second = create_pipe_transport(path());
  EXPECT_FALSE(second->create_instance());
  // The second one's probe must not have disturbed the first: it still serves a client.
  auto c = client();
  ASSERT_EQ(first->wait_client(stop_), WaitResult::kConnected);
  first->close_client();
  // The probe connection, if queued, is served next and leaves at once.
  second.reset();
  // A fresh client is still accepted afterwards, so destroying the second transport did not
  // disturb the listener.
  auto c2 = client();
  ASSERT_EQ(first->wait_client(stop_), WaitResult::kConnected);
  first->close_client();
}

TEST_F(LinuxPipe, OtherFileAtPathIsLeftAlone) {
  { std::ofstream(path()) << "not a socket"; }
  auto server = create_pipe_transport(path());
  // A regular file at the path makes creation fail. Reading it back below shows it was neither
  // removed nor overwritten.
  EXPECT_FALSE(server->create_instance());
  std::ifstream in(path());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
}

TEST_F(LinuxPipe, ConnectFailureExplainsItself) {
  std::string error;
  EXPECT_EQ(connect_pipe(path(), &error), nullptr);
  EXPECT_FALSE(error.empty());
  // An empty path fails too, and also with a message.
  EXPECT_EQ(connect_pipe("", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(connect_pipe("/" + std::string(200, 'a'), &error), nullptr);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

TEST_F(LinuxPipe, OtherUsersAreRefused) {
  // Switching to another uid needs root, so the test is skipped for other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = listening();
  // Open the file system side, so only the credential check stands in the way.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path().c_str(), 0666), 0);

  std::fflush(nullptr);  // the child must not repeat buffered output
  // The child runs only the client side and ends with _exit, so no gtest teardown or exit handlers
  // run twice.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Group before user: once setuid drops root, setgid would no longer be allowed. Exit codes 10,
    // 11 and 12 tell which step of the child failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    std::string error;
    auto c = connect_pipe(path(), &error);
    if (!c) _exit(11);
    const char req[] = "{\"type\":\"get_version\"}\n";
    c->write_all(req, sizeof req - 1);
    char buf[64];
    long n = 0;
    const uint64_t end = now_ms() + 3000;
    while ((n = c->read(buf, sizeof buf, 100)) == 0 && now_ms() < end) {
    }
    _exit(n < 0 ? 0 : 12);  // 0: the server hung up on us
  }

  std::atomic<int> outcome{-1};
  // wait_client runs on its own thread. outcome stays -1 until it returns, which lets the main
  // thread see it is still blocked.
  std::thread waiter([&] { outcome = static_cast<int>(server->wait_client(stop_)); });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Still waiting: the refused client was never handed to the server.
  EXPECT_EQ(outcome.load(), -1);
  // Only the stop ends the wait, and it must report kStopped.
  stop_.set();
  waiter.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(WaitResult::kStopped));
}

// ---------------------------------------------------------------- default pipe name

TEST(LinuxPipeName, XdgRuntimeDirWins) {
  TempDir base;
  // A trailing slash on the XDG value gives the same name, with no double slash.
  EXPECT_EQ(detail::pipe_name_for("/run/user/1000", base.path()), "/run/user/1000/zarn_8k_driver");
  EXPECT_EQ(detail::pipe_name_for("/run/user/1000/", base.path()), "/run/user/1000/zarn_8k_driver");
}

TEST(LinuxPipeName, PrivateTmpDirectoryIsCreated) {
  TempDir base;
  // Without a usable XDG value, the name goes in a per-user directory under the given base, named
  // after the effective uid.
  const std::string dir = base.path() + "/zarn8k-" + std::to_string(geteuid());
  const std::string expect = dir + "/zarn_8k_driver";
  EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), expect);
  EXPECT_EQ(detail::pipe_name_for("", base.path()), expect);
  // A relative XDG value is ignored.
  EXPECT_EQ(detail::pipe_name_for("run/user", base.path()), expect);
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0777 strips the type bits; the created directory must grant access to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Found again as it is.
  EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), expect);
}

TEST(LinuxPipeName, UnsafeDirectoryIsRefused) {
  TempDir base;
  const std::string dir = base.path() + "/zarn8k-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // chmod after mkdir because mkdir's mode is reduced by the umask, while chmod sets 0777 exactly.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // An empty string means no name is given at all, rather than one inside the open directory.
  EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), "");
  ASSERT_EQ(rmdir(dir.c_str()), 0);

  // A symlink to a private directory is still not ours to trust.
  const std::string target = base.path() + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // The symlink takes the place of the per-user directory and points at a private directory
  // elsewhere.
  ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
  EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), "");
  ASSERT_EQ(unlink(dir.c_str()), 0);

  { std::ofstream(dir) << "file"; }
  // A regular file where the directory belongs is refused as well.
  EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), "");
  ASSERT_EQ(unlink(dir.c_str()), 0);

  // Giving the directory to another owner needs root. Its mode is private, but it is not the
  // caller's.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(detail::pipe_name_for(nullptr, base.path()), "");
  }
}

TEST(LinuxPipeName, DefaultUsesEnvironment) {
  // setenv may invalidate getenv's pointer, so the old value is copied into a string first.
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(default_pipe_name(), "/run/user/4242/zarn_8k_driver");
  // Puts the environment back, or removes the variable if it was absent, so later tests see it
  // unchanged.
  if (old) {
    setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// ---------------------------------------------------------------- process services

TEST(LinuxProcess, InstanceLockIsExclusivePerPipe) {
  TempDir d;
  const std::string pipe = d.file("pipe");
  // The lock lives in the pipe path with ".lock" appended, as the stat below checks.
  auto first = acquire_instance_lock(pipe);
  ASSERT_NE(first, nullptr);
  // A second open file description conflicts, even in the same process.
  EXPECT_EQ(acquire_instance_lock(pipe), nullptr);
  // A different pipe path has its own lock file, so it is granted alongside the first.
  auto other = acquire_instance_lock(d.file("other"));
  EXPECT_NE(other, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((pipe + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.reset();
  // Destroying the holder releases the lock, and it can then be taken again.
  EXPECT_NE(acquire_instance_lock(pipe), nullptr);
}

TEST(LinuxProcess, InstanceLockInMissingDirectoryIsNotGranted) {
  TempDir d;
  // No directories are created on the way, so a missing parent leaves the lock ungranted.
  EXPECT_EQ(acquire_instance_lock(d.file("missing/pipe")), nullptr);
}

TEST(LinuxProcess, ExecutableDirHoldsThisProgram) {
  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_NE(dir.back(), '/');
  EXPECT_EQ(path_separator(), '/');
  // readlink does not append a terminator, so the returned length n builds the string.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string name = std::filesystem::path(std::string(self, static_cast<size_t>(n))).filename();
  struct stat in_dir {};
  struct stat running {};
  ASSERT_EQ(stat((dir + "/" + name).c_str(), &in_dir), 0);
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  // Matching inode and device show the file found in executable_dir() is the running binary
  // itself.
  EXPECT_EQ(in_dir.st_ino, running.st_ino);
  EXPECT_EQ(in_dir.st_dev, running.st_dev);
}

TEST(LinuxProcess, LogFileIsOwnerOnlyAndTruncated) {
  TempDir d;
  const std::string path = d.file("zarn_driver_debug.log");
  { std::ofstream(path) << "old contents of an earlier run\n"; }
  // The old file is readable by others, so open_log_file must tighten an existing file's mode, not
  // only set it on creation.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::FILE* f = open_log_file(path.c_str());
  ASSERT_NE(f, nullptr);
  // Writing "\r\n" and reading back in binary mode shows line endings pass through unchanged.
  std::fputs("new\r\n", f);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "new\r\n");

  const std::string fresh = d.file("fresh.log");
  // With umask 0 nothing masks the new file's mode, so its 0600 comes from open_log_file itself.
  const mode_t old = umask(0);
  f = open_log_file(fresh.c_str());
  umask(old);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A missing parent directory gives nullptr rather than a created directory.
  EXPECT_EQ(open_log_file(d.file("missing/x.log").c_str()), nullptr);
}

// ---------------------------------------------------------------- regular files

// A terminal and a FIFO given as a firmware file: refused by their kind before they are
// opened. Opening a terminal raises its modem lines (and closing drops them, which resets
// some boards); opening a FIFO for reading waits for a writer. inotify sees every open.
TEST(LinuxRegularFile, TerminalsAndFifosAreRefusedWithoutBeingOpened) {
  TempDir d;
  // A pseudo-terminal gives a real terminal device without hardware; grantpt and unlockpt make its
  // slave side openable.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string tty = ptsname(master);
  const std::string fifo = d.file("fw.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string tty_link = d.file("tty.bin");
  const std::string fifo_link = d.file("fifo.bin");
  ASSERT_EQ(symlink(tty.c_str(), tty_link.c_str()), 0);
  ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
  // Non-blocking, so a read with no recorded open returns -1 with EAGAIN instead of waiting.
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  // Watches the targets themselves, so opens made through the symlinks are seen as well.
  ASSERT_GE(inotify_add_watch(opens, tty.c_str(), IN_OPEN), 0);
  ASSERT_GE(inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);

  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"terminal", tty},
      {"link to a terminal", tty_link},
      {"FIFO without a writer", fifo},
      {"link to a FIFO", fifo_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegularFileResult r = read_regular_file(c.path, 1 << 20);
    EXPECT_EQ(r.status, RegularFileStatus::kNotRegular);
    EXPECT_TRUE(r.bytes.empty());
    char events[4096];
    // errno is cleared so the EAGAIN below can only come from this read.
    errno = 0;
    EXPECT_EQ(read(opens, events, sizeof events), -1) << "the file was opened";
    EXPECT_EQ(errno, EAGAIN);
  }

  // The watch does see an open.
  const int slave = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  close(slave);
  char event[4096];
  EXPECT_GT(read(opens, event, sizeof event), 0);

  // A link to a firmware image is followed as before.
  const std::string image = d.file("image.bin");
  { std::ofstream(image, std::ios::binary) << std::string("\x00\x11\x13\xff", 4); }
  const std::string image_link = d.file("current.bin");
  ASSERT_EQ(symlink(image.c_str(), image_link.c_str()), 0);
  // The symlink is followed to a regular file, whose bytes come back unchanged.
  const RegularFileResult r = read_regular_file(image_link, 1 << 20);
  EXPECT_EQ(r.status, RegularFileStatus::kOk);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x00, 0x11, 0x13, 0xff}));
  close(opens);
  close(master);
}

// ---------------------------------------------------------------- main loop

// Restores the calling thread's signal mask, which create_main_loop changes.
class LinuxMainLoop : public ::testing::Test {
 protected:
  // A null new set with SIG_SETMASK only reads the current mask into saved_mask_.
  void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_); }
  // Writes the saved mask back after each test, whatever the loop changed.
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }
  Event shutdown_;
  sigset_t saved_mask_{};
};

TEST_F(LinuxMainLoop, PostedWorkRunsInOrderOnTheLoopThread) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  // run() is called on this thread, which makes it the loop thread.
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<int> order;  // touched only on the loop thread
  bool all_on_loop_thread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop->post([&, i] {
        order.push_back(i);
        all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == main_id;
      });
    }
    // Posted last from the same thread, so if order holds it runs after all 100 items.
    loop->post([&] { loop->quit(); });
  });
  EXPECT_EQ(loop->run(), 0);
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_TRUE(all_on_loop_thread);
  // The shutdown event given to create_main_loop is set once the loop has ended.
  EXPECT_TRUE(shutdown_.is_set());
}

TEST_F(LinuxMainLoop, QuitFromAnotherThreadEndsRun) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    loop->quit();
  });
  EXPECT_EQ(loop->run(), 0);
  quitter.join();
  EXPECT_TRUE(shutdown_.is_set());
}

TEST_F(LinuxMainLoop, WorkPostedAfterTheEndIsDestroyedWithoutRunning) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  // A quit posted before run still ends the first run call.
  loop->quit();
  EXPECT_EQ(loop->run(), 0);
  auto token = std::make_shared<int>(0);
  bool ran = false;
  // The lambda holds a copy of token. With the loop ended, post must destroy it without calling
  // it.
  loop->post([token, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // the copy inside the dropped work is gone
}

TEST_F(LinuxMainLoop, WorkAfterQuitInTheSameBatchDoesNotRun) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  bool later_ran = false;
  // Both are queued before run starts, so they arrive in one batch; the quit in the first must
  // stop the second.
  loop->post([&] { loop->quit(); });
  loop->post([&] { later_ran = true; });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_FALSE(later_ran);
}

TEST_F(LinuxMainLoop, RepeatingTimerRunsUntilKilled) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  int fired = 0;
  // Id 7, every 5 ms, repeating; it counts its own firings.
  loop->set_timer(7, 5, true, [&] {
    if (++fired == 3) {
      loop->kill_timer(7);  // from inside its own callback
      // The one-shot ends the loop 60 ms later, leaving time in which a killed timer that still
      // fired would push fired past 3.
      loop->set_timer(8, 60, false, [&] { loop->quit(); });
    }
  });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(fired, 3);
}

TEST_F(LinuxMainLoop, OneShotTimerFiresOnceAndRestartReplacesIt) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  int old_fired = 0, new_fired = 0, once = 0;
  loop->set_timer(1, 10, false, [&] { ++old_fired; });
  loop->set_timer(1, 10, false, [&] { ++new_fired; });  // same id: restarts with the new one
  loop->set_timer(2, 1, false, [&] { ++once; });
  // The 100 ms quit comes after the 10 ms and 1 ms timers, giving each its chance to fire.
  loop->set_timer(3, 100, false, [&] { loop->quit(); });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(old_fired, 0);
  EXPECT_EQ(new_fired, 1);
  EXPECT_EQ(once, 1);
}

TEST_F(LinuxMainLoop, KilledTimerNeverFires) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  bool fired = false;
  loop->set_timer(4, 10, true, [&] { fired = true; });
  loop->kill_timer(4);
  loop->kill_timer(99);  // unknown id: nothing happens
  loop->set_timer(5, 60, false, [&] { loop->quit(); });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_FALSE(fired);
}

TEST_F(LinuxMainLoop, SigtermEndsTheLoop) {
  auto loop = create_main_loop(shutdown_);
  ASSERT_NE(loop, nullptr);
  // pthread_kill aims SIGTERM at this thread, whose mask create_main_loop changed, rather than at
  // the whole process.
  const pthread_t loop_thread = pthread_self();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(loop_thread, SIGTERM);
  });
  EXPECT_EQ(loop->run(), 0);
  killer.join();
  EXPECT_TRUE(shutdown_.is_set());
  // sigpending lists blocked signals still waiting. SIGTERM's absence means the signal was taken,
  // not merely held back.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM));  // consumed by the loop, not left to kill us
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32
