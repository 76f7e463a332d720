// The Win32 backend against the real system (run under Wine on the build machine).
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <dbt.h>
#include <sddl.h>

#include <gtest/gtest.h>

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
#include "platform/device_tree.h"
#include "platform/event.h"
#include "platform/main_loop.h"
#include "platform/pipe_transport.h"
#include "platform/process.h"
#include "pipe/pipe_server.h"
#include "platform/win32/text_win32.h"
#include "update/towmcu_ports.h"
#include "test_util.h"

namespace zarn::platform {
namespace {

using Steady = std::chrono::steady_clock;

std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\zarn_unit_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(counter++);
}

long long ms_since(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// Reads from the client until a line feed arrives, the server goes or the time is up.
std::string read_line_from(PipeClient& c, long long timeout_ms) {
  std::string got;
  const auto t0 = Steady::now();
  char buf[256];
  while (got.find('\n') == std::string::npos && ms_since(t0) < timeout_ms) {
    const long n = c.read(buf, sizeof buf, 100);
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Server side of one connection, run on its own thread as the pipe server does.
struct ServerSide {
  explicit ServerSide(const std::string& name) : transport(create_pipe_transport(name)) {}
  std::unique_ptr<PipeTransport> transport;
  Event stop;
};

// The main window of this thread (drivers in other processes may have one too).
HWND own_main_window() {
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
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(ms_since(t0), 30);  // timer granularity
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.is_set());  // manual reset: a wait does not consume it
  e.reset();
  EXPECT_FALSE(e.is_set());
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
  sleep_ms(100);
  // The tick moves in steps of about 16 ms.
  const uint32_t d32 = c.tick32() - a32;
  const uint64_t d64 = c.tick64() - a64;
  EXPECT_GE(d32, 80u);
  EXPECT_LT(d32, 2000u);
  EXPECT_GE(d64, 80u);
  EXPECT_LT(d64, 2000u);
  EXPECT_LT(c.tick32() - static_cast<uint32_t>(c.tick64()), 100u);  // one clock, two widths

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

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
  const std::string utf8 = "COM5 \xE7\xA8\x8B\xE5\xBA\x8F \xF0\x9F\x98\x80";  // BMP and beyond
  const std::wstring wide = utf8_to_wide(utf8);
  EXPECT_EQ(wide, std::wstring(L"COM5 \x7A0B\x5E8F \xD83D\xDE00"));
  EXPECT_EQ(wide_to_utf8(wide), utf8);
  EXPECT_EQ(utf8_to_wide(""), L"");
  EXPECT_EQ(wide_to_utf8(L""), "");
}

TEST(Win32Pipe, DefaultNameIsTheWellKnownPipe) {
  EXPECT_EQ(default_pipe_name(), "\\\\.\\pipe\\zarn_8k_driver");
}

TEST(Win32Pipe, RoundTripBothWaysThenClientLeaves) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());

  std::string received;
  long end_of_stream = 99;
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    char buf[4096];
    while (received.find('\n') == std::string::npos) {
      const long n = s.transport->read(buf, sizeof buf, s.stop);
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "{\"type\":\"version\"}\n";
    if (!s.transport->write(reply, sizeof reply - 1, 1000)) return;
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
  EXPECT_EQ(end_of_stream, 0);
}

std::wstring sid_string(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  char buf[256];
  DWORD size = 0;
  std::wstring out;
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
  HANDLE h = CreateFileW(utf8_to_wide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::vector<std::wstring> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed_ace = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    allowed.push_back(sid_string(reinterpret_cast<PSID>(&allowed_ace->SidStart)));
  }
  LocalFree(sd);
  CloseHandle(h);
  s.transport->close_instance();
  const std::vector<std::wstring> expected = {L"S-1-5-18", current_user_sid()};
  EXPECT_EQ(allowed, expected);
}

TEST(Win32Pipe, ClientSeesServerCloseAsEndOfStream) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) == PipeTransport::WaitResult::kConnected) {
      s.transport->close_client();
    }
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  server.join();
  char buf[16];
  EXPECT_EQ(client->read(buf, sizeof buf, 2000), -1);
}

TEST(Win32Pipe, ClientReadTimesOutWithNothing) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::thread server([&] {
    if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
    char buf[64];
    s.transport->read(buf, sizeof buf, s.stop);  // until the client leaves
    s.transport->close_client();
  });
  std::string error;
  auto client = connect_pipe(name, &error);
  ASSERT_NE(client, nullptr) << error;
  char buf[16];
  const auto t0 = Steady::now();
  EXPECT_EQ(client->read(buf, sizeof buf, 150), 0);
  EXPECT_GE(ms_since(t0), 100);
  client.reset();
  server.join();
}

TEST(Win32Pipe, StopEndsTheWaitForAClient) {
  ServerSide s(unique_pipe_name());
  ASSERT_TRUE(s.transport->create_instance());
  std::thread setter([&] {
    Sleep(50);
    s.stop.set();
  });
  const auto t0 = Steady::now();
  EXPECT_EQ(s.transport->wait_client(s.stop), PipeTransport::WaitResult::kStopped);
  EXPECT_LT(ms_since(t0), 2000);
  setter.join();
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
  Sleep(50);
  s.stop.set();
  server.join();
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
  EXPECT_EQ(result.load(), 0);
  char buf[16];
  EXPECT_EQ(client->read(buf, sizeof buf, 1000), -1);
}

TEST(Win32Pipe, BoundedWriteFailsWhenTheClientNeverReads) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::string error;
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
    const auto t0 = Steady::now();
    if (s.transport->write(chunk.data(), chunk.size(), 200)) {
      ++ok_writes;
    } else {
      failed = true;
      failed_after_ms = ms_since(t0);
    }
  }
  EXPECT_TRUE(failed) << ok_writes << " writes of 4000 bytes all succeeded";
  EXPECT_GE(failed_after_ms, 150);
  EXPECT_LT(failed_after_ms, 2000);
  s.transport->abort_client();
  s.transport->close_client();
}

// The server's side of a slow client: a line that cannot be written within the bound drops
// the client (its pending read is ended from the writing thread), and the server listens again.
TEST(Win32Pipe, ServerDropsAClientThatStopsReading) {
  const std::string name = unique_pipe_name();
  PipeServer server(create_pipe_transport(name));
  std::atomic<int> lines{0};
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
  for (int i = 0; i < 64 && ms_since(t0) < 10000; ++i) server.send_event("filler", body.c_str());
  // The server thread notices the aborted client and ends the connection.
  while (server.connected() && ms_since(t0) < 15000) Sleep(10);
  EXPECT_FALSE(server.connected());

  // The client drains what was written before the drop, then sees the end.
  char buf[4096];
  long n = 0;
  const auto t_drain = Steady::now();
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

TEST(Win32Pipe, BusyClientConnectsOnceTheFirstOneIsGone) {
  const std::string name = unique_pipe_name();
  ServerSide s(name);
  ASSERT_TRUE(s.transport->create_instance());
  std::atomic<int> clients{0};
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      if (s.transport->wait_client(s.stop) != PipeTransport::WaitResult::kConnected) return;
      ++clients;
      char buf[64];
      while (s.transport->read(buf, sizeof buf, s.stop) > 0) {
      }
      s.transport->close_client();
      if (i == 0 && !s.transport->create_instance()) return;
    }
  });
  std::string error;
  auto first = connect_pipe(name, &error);
  ASSERT_NE(first, nullptr) << error;
  // The second client finds the one instance busy and waits for the next one.
  std::thread closer([&] {
    Sleep(200);
    first.reset();
  });
  auto second = connect_pipe(name, &error);
  closer.join();
  ASSERT_NE(second, nullptr) << error;
  second.reset();
  server.join();
  EXPECT_EQ(clients.load(), 2);
}

TEST(Win32Pipe, ConnectToAMissingPipeFailsWithAReason) {
  std::string error;
  const auto t0 = Steady::now();
  auto client = connect_pipe(unique_pipe_name(), &error);
  EXPECT_EQ(client, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_LT(ms_since(t0), 1500);
}

TEST(Win32InstanceLock, OnePerPipeNameIgnoringCase) {
  const std::string a = "\\\\.\\pipe\\zarn_unit_lock_A_" + std::to_string(GetCurrentProcessId());
  std::string a_lower = a;
  for (char& ch : a_lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  const std::string b = a + "_other";

  auto first = acquire_instance_lock(a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(acquire_instance_lock(a), nullptr);
  EXPECT_EQ(acquire_instance_lock(a_lower), nullptr);
  auto other = acquire_instance_lock(b);
  EXPECT_NE(other, nullptr);
  first.reset();
  EXPECT_NE(acquire_instance_lock(a), nullptr);
}

TEST(Win32InstanceLock, DefaultPipeUsesTheWellKnownMutex) {
  auto lock = acquire_instance_lock(default_pipe_name());
  ASSERT_NE(lock, nullptr);
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Zarn8kDriver_SingleInstance");
  EXPECT_NE(h, nullptr);
  if (h != nullptr) CloseHandle(h);
  EXPECT_EQ(acquire_instance_lock(default_pipe_name()), nullptr);
  lock.reset();
  h = OpenMutexW(SYNCHRONIZE, FALSE, L"Zarn8kDriver_SingleInstance");
  EXPECT_EQ(h, nullptr);
  if (h != nullptr) CloseHandle(h);
}

TEST(Win32Process, ExecutableDirIsAnExistingDirectory) {
  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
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
  std::FILE* f = open_log_file(path.c_str());
  ASSERT_NE(f, nullptr);
  const char text[] = "line one\r\nline two\r\n";
  ASSERT_EQ(std::fwrite(text, 1, sizeof text - 1, f), sizeof text - 1);
  std::fflush(f);
  // Another program (an editor, a tail) may read and even write it meanwhile.
  HANDLE other = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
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
  EXPECT_EQ(open_log_file((dir.str() + "\\missing\\x.log").c_str()), nullptr);
}

TEST(Win32MainLoop, RunsPostedWorkInOrderOnTheLoopThreadAndQuits) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  const DWORD main_id = GetCurrentThreadId();
  std::vector<int> order;
  std::atomic<bool> wrong_thread{false};
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i) {
      loop->post([&, i] {
        if (GetCurrentThreadId() != main_id) wrong_thread = true;
        order.push_back(i);
      });
    }
    loop->post([&] { loop->quit(); });
  });
  EXPECT_FALSE(shutdown.is_set());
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
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Win32MainLoop, OneShotAndRepeatingTimers) {
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  int once = 0;
  int repeats = 0;
  loop->set_timer(1001, 20, false, [&] { ++once; });
  loop->set_timer(1002, 20, true, [&] {
    if (++repeats == 4) {
      loop->kill_timer(1002);  // from inside its own callback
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
  if (hwnd != nullptr) {
    EXPECT_FALSE(IsWindowVisible(hwnd));
  }
  std::thread quitter([&] {
    Sleep(50);
    loop->quit();
  });
  EXPECT_EQ(loop->run(), 0);
  quitter.join();
  EXPECT_TRUE(shutdown.is_set());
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
  ASSERT_TRUE(loop->watch_ports("", [&] { ++changes; }));
  HWND hwnd = own_main_window();
  ASSERT_NE(hwnd, nullptr);
  // Sent to our window only: a broadcast would also reach drivers that other tests run.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), TRUE);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0), TRUE);
  EXPECT_EQ(changes, 2);
  // Other device events are answered but are no port change.
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, 0), TRUE);
  EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), TRUE);
  EXPECT_EQ(changes, 2);
  loop->quit();
  EXPECT_EQ(loop->run(), 0);
}

TEST(Win32MainLoop, DestroyedWithoutRunningLeavesNoQuitBehind) {
  {
    Event shutdown;
    auto loop = create_main_loop(shutdown);
    ASSERT_NE(loop, nullptr);
    loop.reset();
    EXPECT_TRUE(shutdown.is_set());
  }
  // A later loop on this thread must not end at once on a stale quit message.
  Event shutdown;
  auto loop = create_main_loop(shutdown);
  ASSERT_NE(loop, nullptr);
  bool timer_ran = false;
  loop->set_timer(9, 50, false, [&] {
    timer_ran = true;
    loop->quit();
  });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_TRUE(timer_ran);
}

// Wine's tree holds no vendor 1A86 device: both lists are read, nothing of the board shows.
TEST(Win32DeviceTree, WineTreeHasNoBoardAndNoVendorDevices) {
  auto tree = open_device_tree();
  ASSERT_NE(tree, nullptr);
  std::vector<DevInst> all;
  ASSERT_TRUE(tree->all_devices(&all));
  ASSERT_FALSE(all.empty());
  std::string id;
  EXPECT_TRUE(tree->device_id(all.front(), &id));
  EXPECT_FALSE(id.empty());
  std::vector<DevInst> com;
  EXPECT_TRUE(tree->com_port_devices(&com));

  EXPECT_TRUE(towmcu_enumerate_ports().empty());
  const Ch343DriverStatus status = ch343_driver_check();
  EXPECT_FALSE(status.present);
  EXPECT_FALSE(status.problem);
  EXPECT_TRUE(status.problems.empty());
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32
