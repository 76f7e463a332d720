// The Win32 backend against the real system (run under Wine on the build machine).
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <dbt.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/device_tree.h"
#include "platform/event.h"
#include "platform/main_loop.h"
#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "pipe/pipe_server.h"
#include "platform/win32/desktop_win32.h"
#include "platform/win32/text_win32.h"
#include "update/towmcu_ports.h"
#include "test_util.h"

namespace zarn::platform {
namespace {

using Steady = std::chrono::steady_clock;

// Builds a pipe name that no other test shares. The process id keeps concurrent test processes
// apart, and the atomic counter keeps calls within one process apart: process 4242 gets
// "\\.\pipe\zarn_unit_4242_0", then "_1", and so on. A fresh name per test means a leftover
// instance from an earlier test can never answer.
std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\zarn_unit_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(counter++);
}

// Returns the whole milliseconds elapsed since t0 on the steady clock, truncated toward zero; the
// timing checks use it as a lower or an upper bound.
long long ms_since(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// Reads from the client until a line feed arrives, the server goes or the time is up.
std::string read_line_from(PipeClient& c, long long timeout_ms) {
  std::string got;
  const auto t0 = Steady::now();
  char buf[256];
  // Each read waits at most 100 ms, so the deadline is checked about every tenth of a second and
  // may be overrun by one read. A read that times out returns 0 and the loop tries again. Bytes
  // after the first line feed that arrive in the same read stay in the result.
  while (got.find('\n') == std::string::npos && ms_since(t0) < timeout_ms) {
    const long n = c.read(buf, sizeof buf, 100);
    // A negative return means the server end is gone; the bytes gathered so far are returned as
    // they are.
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Server side of one connection, run on its own thread as the pipe server does.
struct ServerSide {
  // The transport is built from the name, but no instance exists until a test calls
  // create_instance. The stop event starts unset and is passed to both wait_client and read, so
  // setting it from another thread ends either call.
  explicit ServerSide(const std::string& name) : transport(create_pipe_transport(name)) {}
  std::unique_ptr<PipeTransport> transport;
  Event stop;
};

// The main window of this thread (drivers in other processes may have one too).
HWND own_main_window() {
  // EnumThreadWindows visits only the windows of the calling thread. The callback writes a match
  // through lp and returns FALSE to end the walk, so found stays null unless a window carries both
  // the class and the title.
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {};
        wchar_t title[64] = {};
        GetClassNameW(hwnd, cls, 64);
        GetWindowTextW(hwnd, title, 64);
        if (std::wstring(cls) == L"Zarn8kDriverClass" && std::wstring(title) == L"ZARN 8K Driver") {
          *reinterpret_cast<HWND*>(lp) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST(Win32Event, SetResetAndTimedWait) {
  Event e;
  EXPECT_NE(e.native(), 0);
  EXPECT_FALSE(e.is_set());
  const auto t0 = Steady::now();
  // A 50 ms wait on an unset event returns false, and it must not return early by much more than
  // one timer step.
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(ms_since(t0), 30);  // timer granularity
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.is_set());  // manual reset: a wait does not consume it
  e.reset();
  EXPECT_FALSE(e.is_set());
  // The event is set from another thread after 30 ms, so the infinite wait passes only if a set on
  // one thread wakes a waiter on another. The join follows so the thread never outlives e.
  std::thread t([&] {
    Sleep(30);
    e.set();
  });
  EXPECT_TRUE(e.wait(kWaitForever));
  t.join();
}

TEST(Win32Clock, TicksAdvanceAndLocalTimeIsPlausible) {
  platform::Clock& c = system_clock();
  const uint32_t a32 = c.tick32();
  const uint64_t a64 = c.tick64();
  // After about 100 ms both widths must have moved by at least 80, with 2000 as a ceiling for a
  // slow machine.
  sleep_ms(100);
  // The tick moves in steps of about 16 ms.
  const uint32_t d32 = c.tick32() - a32;
  const uint64_t d64 = c.tick64() - a64;
  EXPECT_GE(d32, 80u);
  EXPECT_LT(d32, 2000u);
  EXPECT_GE(d64, 80u);
  EXPECT_LT(d64, 2000u);
  // tick32 is read after tick64. Their unsigned difference against the low 32 bits of tick64 stays
  // small only if both come from one counter; a separate source would give a large or wrapped
  // value.
  EXPECT_LT(c.tick32() - static_cast<uint32_t>(c.tick64()), 100u);  // one clock, two widths

  // These are range checks only: a year from 2020 on, and each field within its calendar range.
  const LocalTime t = c.local_time();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(t.millisecond, 999);
}

// The batching of dense reads judges gaps of a fraction of a millisecond and waits about
// one: the microsecond clock must resolve them and the pause must not stretch to a tick.
TEST(Win32Clock, MicrosecondClockAndShortPauses) {
  platform::Clock& c = system_clock();
  // Steps finer than a millisecond show up among a run of readings (the millisecond ticks
  // move by 10-16 ms).
  uint64_t prev = c.tick_us();
  // finest starts at the largest value so the first nonzero step replaces it; equal readings are
  // skipped because they show no step.
  uint64_t finest = UINT64_MAX;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t now = c.tick_us();
    // The microsecond clock must never run backwards between two readings.
    ASSERT_GE(now, prev);
    if (now > prev) finest = std::min(finest, now - prev);
    prev = now;
  }
  // A smallest step under 1000 µs proves resolution finer than a millisecond.
  EXPECT_LT(finest, 1000u);
  const uint64_t t0 = c.tick_us();
  sleep_ms(50);
  const uint64_t slept = c.tick_us() - t0;
  // A 50 ms sleep measured on the microsecond clock must cover at least 40000 µs.
  EXPECT_GE(slept, 40000u);
  EXPECT_LT(slept, 2000000u);
  // A pause lasts at least about what was asked, on the same clock.
  ShortPause pause;
  for (int i = 0; i < 5; ++i) {
    const uint64_t p0 = c.tick_us();
    pause.wait_us(500);
    // Each 500 µs pause must measure at least 400 µs, so a pause that returns at once fails here.
    EXPECT_GE(c.tick_us() - p0, 400u);
  }
}

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
  // The input mixes ASCII, two basic-plane characters of three UTF-8 bytes each, and one four-byte
  // character that must become a UTF-16 surrogate pair.
  const std::string utf8 = "COM5 \xE7\xA8\x8B\xE5\xBA\x8F \xF0\x9F\x98\x80";  // BMP and beyond
  const std::wstring wide = utf8_to_wide(utf8);
  EXPECT_EQ(wide, std::wstring(L"COM5 \x7A0B\x5E8F \xD83D\xDE00"));
  EXPECT_EQ(wide_to_utf8(wide), utf8);
  // Empty input gives empty output in both directions.
  EXPECT_EQ(utf8_to_wide(""), L"");
  EXPECT_EQ(wide_to_utf8(L""), "");
}

TEST(Win32Pipe, DefaultNameIsTheWellKnownPipe) {
  // The default name is pinned by its exact text, and the instance-lock test below maps this name
  // to a particular global mutex.
  EXPECT_EQ(default_pipe_name(), "\\\\.\\pipe\\zarn_8k_driver");
}

TEST(Win32Pipe, RoundTripBothWaysThenClientLeaves) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());

  std::string received;
  // 99 is a sentinel that survives only if the server thread returned early, so the last check can
  // tell a missed read from a real end of stream.
  long end_of_stream = 99;
  std::thread server([&] {
    // The thread runs one connection's whole life: it waits for the client, reads until a line
    // feed, answers with one line, then reads again to see the client leave.
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    char buf[4096];
    while (received.find('\n') == std::string::npos) {
      const long n = s.transport->read(buf, sizeof buf, s.stop);
      // A read of 0 or less ends the thread, and received then holds whatever had arrived.
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "{\"type\":\"version\"}\n";
    // sizeof reply counts the terminating NUL, so one is subtracted to send only the line.
    if (!s.transport->write(reply, sizeof reply - 1, 1000)) return;
    // This is the read that must return 0 once the client handle is closed below.
    end_of_stream = s.transport->read(buf, sizeof buf, s.stop);
    s.transport->close_client();
  });

  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  const std::string req = "{\"type\":\"get_version\"}\n";
  ASSERT_TRUE(client->write_all(req.data(), req.size()));
  EXPECT_EQ(read_line_from(*client, 3000), "{\"type\":\"version\"}\n");
  client.reset();  // the server's next read sees the client gone
  server.join();
  EXPECT_EQ(received, req);
  // The server's read gives 0 when the client has left, unlike the -1 a stop gives.
  EXPECT_EQ(end_of_stream, 0);
}

std::wstring sid_string(PSID sid) {
  wchar_t* text = nullptr;
  // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is copied into a wstring and
  // then freed with LocalFree. A failed conversion returns an empty string.
  if (!ConvertSidToStringSidW(sid, &text)) return L"";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  // TOKEN_QUERY is enough to read the token's user. Any failure returns an empty string, and the
  // token is closed on every path once it has been opened.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  char buf[256];
  DWORD size = 0;
  std::wstring out;
  // GetTokenInformation fills buf with a TOKEN_USER whose Sid points inside buf, so the conversion
  // happens while buf is still in scope.
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
    out = sid_string(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  }
  CloseHandle(token);
  return out;
}

TEST(Win32Pipe, OnlyThisUserAndSystemMayOpenIt) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  // READ_CONTROL is the access needed to read the pipe's security descriptor.
  HANDLE h = CreateFileW(utf8_to_wide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // GetSecurityInfo allocates sd and points dacl inside it, so sd is freed only after the walk
  // over the entries.
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::vector<std::wstring> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Every entry must be an allow entry; a deny entry or any other type fails the test.
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed_ace = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first field of the SID stored inline in the entry, so its address is the SID
    // itself.
    allowed.push_back(sid_string(reinterpret_cast<PSID>(&allowed_ace->SidStart)));
  }
  LocalFree(sd);
  CloseHandle(h);
  s.transport->close_instance();
  // The list is compared in both order and length: the well-known LocalSystem SID first, then the
  // running user's SID, and nothing else.
  const std::vector<std::wstring> expected = {L"S-1-5-18", current_user_sid()};
  EXPECT_EQ(allowed, expected);
}

TEST(Win32Pipe, ClientSeesServerCloseAsEndOfStream) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) == PipeTransport::WaitResult::kConnected) {
      // The server ends the connection right after accepting it, and the thread is joined before
      // the client reads anything.
      s.transport->close_client();
    }
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  server.join();
  char buf[16];
  // The client's read must return -1 for the end of stream, not 0 for a timeout, within the 2000
  // ms it is given.
  EXPECT_EQ(client->read(buf, sizeof buf, 2000), -1);
}

// A stop closes the server end with lines the client has not read yet (the last events
// before an exit): the client still reads every one of them, then the end of the stream.
// A client that is dropped (abort_client) is cut off at once instead.
TEST(Win32Pipe, LinesTheClientHasNotReadSurviveTheServersClose) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  const std::string lines = "{\"type\":\"guard_result\",\"reason\":\"shutdown\"}\n"
                            "{\"type\":\"serial_disconnected\"}\n";
  std::atomic<bool> written{false};
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    // written is atomic because the server thread stores it and the main thread reads it after the
    // join.
    written = s.transport->write(lines.data(), lines.size(), 1000);
    s.transport->close_client();
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  server.join();  // closed before the client reads anything
  ASSERT_TRUE(written.load());
  std::string got;
  char buf[64];
  long n = 0;
  // read returns 0 on a quiet timeout and -1 at the end, so the loop keeps gathering data until
  // -1. The cap of 100 reads of 100 ms bounds the test to about ten seconds if the end never
  // comes.
  for (int i = 0; i < 100 && (n = client->read(buf, sizeof buf, 100)) >= 0; ++i) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, lines);
  // n keeps the result of the last read, so -1 here shows the loop ended on the end of stream and
  // not on the cap.
  EXPECT_EQ(n, -1);
}

TEST(Win32Pipe, ClientReadTimesOutWithNothing) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    char buf[64];
    // The server thread blocks here, so the client never sees data; the read returns once
    // client.reset below closes the client.
    s.transport->read(buf, sizeof buf, s.stop);  // until the client leaves
    s.transport->close_client();
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  char buf[16];
  const auto t0 = Steady::now();
  // 0 means the read timed out with nothing, and the elapsed check shows that it waited instead of
  // returning at once.
  EXPECT_EQ(client->read(buf, sizeof buf, 150), 0);
  EXPECT_GE(ms_since(t0), 100);
  client.reset();
  server.join();
}

TEST(Win32Pipe, StopEndsTheWaitForAClient) {
  ServerSide s(unique_pipe_name());
  ASSERT_TRUE(s.transport->create_instance());
  std::thread setter([&] {
    // The stop arrives 50 ms later from another thread, while wait_client is blocked and no client
    // ever comes.
    Sleep(50);
    s.stop.set();
  });
  const auto t0 = Steady::now();
  EXPECT_EQ(s.transport->wait_client(s.stop), PipeTransport::WaitResult::kStopped);
  EXPECT_LT(ms_since(t0), 2000);
  setter.join();
  // close_instance runs after the stop so the instance made above is released.
  s.transport->close_instance();
}

TEST(Win32Pipe, StopEndsAPendingRead) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::atomic<long> result{99};
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    char buf[64];
    result = s.transport->read(buf, sizeof buf, s.stop);
    s.transport->close_client();
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  // The pause lets the server thread get into its read first, so the stop ends a read that is
  // already waiting.
  Sleep(50);
  s.stop.set();
  server.join();
  // -1 is the result of a stop, distinct from the 0 that a departing client gives.
  EXPECT_EQ(result.load(), -1);
}

TEST(Win32Pipe, AbortFromAnotherThreadEndsTheServersRead) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::atomic<bool> connected{false};
  std::atomic<long> result{99};
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    // connected tells the main thread the handshake is done; the main thread then sleeps again so
    // that abort_client lands while the read is pending.
    connected = true;
    char buf[64];
    result = s.transport->read(buf, sizeof buf, s.stop);
    // A read after the abort must not wait for the client either.
    if (result == 0) result = s.transport->read(buf, sizeof buf, s.stop);
    s.transport->close_client();
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  while (!connected) Sleep(5);
  Sleep(50);  // the server is inside its read now
  const auto t0 = Steady::now();
  s.transport->abort_client();
  server.join();
  EXPECT_LT(ms_since(t0), 2000);
  // After the abort both reads gave 0, the same result as a client leaving.
  EXPECT_EQ(result.load(), 0);
  char buf[16];
  // The client is still open, and it sees the end of stream after the server's close_client.
  EXPECT_EQ(client->read(buf, sizeof buf, 1000), -1);
}

TEST(Win32Pipe, BoundedWriteFailsWhenTheClientNeverReads) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::string error;
  // The thread only accepts the client and then ends. The connection stays with the transport, and
  // nobody on either side ever reads.
  std::thread server([&] { (void)s.transport->wait_client(s.stop); });
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  server.join();

  const std::string chunk(4000, 'x');
  int ok_writes = 0;
  bool failed = false;
  long long failed_after_ms = 0;
  // The pipe buffers little; a client that reads nothing blocks the writer within a few
  // chunks.
  for (int i = 0; i < 64 && !failed; ++i) {
    // Each write is bounded at 200 ms. The cap of 64 chunks, 256000 bytes in all, ends the loop if
    // the pipe never fills.
    const auto t0 = Steady::now();
    if (s.transport->write(chunk.data(), chunk.size(), 200)) {
      ++ok_writes;
    } else {
      failed = true;
      failed_after_ms = ms_since(t0);
    }
  }
  EXPECT_TRUE(failed) << ok_writes << " writes of 4000 bytes all succeeded";
  // The failed write took at least 150 ms, so it waited out most of its bound instead of failing
  // at once.
  EXPECT_GE(failed_after_ms, 150);
  EXPECT_LT(failed_after_ms, 2000);
  // abort_client and then close_client release the connection before s is destroyed.
  s.transport->abort_client();
  s.transport->close_client();
}

// The server's side of a slow client: a line that cannot be written within the bound drops
// the client (its pending read is ended from the writing thread), and the server listens again.
TEST(Win32Pipe, ServerDropsAClientThatStopsReading) {
  const std::string name = unique_pipe_name();
  PipeServer server(create_pipe_transport(name));
  std::atomic<int> lines{0};
  // The callback is a plain function plus a context pointer; ctx carries &lines, and each complete
  // line from the client increments it.
  server.start([](const char*, void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); }, &lines);
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->write_all("{\"type\":\"x\"}\n", 13));
  const auto t_line = Steady::now();
  while (lines.load() == 0 && ms_since(t_line) < 3000) Sleep(5);
  ASSERT_EQ(lines.load(), 1);
  ASSERT_TRUE(server.connected());

  // Events of 4000 bytes until one cannot be written within the server's bound.
  const std::string body = "\"pad\":\"" + std::string(3970, 'p') + "\"";
  const auto t0 = Steady::now();
  // Each send_event is bounded by the server's write limit. The loop ends after 64 events or 10 s,
  // whichever comes first.
  for (int i = 0; i < 64 && ms_since(t0) < 10000; ++i) server.send_event("filler", body.c_str());
  // The server thread notices the aborted client and ends the connection.
  while (server.connected() && ms_since(t0) < 15000) Sleep(10);
  EXPECT_FALSE(server.connected());

  // The client drains what was written before the drop, then sees the end.
  char buf[4096];
  long n = 0;
  const auto t_drain = Steady::now();
  // Reads that return data keep the drain going. The loop stops on 0, on -1 or after 5 s, and the
  // check below requires -1.
  while ((n = client->read(buf, sizeof buf, 500)) > 0 && ms_since(t_drain) < 5000) {
  }
  EXPECT_EQ(n, -1);
  client.reset();

  // And the next client is served.
  auto next = connect_pipe(name, &error);
  ASSERT_NE(next, nullptr) << error;
  ASSERT_TRUE(next->write_all("{\"type\":\"y\"}\n", 13));
  const auto t_next = Steady::now();
  while (lines.load() < 2 && ms_since(t_next) < 3000) Sleep(5);
  EXPECT_EQ(lines.load(), 2);
  next.reset();
  server.stop();
}

TEST(Win32Pipe, SecondClientIsRefusedAsBusyAtOnce) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::atomic<int> clients{0};
  std::thread server([&] {
    // The thread serves two clients in turn. After the first leaves it makes a new instance, and
    // only then can the second connect succeed.
    for (int i = 0; i < 2; ++i) {
      if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
      ++clients;
      char buf[64];
      // Reads until the client leaves (0) or a stop arrives (-1).
      while (s.transport->read(buf, sizeof buf, s.stop) > 0) {
      }
      s.transport->close_client();
      if (i == 0 && !s.transport->create_instance()) return;
    }
  });
  std::string error;
  auto first = connect_pipe(name, &error);
  ASSERT_NE(first, nullptr) << error;

  // The system refuses a second open of the one instance as busy...
  const std::wstring wname = utf8_to_wide(name);
  // A plain CreateFileW on the name while the single instance is connected.
  HANDLE raw = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  // GetLastError is read at once, before any other call can change it.
  const DWORD err = GetLastError();
  EXPECT_EQ(raw, INVALID_HANDLE_VALUE);
  if (raw != INVALID_HANDLE_VALUE) CloseHandle(raw);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_PIPE_BUSY));

  // ...and connect_pipe says so within a second instead of waiting for the pipe.
  bool busy = false;
  const auto t0 = Steady::now();
  // The third argument reports that the failure was the busy case, and error receives the fixed
  // kPipeBusyText.
  auto second = connect_pipe(name, &error, &busy);
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(busy);
  EXPECT_EQ(error, kPipeBusyText);

  // Once the first one has gone, the next client gets the new instance.
  first.reset();
  std::unique_ptr<PipeClient> next;
  // The new instance appears only after the server thread sees the first client leave, so the
  // connect is retried up to 50 times, 20 ms apart, for about one second.
  for (int i = 0; i < 50 && next == nullptr; ++i) {
    next = connect_pipe(name, &error, &busy);
    if (next == nullptr) Sleep(20);
  }
  ASSERT_NE(next, nullptr) << error;
  // After a successful connect, busy reads false even though the previous call had set it.
  EXPECT_FALSE(busy);
  next.reset();
  server.join();
  // Both connections were accepted, so the first client's departure and the second client's
  // arrival each went through the server loop.
  EXPECT_EQ(clients.load(), 2);
}

TEST(Win32Pipe, AnotherHolderOfTheNameIsDetected) {
  const std::string name = unique_pipe_name();
  const std::wstring wname = utf8_to_wide(name);
  // Someone else's instance of our pipe name, made as ours would be: it is busy for us.
  HANDLE squatter = CreateNamedPipeW(wname.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  ServerSide s(name);
  // Creation fails, and name_taken marks the cause as another holder of the name.
  EXPECT_FALSE(s.transport->create_instance());
  EXPECT_TRUE(s.transport->name_taken());
  CloseHandle(squatter);
  // Once it is free, it is ours, and a later instance replaces our own.
  ASSERT_TRUE(s.transport->create_instance());
  // name_taken is cleared by a successful create.
  EXPECT_FALSE(s.transport->name_taken());
  // Calling create_instance again while our own instance exists also succeeds.
  ASSERT_TRUE(s.transport->create_instance());
  s.transport->close_instance();

  // One open to more instances would let a plain CreateNamedPipe join it; only the
  // first-instance flag keeps us out.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and lets a second process "
                    "join a pipe name opened to several instances";
  }
  // This holder allows unlimited instances, so a creation without the first-instance flag would
  // simply join it.
  squatter = CreateNamedPipeW(wname.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  ServerSide fresh(name);
  EXPECT_FALSE(fresh.transport->create_instance());
  EXPECT_TRUE(fresh.transport->name_taken());
  CloseHandle(squatter);
}

TEST(Win32Pipe, ConnectToAMissingPipeFailsWithAReason) {
  std::string error;
  const auto t0 = Steady::now();
  // No server was made for this fresh name. The connect must fail with a message and give up
  // within 1.5 s instead of waiting for the pipe to appear.
  auto client = connect_pipe(unique_pipe_name(), &error);
  EXPECT_EQ(client, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_LT(ms_since(t0), 1500);
}

// A firmware path that names a pipe, a serial port or another device is refused by its text:
// asking the system about it (even for its attributes) would open it, which connects to a
// pipe's server or moves a port's modem lines. A pipe served here sees no client arrive.
TEST(Win32RegularFile, DevicePathsAreRefusedWithoutOpeningThem) {
  const std::string pipe = unique_pipe_name();
  // leaf is the text after the last backslash, the pipe's own name, reused in each spelling below.
  const std::string leaf = pipe.substr(pipe.rfind('\\') + 1);
  HANDLE server = CreateNamedPipeW(utf8_to_wide(pipe).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // A manual-reset event for the overlapped connect; it becomes signalled only when a client
  // connects.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ov.hEvent, nullptr);
  // An overlapped ConnectNamedPipe returns FALSE with ERROR_IO_PENDING while no client has
  // arrived. Both are asserted so that the event's state means something below.
  ASSERT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  // The cases spell the pipe in several forms, a serial port, reserved device names (including
  // with a drive, an extension or a trailing space), a console buffer, a kernel device path and a
  // mailslot.
  const std::string cases[] = {
      pipe,
      "//./pipe/" + leaf,
      "\\\\?\\pipe\\" + leaf,
      "\\??\\pipe\\" + leaf,
      "\\\\localhost\\pipe\\" + leaf,
      "\\\\?\\UNC\\localhost\\PIPE\\" + leaf,
      "\\\\.\\COM7",
      "\\\\?\\com7",
      "COM7",
      "com7:",
      "C:\\firmware\\COM7.bin",
      "C:\\firmware\\lpt1 .hex",
      "NUL",
      "C:NUL",
      "conout$",
      "\\\\.\\GLOBALROOT\\Device\\Null",
      "\\\\localhost\\mailslot\\x",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    // 1 << 20 is the byte limit passed to the reader; a refused path must yield no bytes at all.
    const RegularFileResult r = read_regular_file(path, 1 << 20);
    EXPECT_EQ(r.status, RegularFileStatus::kNotRegular);
    EXPECT_TRUE(r.bytes.empty());
    // The event is checked after every case, so a case that opened the pipe is caught at the path
    // that did it.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a client connected to the pipe";
  }

  // Drive and share forms of the long-path prefix are files as ever.
  test::TempDir dir;
  const std::string image = (dir.path() / "fw.bin").string();
  { std::ofstream(image, std::ios::binary) << std::string("\x00\x11\x13\xff", 4); }
  const RegularFileResult r = read_regular_file("\\\\?\\" + image, 1 << 20);
  EXPECT_EQ(r.status, RegularFileStatus::kOk);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x00, 0x11, 0x13, 0xff}));
  // A missing ordinary file gives kCannotOpen, a status distinct from a refused device path.
  EXPECT_EQ(read_regular_file((dir.path() / "missing.bin").string(), 1 << 20).status,
            RegularFileStatus::kCannotOpen);

  // The pipe was reachable all along: a client that means it connects.
  auto client = connect_pipe(pipe, nullptr);
  EXPECT_NE(client, nullptr);
  // A real client connects within 5 s. This proves the event works and that the paths above were
  // refused by their text.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  client.reset();
  // The connect has completed, so CancelIoEx has nothing left to cancel. GetOverlappedResult with
  // TRUE waits until the operation is over before its event and the pipe are closed.
  CancelIoEx(server, &ov);
  DWORD n = 0;
  GetOverlappedResult(server, &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  CloseHandle(server);
}

TEST(Win32InstanceLock, OnePerPipeNameIgnoringCase) {
  const std::string a = "\\\\.\\pipe\\zarn_unit_lock_A_" + std::to_string(GetCurrentProcessId());
  std::string a_lower = a;
  // Each character goes through unsigned char, because tolower on a negative char value is
  // undefined.
  for (char& ch : a_lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  const std::string b = a + "_other";

  auto first = acquire_instance_lock(a);
  ASSERT_NE(first, nullptr);
  // A second acquire of a held name returns null, and so does the same name in lower case.
  EXPECT_EQ(acquire_instance_lock(a), nullptr);
  EXPECT_EQ(acquire_instance_lock(a_lower), nullptr);
  auto other = acquire_instance_lock(b);
  // A different name is independent of the first and gets its own lock.
  EXPECT_NE(other, nullptr);
  first.reset();
  // Destroying the first lock frees its name for a new acquire.
  EXPECT_NE(acquire_instance_lock(a), nullptr);
}

// In the global namespace (one driver per machine), not the session's own.
TEST(Win32InstanceLock, DefaultPipeUsesTheWellKnownGlobalMutex) {
  auto lock = acquire_instance_lock(default_pipe_name());
  ASSERT_NE(lock, nullptr);
  // The default name's lock is a named mutex in the Global namespace. Opening it with SYNCHRONIZE
  // proves it exists, and the handle is closed at once so it does not keep the mutex alive.
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Zarn8kDriver_SingleInstance");
  EXPECT_NE(h, nullptr);
  if (h != nullptr) CloseHandle(h);
  // The same name without the prefix must not exist in this session's namespace.
  h = OpenMutexW(SYNCHRONIZE, FALSE, L"Zarn8kDriver_SingleInstance");
  EXPECT_EQ(h, nullptr);
  if (h != nullptr) CloseHandle(h);
  EXPECT_EQ(acquire_instance_lock(default_pipe_name()), nullptr);
  lock.reset();
  h = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Zarn8kDriver_SingleInstance");
  // After release no handle remains, so the mutex can no longer be opened.
  EXPECT_EQ(h, nullptr);
  if (h != nullptr) CloseHandle(h);
}

TEST(Win32Process, ExecutableDirIsAnExistingDirectory) {
  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  // The directory comes back without a trailing backslash.
  EXPECT_NE(dir.back(), '\\');
  const DWORD attrs = GetFileAttributesW(utf8_to_wide(dir).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(path_separator(), '\\');
}

TEST(Win32Process, LogFileKeepsBytesAndStaysReadableWhileOpen) {
  test::TempDir dir;
  // A non-ASCII name: the path arrives as UTF-8.
  const std::string path = dir.str() + "\\\xE6\x97\xA5\xE5\xBF\x97.log";
  // The escaped characters are UTF-8 bytes, and the file is read back later through the UTF-16
  // form of the same path, which checks the conversion.
  std::FILE* f = open_log_file(path.c_str());
  ASSERT_NE(f, nullptr);
  const char text[] = "line one\r\nline two\r\n";
  // The text carries CRLF pairs, and the file must hold exactly these bytes afterwards.
  ASSERT_EQ(std::fwrite(text, 1, sizeof text - 1, f), sizeof text - 1);
  std::fflush(f);
  // Another program (an editor, a tail) may read and even write it meanwhile.
  HANDLE other = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
  // This open asks for read and write with both shared, so it succeeds only if the log was opened
  // with sharing that admits it.
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) {
    char buf[64] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(other, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), text);
    CloseHandle(other);
  }
  std::fclose(f);
  EXPECT_EQ(test::read_file(std::filesystem::path(utf8_to_wide(path))), text);

  // Opening again truncates.
  f = open_log_file(path.c_str());
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(test::read_file(std::filesystem::path(utf8_to_wide(path))), "");
  // A path whose directory does not exist gives null; the directory is not created.
  EXPECT_EQ(open_log_file((dir.str() + "\\missing\\x.log").c_str()), nullptr);
}

TEST(Win32MainLoop, RunsPostedWorkInOrderOnTheLoopThreadAndQuits) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  // The loop thread is the one that calls run, here the test's own thread.
  const DWORD main_id = GetCurrentThreadId();
  // order is written only by posted work on the loop thread, and it is read after run returns and
  // the poster is joined.
  std::vector<int> order;
  std::atomic<bool> wrong_thread{false};
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i) {
      loop->post([&, i] {
        if (GetCurrentThreadId() != main_id) wrong_thread = true;
        order.push_back(i);
      });
    }
    // The quit is posted last, so it is handled after all 500 items only if posts keep their
    // order.
    loop->post([&] { loop->quit(); });
  });
  EXPECT_FALSE(shutdown.is_set());
  // run returns 0 on a quit and leaves the shutdown event set.
  EXPECT_EQ(loop->run(), 0);
  poster.join();
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_FALSE(wrong_thread.load());
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);

  // After the loop has ended work is destroyed without running.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  loop->post([token, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  // use_count 1 means the copy of token held by the posted lambda was already destroyed, so the
  // work was freed without running.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Win32MainLoop, OneShotAndRepeatingTimers) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  int once = 0;
  int repeats = 0;
  // Timers are keyed by id: 1001 fires once after 20 ms, and 1002 fires every 20 ms.
  loop->set_timer(1001, 20, false, [&] { ++once; });
  loop->set_timer(1002, 20, true, [&] {
    if (++repeats == 4) {
      loop->kill_timer(1002);  // from inside its own callback
      // The 120 ms one-shot leaves time for any stray repeat of 1002, or a second run of 1001, to
      // show up before the loop quits.
      loop->set_timer(7, 120, false, [&] { loop->quit(); });
    }
  });
  const auto t0 = Steady::now();
  EXPECT_EQ(loop->run(), 0);
  EXPECT_LT(ms_since(t0), 5000);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeats, 4);
}

TEST(Win32MainLoop, KilledTimerNeverRuns) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  bool ran = false;
  loop->set_timer(5, 30, false, [&] { ran = true; });
  // The timer is killed before run starts, so its 30 ms expiry must never fire; the 150 ms timer
  // outlasts it and ends the loop.
  loop->kill_timer(5);
  loop->set_timer(6, 150, false, [&] { loop->quit(); });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_FALSE(ran);
}

TEST(Win32MainLoop, QuitFromAnotherThreadSetsTheShutdownEvent) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  HWND hwnd = own_main_window();
  EXPECT_NE(hwnd, nullptr);
  // The main window exists from the loop's creation and stays hidden.
  if (hwnd != nullptr) {
    EXPECT_FALSE(IsWindowVisible(hwnd));
  }
  std::thread quitter([&] {
    Sleep(50);
    // A quit from a thread other than the loop's ends run.
    loop->quit();
  });
  EXPECT_EQ(loop->run(), 0);
  quitter.join();
  EXPECT_TRUE(shutdown.is_set());
  // Once run returns, the main window is destroyed.
  EXPECT_EQ(own_main_window(), nullptr);
  if (hwnd != nullptr) {
    EXPECT_FALSE(IsWindow(hwnd));
  }
}

TEST(Win32MainLoop, PortArrivalAndRemovalReachTheWatcher) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  int changes = 0;
  // The empty argument and the callback register the port watcher; the callback runs on the thread
  // that handles the window's messages.
  ASSERT_TRUE(loop->watch_ports("", [&] { ++changes; }));
  HWND hwnd = own_main_window();
  ASSERT_NE(hwnd, nullptr);
  // Sent to our window only: a broadcast would also reach drivers that other tests run.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), TRUE);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0), TRUE);
  EXPECT_EQ(changes, 2);
  // Some USB serial drivers raise no COM-port interface notice, only this one.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), TRUE);
  EXPECT_EQ(changes, 3);
  // Other device events are answered but are no port change.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, 0), TRUE);
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0), TRUE);
  EXPECT_EQ(changes, 3);
  loop->quit();
  EXPECT_EQ(loop->run(), 0);
}

TEST(Win32MainLoop, DestroyedWithoutRunningLeavesNoQuitBehind) {
  {
    Event shutdown;
    auto loop = create_main_loop(shutdown);
    ASSERT_NE(loop, nullptr);
    // Destroying a loop that never ran still sets its shutdown event.
    loop.reset();
    EXPECT_TRUE(shutdown.is_set());
  }
  // A later loop on this thread must not end at once on a stale quit message.
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  bool timer_ran = false;
  // The timer quits the loop after 50 ms. If a quit had been left in the thread's queue, run would
  // return before it fired and timer_ran would stay false.
  loop->set_timer(9, 50, false, [&] {
    timer_ran = true;
    loop->quit();
  });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_TRUE(timer_ran);
}

TEST(Win32MainLoop, MessageHookSeesMessagesFirstAndPassesTheRestOn) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  HWND hwnd = own_main_window();
  ASSERT_NE(hwnd, nullptr);
  // native_window returns the same HWND that the thread enumeration finds.
  EXPECT_EQ(loop->native_window(), static_cast<void*>(hwnd));
  int port_changes = 0;
  ASSERT_TRUE(loop->watch_ports("", [&] { ++port_changes; }));

  constexpr UINT kOurs = WM_APP + 40;
  std::vector<unsigned> seen;
  loop->set_message_hook([&](unsigned msg, uintptr_t wp, intptr_t lp, intptr_t* result) {
    seen.push_back(msg);
    // Returning false declines the message and lets the loop handle it as usual.
    if (msg != kOurs) return false;
    *result = static_cast<intptr_t>(wp + static_cast<uintptr_t>(lp));
    return true;
  });
  EXPECT_EQ(SendMessageW(hwnd, kOurs, 1200, 34), 1234);
  // Declined: the loop's own handling still runs.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), TRUE);
  EXPECT_EQ(port_changes, 1);
  // Both messages reached the hook, in the order they were sent.
  EXPECT_EQ(seen, (std::vector<unsigned>{kOurs, WM_DEVICECHANGE}));

  loop->set_message_hook(nullptr);
  EXPECT_EQ(SendMessageW(hwnd, kOurs, 1200, 34), 0);  // the default handling
  EXPECT_EQ(seen.size(), 2u);
  loop->quit();
  EXPECT_EQ(loop->run(), 0);
  // After run returns the loop has no window.
  EXPECT_EQ(loop->native_window(), nullptr);
}

// --- Desktop shell -------------------------------------------------------------------------

// Whether `p` is a block in use on the process heap.
bool heap_block_in_use(const void* p) {
  HANDLE heap = GetProcessHeap();
  // HeapLock stops other threads from changing the heap during the walk; if the lock fails, the
  // answer is false.
  if (!HeapLock(heap)) return false;
  PROCESS_HEAP_ENTRY e{};
  bool found = false;
  // HeapWalk starts from the zeroed entry and steps through each block until it returns false at
  // the end.
  while (HeapWalk(heap, &e)) {
    // Only busy blocks count, and the match is on the address handed to the caller.
    if ((e.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && e.lpData == p) {
      found = true;
      break;
    }
  }
  HeapUnlock(heap);
  return found;
}

HWND own_window_of_class(const wchar_t* cls_name) {
  // Works like own_main_window but matches the class alone; the struct carries both the wanted
  // class and the result through the LPARAM.
  struct Search {
    const wchar_t* cls;
    HWND found;
  } search{cls_name, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        if (std::wstring(cls) == s->cls) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring window_text(HWND hwnd) {
  // Makes room for the text plus its terminating NUL, then cuts the string to the count
  // GetWindowTextW actually copied.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

int screen_dpi() {
  HDC dc = GetDC(nullptr);
  // This is the screen's vertical dots per inch. The size checks scale their 96-dpi values by it,
  // so at 144 dpi, 700 becomes 1050.
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi;
}

// A main loop with a desktop on it, and what reached the handlers.
struct DesktopFixture {
  DesktopFixture() {
    loop = create_main_loop(shutdown);
    // If the loop cannot be made, the fixture stops with loop null, and every test asserts on that
    // before using it.
    if (loop == nullptr) return;
    main = static_cast<HWND>(loop->native_window());
    // false asks for a desktop with windows; the headless test passes true instead.
    desktop = create_desktop(*loop, false);
    DesktopHandlers h;
    h.tray_menu = [this] { ++tray_menus; };
    h.command = [this](unsigned id) { commands.push_back(id); };
    h.debug_window_closed = [this] {
      ++closes;
      desktop->debug_window_hide();  // what the program does
    };
    desktop->set_handlers(std::move(h));
  }
  // Found by class among this thread's windows, so it is null until the first show creates it.
  HWND debug_window() const { return own_window_of_class(L"ZarnDebugClass"); }
  HWND edit() const { return FindWindowExW(debug_window(), nullptr, L"Edit", nullptr); }
  // Runs the loop until everything posted so far has been handled.
  void pump() {
    // The quit is queued behind the work already posted, so run handles all of that work and then
    // returns.
    loop->post([this] { loop->quit(); });
    loop->run();
  }

  // shutdown and loop are declared first so they are destroyed last. Members are destroyed in
  // reverse order, so the desktop goes before the loop it was built on, and the loop goes before
  // the event passed to it.
  Event shutdown;
  std::unique_ptr<MainLoop> loop;  // outlives the desktop
  std::unique_ptr<Desktop> desktop;
  HWND main = nullptr;
  int tray_menus = 0;
  int closes = 0;
  std::vector<unsigned> commands;
};

TEST(Win32Desktop, HeadlessHasNoWindowsAndWritesBoxesToStderr) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  auto desktop = create_desktop(*loop, true);
  ASSERT_NE(desktop, nullptr);
  int commands = 0;
  DesktopHandlers h;
  h.command = [&](unsigned) { ++commands; };
  desktop->set_handlers(h);
  // A headless desktop makes no tray icon and no debug window, and it reports both as failures.
  EXPECT_FALSE(desktop->tray_add("ZARN 8K Driver"));
  EXPECT_FALSE(desktop->debug_window_show());
  EXPECT_EQ(own_window_of_class(L"ZarnDebugClass"), nullptr);
  // No hook on the main window: its commands go nowhere.
  SendMessageW(static_cast<HWND>(loop->native_window()), WM_COMMAND, 2007, 0);
  EXPECT_EQ(commands, 0);

  testing::internal::CaptureStderr();
  // The box is written to stderr as the title, a colon, a space, the text and a newline.
  desktop->message_box("无法打开串口", "错误", BoxIcon::kError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "错误: 无法打开串口\n");
}

TEST(Win32Desktop, MainWindowMessagesReachTheHandlers) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  ASSERT_NE(f.main, nullptr);
  // Menu commands: the low 16 bits of wParam.
  SendMessageW(f.main, WM_COMMAND, MAKEWPARAM(2007, 0), 0);
  // The high word, 1 here, is ignored, and 4003 is still the command reported.
  SendMessageW(f.main, WM_COMMAND, MAKEWPARAM(4003, 1), 0);
  EXPECT_EQ(f.commands, (std::vector<unsigned>{2007, 4003}));

  struct Case {
    LPARAM lparam;
    int menus;
  };
  const Case cases[] = {
      {WM_RBUTTONUP, 1},
      {MAKELPARAM(WM_RBUTTONUP, 1), 1},  // the icon id in the high word (newer shells)
      {WM_RBUTTONDOWN, 0},
      {WM_LBUTTONUP, 0},
      {WM_LBUTTONDOWN, 0},
      {WM_LBUTTONDBLCLK, 0},
      {WM_MOUSEMOVE, 0},
      {WM_CONTEXTMENU, 0},
  };
  // Only a right-button release opens the tray menu, whatever the high word holds; the other mouse
  // notices leave the count at 0.
  for (const Case& c : cases) {
    f.tray_menus = 0;
    SendMessageW(f.main, kMsgTrayNotify, 1, c.lparam);
    EXPECT_EQ(f.tray_menus, c.menus) << "lParam " << std::hex << c.lparam;
  }
  // Tray notices never reach the command handler.
  EXPECT_EQ(f.commands.size(), 2u);
}

TEST(Win32Desktop, LogAppendFreesTheLineWithOrWithoutTheWindow) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  // new_log_line returns a copy on the process heap, and the append message takes it over; the
  // heap walk shows whether it was freed.
  char* early = new_log_line("early\r\n", 7);
  ASSERT_TRUE(heap_block_in_use(early));
  // Without a debug window, the line is freed and nothing is shown.
  SendMessageW(f.main, kMsgLogAppend, 0, reinterpret_cast<LPARAM>(early));
  EXPECT_FALSE(heap_block_in_use(early));
  SendMessageW(f.main, kMsgLogAppend, 0, 0);  // nothing to free, nothing to show

  ASSERT_TRUE(f.desktop->debug_window_show());
  char* shown = new_log_line("shown\r\n", 7);
  ASSERT_TRUE(heap_block_in_use(shown));
  SendMessageW(f.main, kMsgLogAppend, 0, reinterpret_cast<LPARAM>(shown));
  EXPECT_FALSE(heap_block_in_use(shown));
  // With the window present, the text is appended and the block is freed as well.
  EXPECT_EQ(window_text(f.edit()), L"shown\r\n");
}

TEST(Win32Desktop, DebugWindowLooksAsSpecified) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  EXPECT_EQ(f.debug_window(), nullptr);  // created on first use
  ASSERT_TRUE(f.desktop->debug_window_show());
  HWND w = f.debug_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(window_text(w), L"ZARN 8K Driver - 调试窗口");
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(GetParent(w), nullptr);
  const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  for (LONG_PTR bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX}) {
    EXPECT_EQ(style & bit, bit) << std::hex << bit;
  }
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
  EXPECT_NE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  const int dpi = screen_dpi();
  RECT r{};
  GetWindowRect(w, &r);
  // MulDiv rounds 700 × dpi / 96, so 96 dpi gives 700 and 120 dpi gives 875.
  EXPECT_EQ(r.right - r.left, MulDiv(700, dpi, 96));
  EXPECT_EQ(r.bottom - r.top, MulDiv(500, dpi, 96));

  HWND edit = f.edit();
  ASSERT_NE(edit, nullptr);
  const LONG_PTR edit_style = GetWindowLongPtrW(edit, GWL_STYLE);
  const LONG_PTR want = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                        ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_READONLY;
  EXPECT_EQ(edit_style & want, want);
  EXPECT_EQ(window_text(edit), L"");
  // The text limit is compared against the exact value the desktop sets, so any change to it shows
  // up here.
  EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);

  HFONT font = reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW lf{};
  ASSERT_EQ(GetObjectW(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(std::wstring(lf.lfFaceName), L"Consolas");
  // A negative lfHeight gives a character height in logical units; at 96 dpi this is -13.
  EXPECT_EQ(lf.lfHeight, -MulDiv(13, dpi, 96));
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
  // The low two bits of lfPitchAndFamily hold the pitch.
  EXPECT_EQ(lf.lfPitchAndFamily & 3, FIXED_PITCH);

  // A larger window: the edit control fills the new client area.
  SetWindowPos(w, nullptr, 0, 0, MulDiv(900, dpi, 96), MulDiv(640, dpi, 96),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  GetClientRect(w, &client);
  GetWindowRect(edit, &r);
  // The client rectangle starts at 0,0, so its right and bottom are its width and height, and the
  // edit control must match both.
  EXPECT_EQ(r.right - r.left, client.right);
  EXPECT_EQ(r.bottom - r.top, client.bottom);

  // Later shows reuse the window.
  f.desktop->debug_window_hide();
  EXPECT_FALSE(IsWindowVisible(w));
  ASSERT_TRUE(f.desktop->debug_window_show());
  EXPECT_EQ(f.debug_window(), w);
  EXPECT_TRUE(IsWindowVisible(w));
}

TEST(Win32Desktop, CloseButtonHidesAndTheTextSurvives) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  ASSERT_TRUE(f.desktop->debug_window_show());
  const char first[] = "=== Debug window opened ===\r\n";
  SendMessageW(f.main, kMsgLogAppend, 0,
               reinterpret_cast<LPARAM>(new_log_line(first, sizeof first - 1)));
  HWND w = f.debug_window();
  ASSERT_NE(w, nullptr);
  // WM_CLOSE returns 0 and calls the closed handler, which hides the window; the window itself
  // survives.
  EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(f.closes, 1);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_FALSE(IsWindowVisible(w));

  ASSERT_TRUE(f.desktop->debug_window_show());
  EXPECT_EQ(f.debug_window(), w);
  EXPECT_TRUE(IsWindowVisible(w));
  // post_debug_line goes through the loop's queue, so nothing shows until pump runs it.
  f.desktop->post_debug_line(first);
  f.pump();
  // The first line survived the hide, and the posted copy follows it.
  EXPECT_EQ(window_text(f.edit()),
            L"=== Debug window opened ===\r\n=== Debug window opened ===\r\n");
}

TEST(Win32Desktop, PostedLinesKeepEachThreadsOrder) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  ASSERT_TRUE(f.desktop->debug_window_show());
  // Appended all the same; hidden, because under Wine every scroll-bar update of a visible
  // edit control costs a display frame.
  f.desktop->debug_window_hide();
  constexpr int kLines = 300;
  // Each thread tags its lines with A or B and a running number.
  auto poster = [&](char tag) {
    for (int i = 0; i < kLines; ++i) {
      f.desktop->post_debug_line(std::string(1, tag) + std::to_string(i) + "\r\n");
    }
  };
  std::thread a(poster, 'A');
  std::thread b(poster, 'B');
  a.join();
  b.join();
  // Both threads are joined first, so pump handles all 600 posted lines.
  f.pump();

  const std::string text = wide_to_utf8(window_text(f.edit()));
  int next_a = 0;
  int next_b = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << text.substr(pos);
    const std::string line = text.substr(pos, end - pos);
    ASSERT_GE(line.size(), 2u);
    // Lines from the two threads may interleave, but each tag's numbers must run 0, 1, 2 and so on
    // without a gap.
    int& next = line[0] == 'A' ? next_a : next_b;
    EXPECT_EQ(line.substr(1), std::to_string(next)) << line;
    ++next;
    pos = end + 2;
  }
  EXPECT_EQ(next_a, kLines);
  EXPECT_EQ(next_b, kLines);
}

TEST(Win32Desktop, LineBeforeTheWindowIsDroppedAndTextIsUtf16) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  // This line is handled while no debug window exists, so there is nowhere to show it and it is
  // dropped.
  f.desktop->post_debug_line("before\r\n");
  // The show is queued between the two lines, so the loop runs them as line, show, line.
  f.loop->post([&] { EXPECT_TRUE(f.desktop->debug_window_show()); });
  f.desktop->post_debug_line("串口 COM5\r\n");
  f.pump();
  // Only the line after the show appears, converted from UTF-8 to UTF-16.
  EXPECT_EQ(window_text(f.edit()), L"串口 COM5\r\n");
}

TEST(Win32Desktop, PastTheLimitTheOlderHalfGoesFirst) {
  DesktopFixture f;
  ASSERT_NE(f.loop, nullptr);
  ASSERT_TRUE(f.desktop->debug_window_show());
  HWND edit = f.edit();
  ASSERT_NE(edit, nullptr);
  auto append = [&](const std::string& line) {
    SendMessageW(f.main, kMsgLogAppend, 0,
                 reinterpret_cast<LPARAM>(new_log_line(line.data(), line.size())));
  };
  // 8192 lines of 8 characters: exactly 65536.
  std::string block;
  char line[16];
  for (int i = 0; i < 8192; ++i) {
    std::snprintf(line, sizeof line, "%06d\r\n", i);
    block += line;
  }
  ASSERT_EQ(block.size(), 65536u);
  append(block);
  append("A\r\n");  // at 65536 nothing is dropped
  EXPECT_EQ(GetWindowTextLengthW(edit), 65539);
  append("B\r\n");  // past it: the first 65539 / 2 characters go, then the line
  const std::string expected = (block + "A\r\n").substr(65539 / 2) + "B\r\n";
  EXPECT_EQ(wide_to_utf8(window_text(edit)), expected);
  EXPECT_EQ(expected.substr(0, 8), "04096\r\n0");  // mid-line: no care for lines
}

TEST(Win32Desktop, PopupMenuHoldsTheItems) {
  MenuItem sub;
  sub.kind = MenuItem::Kind::kSubmenu;
  sub.text = "切换波特率";
  // The fields run kind, id, text, then two flags and the subitems; the rows below show the first
  // flag as checked and the second as grayed.
  sub.items = {{MenuItem::Kind::kCommand, 4000, "115200", false, false, {}},
               {MenuItem::Kind::kCommand, 4001, "921600", true, false, {}}};
  const std::vector<MenuItem> items = {
      {MenuItem::Kind::kCommand, 2001, "断开串口 (COM5 @ 921600)", false, false, {}},
      sub,
      {MenuItem::Kind::kCommand, 0, "无可用串口", false, true, {}},
      {MenuItem::Kind::kSeparator, 0, "", false, false, {}},
      {MenuItem::Kind::kCommand, 2002, "Net 服务 (192.168.1.7:5251)", true, false, {}},
  };
  HMENU menu = build_popup_menu(items);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  auto text_at = [](HMENU m, UINT pos) {
    wchar_t buf[128] = {};
    GetMenuStringW(m, pos, buf, 128, MF_BYPOSITION);
    return std::wstring(buf);
  };
  struct Row {
    UINT pos;
    UINT id;  // of a command
    const wchar_t* text;
    UINT flags;  // MF_CHECKED, MF_GRAYED, MF_SEPARATOR, MF_POPUP
  };
  // GetMenuItemID reports -1 for a submenu entry, which is why row 1 expects that id.
  const Row rows[] = {
      {0, 2001, L"断开串口 (COM5 @ 921600)", 0},
      {1, static_cast<UINT>(-1), L"切换波特率", MF_POPUP},
      {2, 0, L"无可用串口", MF_GRAYED},
      {3, 0, L"", MF_SEPARATOR},
      {4, 2002, L"Net 服务 (192.168.1.7:5251)", MF_CHECKED},
  };
  const UINT kShown = MF_CHECKED | MF_GRAYED | MF_SEPARATOR | MF_POPUP;
  for (const Row& r : rows) {
    const UINT state = GetMenuState(menu, r.pos, MF_BYPOSITION);
    if (r.flags == MF_SEPARATOR) {
      EXPECT_NE(state & MF_SEPARATOR, 0u);  // (the system may add MF_GRAYED)
    } else {
      EXPECT_EQ(state & kShown, r.flags) << r.pos;
      EXPECT_EQ(GetMenuItemID(menu, static_cast<int>(r.pos)), r.id) << r.pos;
      EXPECT_EQ(text_at(menu, r.pos), r.text) << r.pos;
    }
  }
  HMENU rates = GetSubMenu(menu, 1);
  ASSERT_NE(rates, nullptr);
  ASSERT_EQ(GetMenuItemCount(rates), 2);
  EXPECT_EQ(GetMenuItemID(rates, 0), 4000u);
  EXPECT_EQ(GetMenuItemID(rates, 1), 4001u);
  EXPECT_EQ(text_at(rates, 1), L"921600");
  EXPECT_EQ(GetMenuState(rates, 0, MF_BYPOSITION) & MF_CHECKED, 0u);
  EXPECT_EQ(GetMenuState(rates, 1, MF_BYPOSITION) & MF_CHECKED, static_cast<UINT>(MF_CHECKED));
  // DestroyMenu also destroys the submenu attached to the menu.
  EXPECT_TRUE(DestroyMenu(menu));
}

TEST(Win32Desktop, TrayTooltipIsCutAt127Units) {
  struct Case {
    std::string utf8;
    std::wstring want;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // 127 'a' fit as they are, and 200 are cut to 127. 126 plus a pair would make 128 units, so the
  // pair goes whole and 126 remain. 125 plus the pair is exactly 127, and the trailing b is cut.
  const Case cases[] = {
      {"ZARN 8K Driver - 未连接", L"ZARN 8K Driver - 未连接"},
      {std::string(127, 'a'), std::wstring(127, L'a')},
      {std::string(200, 'a'), std::wstring(127, L'a')},
      // The pair would straddle the limit: it goes whole.
      {std::string(126, 'a') + emoji, std::wstring(126, L'a')},
      {std::string(125, 'a') + emoji + "b", std::wstring(125, L'a') + L"\xD83D\xDE00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip_text(c.utf8), c.want) << c.utf8.size();
  }
}

// Wine's tree holds no vendor 1A86 device: both lists are read, nothing of the board shows.
TEST(Win32DeviceTree, WineTreeHasNoBoardAndNoVendorDevices) {
  // A default MachinePaths opens the running system's device tree.
  auto tree = open_device_tree(MachinePaths{});
  ASSERT_NE(tree, nullptr);
  std::vector<DevInst> all;
  // all_devices must list at least one device, and the first must have a non-empty id.
  ASSERT_TRUE(tree->all_devices(&all));
  ASSERT_FALSE(all.empty());
  std::string id;
  EXPECT_TRUE(tree->device_id(all.front(), &id));
  EXPECT_FALSE(id.empty());
  std::vector<DevInst> com;
  // com_port_devices only has to succeed here; the list may be empty.
  EXPECT_TRUE(tree->com_port_devices(&com));

  EXPECT_TRUE(towmcu_enumerate_ports(MachinePaths{}).empty());
  const Ch343DriverStatus status = ch343_driver_check(MachinePaths{});
  // Without the board, the driver check reports nothing present and no problem.
  EXPECT_FALSE(status.present);
  EXPECT_FALSE(status.problem);
  EXPECT_TRUE(status.problems.empty());
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32
