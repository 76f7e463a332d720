// The termios serial backend against real pseudo-terminals: the master side plays the device.
#ifdef __linux__

// The kernel's termios2 (to read the rate back from the master); never with <termios.h>.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "platform/event.h"
#include "platform/ports.h"
#include "platform/serial_port.h"
#include "test_util.h"

namespace zarn {
namespace {

using platform::SerialReadStatus;
using test::Bytes;
using test::bytes_of;

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128] = {};
    if (ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~Pty() { hang_up(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  bool write_all(const Bytes& b) { return ::write(master_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
  // Reads n bytes from the master, each wait bounded (for failures only).
  Bytes read_n(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      uint8_t buf[4096];
      const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // The slave's rate and control flags as the master sees them.
  bool line(uint32_t* rate, unsigned* cflag, unsigned* lflag) const {
    struct termios2 t {};
    if (ioctl(master_, TCGETS2, &t) != 0) return false;
    *rate = t.c_ospeed;
    *cflag = t.c_cflag;
    *lflag = t.c_lflag;
    return true;
  }
  // The whole termios of the pair, as an earlier program may have left it.
  bool termios_of(struct termios2* t) const { return ioctl(master_, TCGETS2, t) == 0; }
  bool set_termios(const struct termios2& t) { return ioctl(master_, TCSETS2, &t) == 0; }

 private:
  int master_ = -1;
  std::string slave_;
};

class PtyPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("zarn_ports_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(pty.slave(), dir / "ttyPTY0");
    std::ofstream(dir / "plainfile") << "not a terminal";
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_symlink(pty.slave(), dir / "sub" / "ttyPTY1");
    std::filesystem::create_symlink("/dev/null", dir / "null");
    paths.port_dir = dir.string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::unique_ptr<platform::SerialPort> open(const std::string& name, uint32_t baud,
                                             platform::SerialOpenError* err = nullptr) {
    return platform::open_serial_port(paths, name, baud, platform::kConnectionTimeouts, err);
  }

  // Reads from the port until n bytes came or a bounded number of reads passed.
  static Bytes read_port(platform::SerialPort& port, size_t n) {
    Bytes out;
    for (int tries = 0; tries < 500 && out.size() < n; ++tries) {
      uint8_t buf[platform::kSerialReadMax];
      const auto r = port.read(buf, sizeof buf, nullptr, platform::kWaitForever);
      if (r.status != SerialReadStatus::kData) break;
      out.insert(out.end(), buf, buf + r.bytes);
    }
    return out;
  }

  Pty pty;
  std::filesystem::path dir;
  platform::MachinePaths paths;
};

TEST_F(PtyPortTest, OpensAtTableAndOtherRates8N1Raw) {
  for (uint32_t rate : {115200u, 921600u, 1000000u, 4000000u, 250000u, 1234567u}) {
    SCOPED_TRACE(rate);
    auto port = open("ttyPTY0", rate);
    ASSERT_NE(port, nullptr);
    uint32_t got = 0;
    unsigned cflag = 0, lflag = 0;
    ASSERT_TRUE(pty.line(&got, &cflag, &lflag));
    EXPECT_EQ(got, rate);
    const bool table = rate != 250000u && rate != 1234567u;
    EXPECT_EQ((cflag & CBAUD) == BOTHER, !table);
    EXPECT_EQ(cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(lflag & (ICANON | ECHO | ISIG), 0u);
  }
}

TEST_F(PtyPortTest, NamesThatLeaveThePortDirectoryFailLikeMissingPorts) {
  struct Case {
    std::string name;
    bool opens;
    int code;  // errno of a refusal
  };
  const Case cases[] = {
      {"ttyPTY0", true, 0},
      {pty.slave(), true, 0},                 // an absolute path to a terminal
      {(dir / "ttyPTY0").string(), true, 0},  // through a link, still a terminal
      {"", false, ENOENT},
      {".", false, ENOENT},
      {"..", false, ENOENT},
      {"../ttyPTY0", false, ENOENT},
      {"sub/ttyPTY1", false, ENOENT},
      {"ttyNOPE", false, ENOENT},
      {"plainfile", false, ENOTTY},
      {"null", false, ENOTTY},                // a character device, but no terminal
      {"/dev/null", false, ENOTTY},
      {(dir / "plainfile").string(), false, ENOTTY},
      {std::string("ttyPTY0\0x", 9), false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SerialOpenError err;
    auto port = open(c.name, 115200, &err);
    EXPECT_EQ(port != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_EQ(err.stage, platform::SerialOpenStage::kOpen);
      EXPECT_EQ(err.code, static_cast<uint32_t>(c.code));
    }
  }
}

// Each caller's paths are its own: the directory given is the one a plain name is looked up
// in, with or without a trailing separator, and another value beside it changes nothing.
TEST_F(PtyPortTest, PlainNamesResolveUnderTheGivenDirectory) {
  const std::filesystem::path empty_dir = dir / "sub2";
  std::filesystem::create_directories(empty_dir);
  struct Case {
    std::string port_dir;
    bool opens;
  };
  const Case cases[] = {
      {dir.string(), true},
      {dir.string() + "/", true},
      {(dir / "sub").string(), false},  // holds ttyPTY1, not ttyPTY0
      {empty_dir.string(), false},
      {"", false},                      // the root: no /ttyPTY0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_dir);
    platform::MachinePaths other;
    other.port_dir = c.port_dir;
    platform::SerialOpenError err;
    auto port = platform::open_serial_port(other, "ttyPTY0", 115200, platform::kConnectionTimeouts,
                                           &err);
    EXPECT_EQ(port != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_EQ(err.code, static_cast<uint32_t>(ENOENT));
    }
  }
  platform::MachinePaths sub;
  sub.port_dir = (dir / "sub").string();
  EXPECT_NE(platform::open_serial_port(sub, "ttyPTY1", 115200, platform::kConnectionTimeouts,
                                       nullptr),
            nullptr);
  // The bound opener keeps the directory it was made with.
  const platform::SerialPortOpener opener = platform::serial_port_opener(paths);
  paths.port_dir = empty_dir.string();
  EXPECT_NE(opener("ttyPTY0", 115200, platform::kConnectionTimeouts, nullptr), nullptr);
}

// A port directory other than /dev lists its entries that are terminals, nothing else.
TEST_F(PtyPortTest, PortListReadsTheGivenDirectory) {
  EXPECT_EQ(platform::list_serial_ports(paths), std::vector<std::string>{"ttyPTY0"});
  platform::MachinePaths sub;
  sub.port_dir = (dir / "sub").string();
  EXPECT_EQ(platform::list_serial_ports(sub), std::vector<std::string>{"ttyPTY1"});
  platform::MachinePaths missing;
  missing.port_dir = (dir / "missing").string();
  EXPECT_TRUE(platform::list_serial_ports(missing).empty());
}

TEST_F(PtyPortTest, AHeldPortIsRefusedByEveryName) {
  auto first = open("ttyPTY0", 115200);
  ASSERT_NE(first, nullptr);
  for (const std::string& name : {std::string("ttyPTY0"), pty.slave()}) {
    SCOPED_TRACE(name);
    platform::SerialOpenError err;
    EXPECT_EQ(open(name, 115200, &err), nullptr);
    EXPECT_EQ(err.stage, platform::SerialOpenStage::kOpen);
    EXPECT_EQ(err.code, static_cast<uint32_t>(EBUSY));
  }
  first.reset();
  EXPECT_NE(open("ttyPTY0", 115200), nullptr);
}

TEST_F(PtyPortTest, BytesBothWays) {
  auto port = open("ttyPTY0", 921600);
  ASSERT_NE(port, nullptr);
  const Bytes frame = fakes::wire_frame("{\"cmd\":132}");
  const auto w = port->write(frame.data(), frame.size());
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.written, frame.size());
  EXPECT_EQ(pty.read_n(frame.size()), frame);

  Bytes reply;
  for (int i = 0; i < 40; ++i) reply.push_back(static_cast<uint8_t>(i * 7));  // binary, with CR/LF
  reply.push_back('\r');
  reply.push_back('\n');
  ASSERT_TRUE(pty.write_all(reply));
  EXPECT_EQ(read_port(*port, reply.size()), reply);
}

TEST_F(PtyPortTest, WhatAnEarlierProgramLeftIsReplacedByBinaryRawMode) {
  // Flow control, translation, stripping, parity marking, line editing: all set beforehand.
  struct termios2 t {};
  ASSERT_TRUE(pty.termios_of(&t));
  const unsigned bad_iflag = IXON | IXOFF | IXANY | ISTRIP | INLCR | ICRNL | IGNCR | PARMRK |
                             INPCK | IUCLC | BRKINT;
  t.c_iflag |= bad_iflag;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag |= CRTSCTS | PARENB;
  t.c_cflag &= ~static_cast<unsigned>(CLOCAL | CREAD);
  ASSERT_TRUE(pty.set_termios(t));

  auto port = open("ttyPTY0", 921600);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(pty.termios_of(&t));
  EXPECT_EQ(t.c_iflag & bad_iflag, 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<unsigned>(CLOCAL | CREAD));

  // XON, XOFF, NUL, CR, LF and a parity-marking 0xFF are data both ways, and an XOFF
  // received does not hold the next write.
  const Bytes tricky = {0x11, 0x00, 0x13, 0x0D, 0x0A, 0xFF, 0x00, 0x7F, 0x11, 0x13};
  ASSERT_TRUE(pty.write_all(tricky));
  EXPECT_EQ(read_port(*port, tricky.size()), tricky);
  const auto w = port->write(tricky.data(), tricky.size());
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(pty.read_n(tricky.size()), tricky);
}

TEST_F(PtyPortTest, ReadOutcomes) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  uint8_t buf[64];
  // Nothing arrives: the port time-out ends the read empty.
  auto r = port->read(buf, sizeof buf, nullptr, platform::kWaitForever);
  EXPECT_EQ(r.status, SerialReadStatus::kData);
  EXPECT_EQ(r.bytes, 0u);

  platform::SerialTimeouts slow = platform::kConnectionTimeouts;
  slow.read_total_constant_ms = 60000;
  ASSERT_TRUE(port->set_timeouts(slow));
  // The caller's bound passes first.
  r = port->read(buf, sizeof buf, nullptr, 20);
  EXPECT_EQ(r.status, SerialReadStatus::kTimedOut);
  // The stop event cuts the read short.
  platform::Event stop;
  stop.set();
  r = port->read(buf, sizeof buf, &stop, platform::kWaitForever);
  EXPECT_EQ(r.status, SerialReadStatus::kStopped);
  // Bytes that are there come back at once, up to the buffer's size.
  ASSERT_TRUE(pty.write_all(Bytes(100, 'z')));
  size_t total = 0;
  while (total < 100) {
    r = port->read(buf, sizeof buf, nullptr, 5000);
    ASSERT_EQ(r.status, SerialReadStatus::kData);
    ASSERT_LE(r.bytes, sizeof buf);
    total += r.bytes;
  }
  EXPECT_EQ(total, 100u);
}

// A read that emptied the queue makes the next one wait in poll() first; bytes that are
// already there must still come back, also from a read that may not wait at all, and a read
// that filled its buffer leaves the rest for the next one at once.
TEST_F(PtyPortTest, QueuedBytesComeBackWhateverTheLastReadFound) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  uint8_t buf[16];
  auto r = port->read(buf, sizeof buf, nullptr, platform::kWaitForever);  // empty queue
  ASSERT_EQ(r.status, SerialReadStatus::kData);
  ASSERT_EQ(r.bytes, 0u);
  Bytes sent;
  for (int i = 0; i < 20; ++i) sent.push_back(static_cast<uint8_t>('a' + i));
  ASSERT_TRUE(pty.write_all(sent));
  platform::SerialErrorState st;
  for (int i = 0; i < 5000 && st.bytes_queued < sent.size(); ++i) {
    ASSERT_TRUE(port->query_errors(&st));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(st.bytes_queued, sent.size());
  r = port->read(buf, sizeof buf, nullptr, 0);
  ASSERT_EQ(r.status, SerialReadStatus::kData);
  ASSERT_EQ(r.bytes, sizeof buf);
  Bytes got(buf, buf + r.bytes);
  r = port->read(buf, sizeof buf, nullptr, 0);
  ASSERT_EQ(r.status, SerialReadStatus::kData);
  got.insert(got.end(), buf, buf + r.bytes);
  EXPECT_EQ(got, sent);
  // Drained again: a read that may not wait finds nothing and says so.
  EXPECT_EQ(port->read(buf, sizeof buf, nullptr, 0).status, SerialReadStatus::kTimedOut);
}

TEST_F(PtyPortTest, CancelFromAnotherThreadEndsTheRead) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  platform::SerialTimeouts slow = platform::kConnectionTimeouts;
  slow.read_total_constant_ms = 60000;
  ASSERT_TRUE(port->set_timeouts(slow));
  // A cancel that comes before the read begins does not count, so keep cancelling until the
  // read has ended.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      port->cancel_io();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint8_t buf[16];
  const auto r = port->read(buf, sizeof buf, nullptr, platform::kWaitForever);
  done.store(true);
  canceller.join();
  EXPECT_EQ(r.status, SerialReadStatus::kFailed);
  EXPECT_EQ(r.error, static_cast<uint32_t>(ECANCELED));
  // A later read is not affected by the old cancels.
  ASSERT_TRUE(port->set_timeouts(platform::kConnectionTimeouts));
  EXPECT_EQ(port->read(buf, sizeof buf, nullptr, platform::kWaitForever).status, SerialReadStatus::kData);
}

// Unlike a cancel, a halt also ends what begins after it, at once, until the port resumes;
// bytes the device sent meanwhile wait for the next read.
TEST_F(PtyPortTest, AHaltHoldsForLaterOperationsUntilResumed) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  platform::SerialTimeouts slow = platform::kConnectionTimeouts;
  slow.read_total_constant_ms = 60000;
  ASSERT_TRUE(port->set_timeouts(slow));
  ASSERT_TRUE(pty.write_all(bytes_of("abc")));
  port->halt_io();
  uint8_t buf[16];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto r = port->read(buf, sizeof buf, nullptr, 2000);
    EXPECT_EQ(r.status, SerialReadStatus::kFailed);
    EXPECT_EQ(r.error, static_cast<uint32_t>(ECANCELED));
    EXPECT_EQ(port->wait_readable(nullptr, 2000), SerialReadStatus::kFailed);
    const Bytes frame = bytes_of("xyz");
    for (const auto& w : {port->write(frame.data(), frame.size()), port->write_now(frame.data(), frame.size())}) {
      EXPECT_FALSE(w.ok);
      EXPECT_EQ(w.written, 0u);
      EXPECT_EQ(w.error, static_cast<uint32_t>(ECANCELED));
    }
  }
  port->resume_io();
  EXPECT_EQ(port->wait_readable(nullptr, 5000), SerialReadStatus::kData);
  EXPECT_EQ(read_port(*port, 3), bytes_of("abc"));
  const Bytes after = bytes_of("after");
  EXPECT_TRUE(port->write(after.data(), after.size()).ok);
  EXPECT_EQ(pty.read_n(after.size()), after);
}

TEST_F(PtyPortTest, WritesAreBoundedWhenNobodyReads) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  const Bytes block(4096, 'w');
  platform::SerialWriteResult w;
  int blocks = 0;
  do {
    w = port->write(block.data(), block.size());
  } while (w.ok && ++blocks < 10000);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_LT(w.written, block.size());
}

TEST_F(PtyPortTest, WriteNowTakesWhatFitsAndNeverWaits) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  // Nobody reads: the terminal's buffer fills, and write_now comes back short instead of
  // waiting out the write time-out.
  Bytes sent;
  platform::SerialWriteResult w;
  for (int i = 0; i < 10000; ++i) {
    Bytes block(1000, static_cast<uint8_t>('a' + i % 26));
    w = port->write_now(block.data(), block.size());
    sent.insert(sent.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(w.written));
    if (!w.ok) break;
  }
  ASSERT_FALSE(w.ok);
  EXPECT_FALSE(w.in_flight);
  EXPECT_EQ(w.error, static_cast<uint32_t>(EAGAIN));
  EXPECT_LT(w.written, 1000u);
  const Bytes more(10, 'x');
  const auto full = port->write_now(more.data(), more.size());
  EXPECT_EQ(full.written, 0u);
  // Exactly the bytes it reported reached the line, in order.
  EXPECT_EQ(pty.read_n(sent.size()), sent);
  const auto again = port->write_now(more.data(), more.size());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(pty.read_n(more.size()), more);
}

TEST_F(PtyPortTest, AConnectionHandsWhatAFullPortCannotTakeToItsWriter) {
  SerialEnv env;
  env.paths = paths;
  SerialConnection conn(env);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 115200));
  // A loaded machine may take a while to start reading the other end: no write gives up here.
  ASSERT_TRUE(conn.direct_port()->set_timeouts({1, 0, 10, 0, 20000}));
  platform::Event stop;
  ASSERT_TRUE(serial_start(conn, &stop));
  // Fill the terminal so that direct writes come back short, then send numbered frames.
  Bytes filler;
  for (;;) {
    const Bytes block(1000, 'f');
    const auto w = conn.direct_port()->write_now(block.data(), block.size());
    filler.insert(filler.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(w.written));
    if (!w.ok) break;
  }
  Bytes expected = filler;
  for (int i = 0; i < 20; ++i) {
    const std::string json = "{\"n\":" + std::to_string(i) + "}";
    const Bytes f = fakes::wire_frame(json);
    ASSERT_TRUE(serial_send_json(conn, json.c_str()));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  // Everything arrives once the other end reads, whole and in order.
  EXPECT_EQ(pty.read_n(expected.size()), expected);
  serial_close(conn);
}

TEST_F(PtyPortTest, QueryReportsQueuedBytes) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(pty.write_all(bytes_of("12345")));
  platform::SerialErrorState st;
  // The terminal layer hands the bytes over asynchronously: look until they are there.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(port->query_errors(&st));
    if (st.bytes_queued == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(st.bytes_queued, 5u);
  EXPECT_EQ(st.flags, 0u);
  EXPECT_TRUE(port->purge());
  ASSERT_TRUE(port->query_errors(&st));
  EXPECT_EQ(st.bytes_queued, 0u);
}

// Interval and multiplier "no wait" with a constant: a read hands over the first bytes as
// soon as they come (not after the constant), and with none it ends at the constant.
TEST_F(PtyPortTest, FirstBytesTimeoutsReturnWhatArrived) {
  auto port = platform::open_serial_port(paths, "ttyPTY0", 115200,
                                         {platform::kSerialNoWait, platform::kSerialNoWait, 60000, 0, 1000},
                                         nullptr);
  ASSERT_NE(port, nullptr);
  uint8_t buf[64];
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.write_all(bytes_of("abc"));
  });
  Bytes got;
  while (got.size() < 3) {
    const auto r = port->read(buf, sizeof buf, nullptr, 10000);
    ASSERT_EQ(r.status, SerialReadStatus::kData);  // not held until the 60 s constant
    ASSERT_GT(r.bytes, 0u);
    got.insert(got.end(), buf, buf + r.bytes);
  }
  device.join();
  EXPECT_EQ(got, bytes_of("abc"));

  ASSERT_TRUE(port->set_timeouts({platform::kSerialNoWait, platform::kSerialNoWait, 30, 0, 1000}));
  const auto empty = port->read(buf, sizeof buf, nullptr, 10000);
  EXPECT_EQ(empty.status, SerialReadStatus::kData);
  EXPECT_EQ(empty.bytes, 0u);
}

TEST_F(PtyPortTest, PurgeRxDropsWhatWasReceived) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(pty.write_all(bytes_of("stale")));
  platform::SerialErrorState st;
  for (int i = 0; i < 5000 && st.bytes_queued < 5; ++i) {
    ASSERT_TRUE(port->query_errors(&st));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(st.bytes_queued, 5u);
  EXPECT_TRUE(port->purge_rx());
  ASSERT_TRUE(port->query_errors(&st));
  EXPECT_EQ(st.bytes_queued, 0u);
  ASSERT_TRUE(pty.write_all(bytes_of("new")));
  EXPECT_EQ(read_port(*port, 3), bytes_of("new"));
}

TEST_F(PtyPortTest, WaitReadableOutcomes) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->wait_readable(nullptr, 20), SerialReadStatus::kTimedOut) << "nothing arrived";
  EXPECT_EQ(port->wait_readable(nullptr, 0), SerialReadStatus::kTimedOut);
  platform::Event stop;
  stop.set();
  EXPECT_EQ(port->wait_readable(&stop, platform::kWaitForever), SerialReadStatus::kStopped);

  // A cancel from another thread ends an unbounded wait (one from before the wait does not
  // count, so keep cancelling until it has ended).
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      port->cancel_io();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const SerialReadStatus cancelled = port->wait_readable(nullptr, platform::kWaitForever);
  done.store(true);
  canceller.join();
  EXPECT_EQ(cancelled, SerialReadStatus::kFailed);

  // Bytes end the wait and stay for the read.
  ASSERT_TRUE(pty.write_all(bytes_of("abc")));
  EXPECT_EQ(port->wait_readable(nullptr, 5000), SerialReadStatus::kData);
  EXPECT_EQ(read_port(*port, 3), bytes_of("abc"));
  // A hang-up ends it too; the read then reports the loss.
  pty.hang_up();
  EXPECT_EQ(port->wait_readable(nullptr, 5000), SerialReadStatus::kData);
  uint8_t buf[16];
  EXPECT_EQ(port->read(buf, sizeof buf, nullptr, platform::kWaitForever).status, SerialReadStatus::kFailed);
}

TEST_F(PtyPortTest, HangUpIsALostPort) {
  auto port = open("ttyPTY0", 115200);
  ASSERT_NE(port, nullptr);
  pty.hang_up();
  uint8_t buf[16];
  const auto r = port->read(buf, sizeof buf, nullptr, platform::kWaitForever);
  EXPECT_EQ(r.status, SerialReadStatus::kFailed);
  EXPECT_FALSE(port->query_errors(nullptr));
  EXPECT_FALSE(port->write(buf, 1).ok);
}

// The connection over a real terminal: frames in, frames out, one loss notice on hang-up.
class PtyConnectionTest : public PtyPortTest {
 protected:
  // The real port opener at the fixture's port directory.
  SerialEnv env() const {
    SerialEnv e;
    e.paths = paths;
    return e;
  }
  static void on_frame(const uint8_t* p, int n, intptr_t ctx) {
    auto* self = reinterpret_cast<PtyConnectionTest*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->frames.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    self->cv.notify_all();
  }
  // Hangs the device up: exactly one loss notice, with the current generation.
  void expect_one_notice_on_hang_up(SerialConnection& conn) {
    const int gen = conn.generation();
    pty.hang_up();
    ASSERT_TRUE(wait([&] { return !notices.empty(); }));
    serial_close(conn);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(notices, std::vector<int>{gen});
  }
  // Frames into `frames`, loss notices into `notices`.
  void record(SerialConnection& conn) {
    conn.set_frame_handler([ctx = reinterpret_cast<intptr_t>(this)](const uint8_t* p, int n) { on_frame(p, n, ctx); });
    conn.set_loss_notice([this](int g) {
      std::lock_guard<std::mutex> lk(mu);
      notices.push_back(g);
      cv.notify_all();
    });
  }
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  std::vector<int> notices;
  platform::Event stop;
};

TEST_F(PtyConnectionTest, FramesAndOneLossNoticeOnHangUp) {
  SerialConnection conn(env());
  record(conn);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 921600));
  ASSERT_TRUE(serial_start(conn, &stop));

  ASSERT_TRUE(serial_send_json(conn, "{\"cmd\":132}"));
  EXPECT_EQ(pty.read_n(25), fakes::wire_frame("{\"cmd\":132}"));

  const Bytes reply = fakes::wire_frame("{\"code\":200}");
  // Split across two writes, so the decoder sees it in pieces.
  ASSERT_TRUE(pty.write_all(Bytes(reply.begin(), reply.begin() + 5)));
  ASSERT_TRUE(pty.write_all(Bytes(reply.begin() + 5, reply.end())));
  ASSERT_TRUE(wait([&] { return !frames.empty(); }));
  EXPECT_EQ(frames[0], "{\"code\":200}");

  expect_one_notice_on_hang_up(conn);
}

// The real port, counting the reads the connection's reader makes.
class CountingPort final : public platform::SerialPort {
 public:
  CountingPort(std::unique_ptr<platform::SerialPort> inner, std::atomic<int>* reads)
      : inner_(std::move(inner)), reads_(reads) {}
  bool set_timeouts(const platform::SerialTimeouts& t) override { return inner_->set_timeouts(t); }
  bool purge() override { return inner_->purge(); }
  platform::SerialReadResult read(uint8_t* buf, size_t cap, const platform::Event* stop, uint32_t wait_ms) override {
    reads_->fetch_add(1);
    return inner_->read(buf, cap, stop, wait_ms);
  }
  SerialReadStatus wait_readable(const platform::Event* stop, uint32_t wait_ms) override {
    return inner_->wait_readable(stop, wait_ms);
  }
  platform::SerialWriteResult write(const uint8_t* data, size_t len) override { return inner_->write(data, len); }
  void cancel_io() override { inner_->cancel_io(); }
  void halt_io() override { inner_->halt_io(); }
  void resume_io() override { inner_->resume_io(); }
  bool query_errors(platform::SerialErrorState* out) override { return inner_->query_errors(out); }

 private:
  std::unique_ptr<platform::SerialPort> inner_;
  std::atomic<int>* reads_;
};

// A quiet device costs the reader no reads: after the read the port time-out ended empty it
// waits for the next byte. Frames after each quiet spell still arrive, and both a close and
// a hang-up end the waiting reader.
TEST_F(PtyConnectionTest, AQuietReaderWaitsForTheNextByte) {
  std::atomic<int> reads{0};
  SerialEnv e = env();
  e.open_port = [this, &reads](const std::string& name, uint32_t baud, const platform::SerialTimeouts& t,
                               platform::SerialOpenError* err) -> std::unique_ptr<platform::SerialPort> {
    auto inner = platform::open_serial_port(paths, name, baud, t, err);
    if (!inner) return nullptr;
    return std::make_unique<CountingPort>(std::move(inner), &reads);
  };
  SerialConnection conn(e);
  record(conn);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 921600));
  ASSERT_TRUE(serial_start(conn, &stop));

  for (int round = 1; round <= 2; ++round) {
    const int before = reads.load();
    // Thirty of the port's 10 ms read time-outs pass without a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(reads.load() - before, 2) << "the idle reader kept reading";
    ASSERT_TRUE(pty.write_all(fakes::wire_frame("{\"code\":" + std::to_string(200 + round) + "}")));
    ASSERT_TRUE(wait([&] { return frames.size() == static_cast<size_t>(round); }));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"code\":201}", "{\"code\":202}"}));

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_one_notice_on_hang_up(conn);
}

// The real clock, but every reading on the reader thread takes `delay_ms`: the reader reads
// the clock between its look at the stop and the start of its next wait, so a stop can be
// made to land right there.
class SlowReaderClock final : public platform::Clock {
 public:
  explicit SlowReaderClock(uint32_t delay_ms) : delay_ms_(delay_ms), owner_(std::this_thread::get_id()) {}
  uint32_t tick32() override {
    slow_down();
    return platform::system_clock().tick32();
  }
  uint64_t tick64() override {
    slow_down();
    return platform::system_clock().tick64();
  }
  uint64_t tick_us() override {
    slow_down();
    return platform::system_clock().tick_us();
  }
  platform::LocalTime local_time() override { return platform::system_clock().local_time(); }
  // Waits (bounded, for failures only) until the reader has begun its n-th reading.
  bool wait_reader_readings(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return reader_readings_ >= n; });
  }

 private:
  // The reader is the first thread other than the test's to read the clock (the writer reads
  // it only when it drains, after a stop began).
  void slow_down() {
    {
      std::lock_guard<std::mutex> g(mu_);
      const std::thread::id me = std::this_thread::get_id();
      if (me == owner_) return;
      if (reader_ == std::thread::id()) reader_ = me;
      if (me != reader_) return;
      ++reader_readings_;
      cv_.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  }

  const uint32_t delay_ms_;
  const std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id reader_;
  int reader_readings_ = 0;
};

// A close that lands while the reader turns idle (after its empty read, between its look at
// the stop and the start of its wait for the next byte) still ends the reader at once, not
// when the device next sends a byte.
TEST_F(PtyConnectionTest, ACloseWhileTheReaderTurnsIdleEndsIt) {
  SlowReaderClock clock(300);
  SerialEnv e = env();
  e.clock = &clock;
  SerialConnection conn(e);
  record(conn);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 115200));
  ASSERT_TRUE(serial_start(conn, &stop));
  // The first reading comes before the first read; the second once that read came back empty.
  ASSERT_TRUE(clock.wait_reader_readings(2));
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool closed = false;
  std::thread closer([&] {
    serial_close(conn);
    std::lock_guard<std::mutex> g(done_mu);
    closed = true;
    done_cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> lk(done_mu);
    in_time = done_cv.wait_for(lk, std::chrono::seconds(3), [&] { return closed; });
  }
  if (!in_time) pty.write_all(Bytes{0x00});  // a byte from the device releases a stuck reader
  closer.join();
  EXPECT_TRUE(in_time) << "serial_close was still waiting for the reader 3 s later";
  EXPECT_FALSE(conn.is_open());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(notices.empty());
}

TEST_F(PtyConnectionTest, ClosingPostsNoNotice) {
  SerialConnection conn(env());
  record(conn);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 115200));
  ASSERT_TRUE(serial_start(conn, &stop));
  // Closed straight away, and once the reader waits for a byte of a quiet port.
  serial_close(conn);
  ASSERT_TRUE(serial_open(conn, "ttyPTY0", 115200));
  ASSERT_TRUE(serial_start(conn, &stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  serial_close(conn);
  pty.hang_up();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace zarn

#endif  // __linux__
