// Control pipe over overlapped, byte-mode named pipes. The UI pipe has a single instance;
// the tools endpoint one per client it serves at once, each transport owning one instance,
// so the system itself refuses a client beyond them as busy.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipe_transport.h"
#include "platform/win32/text_win32.h"

namespace zarn::platform {
namespace {

constexpr DWORD kPipeBufferSize = 4096;
// How long a client tries again while the one instance is busy or missing: just long enough
// to ride over the server tearing down the previous client's instance and creating the
// next one. A pipe that stays busy serves another client, and the caller hears so at once
// rather than after a long wait.
constexpr DWORD kBusyGraceMs = 500;
constexpr DWORD kMissingPipeGraceMs = 250;
constexpr DWORD kConnectRetryMs = 20;

HANDLE event_handle(const Event& e) { return reinterpret_cast<HANDLE>(e.native()); }

DWORD clamp_len(size_t n) { return n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n); }

// Security descriptor admitting only this process's user and SYSTEM (built from the token
// user's SID, so an elevated or service instance still admits its own user's clients).
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
      CloseHandle(token);
      return;
    }
    auto* buf = static_cast<TOKEN_USER*>(LocalAlloc(LPTR, size));
    if (buf != nullptr && GetTokenInformation(token, TokenUser, buf, size, &size)) {
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(buf->User.Sid, &sid)) {
        // P: protected, nothing inherited; GA for SYSTEM and the user, nobody else.
        std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;";
        sddl += sid;
        sddl += L")";
        LocalFree(sid);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                             nullptr);
      }
    }
    if (buf != nullptr) LocalFree(buf);
    CloseHandle(token);
  }
  ~OwnerOnlySecurity() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // nullptr when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// What the transports of one pipe name share: how many instances the name has, and whether
// one of them has held the name yet.
struct PipeName {
  explicit PipeName(DWORD n) : instances(n) {}
  const DWORD instances;
  std::mutex mu;           // one transport creates its instance at a time
  bool owned_once = false;
};

class Win32PipeTransport final : public PipeTransport {
 public:
  Win32PipeTransport(const std::string& name, std::shared_ptr<PipeName> shared)
      : name_(utf8_to_wide(name)),
        shared_(std::move(shared)),
        connect_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        read_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~Win32PipeTransport() override {
    close_instance();
    for (HANDLE h : {connect_ev_, read_ev_, write_ev_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  Win32PipeTransport(const Win32PipeTransport&) = delete;
  Win32PipeTransport& operator=(const Win32PipeTransport&) = delete;

  bool name_taken() const override { return name_taken_; }

  bool create_instance() override {
    close_instance();
    name_taken_ = false;
    if (connect_ev_ == nullptr || read_ev_ == nullptr || write_ev_ == nullptr) return false;
    // Without the restricted descriptor we do not listen at all rather than fall back to the
    // default one, which would admit other local users.
    SECURITY_ATTRIBUTES* sa = security_.attributes();
    if (sa == nullptr) return false;
    // Until we have held the name once, it must be ours alone: if another process already
    // has an instance of it, creating fails (instead of joining that process's pipe, whose
    // first creator chose its security) and the server says so. Later instances replace
    // our own previous one, whose client may still hold its handle for a while, or join
    // the other instances of our endpoint. The transports of one endpoint create under one
    // lock, so exactly one of them makes the first instance.
    std::lock_guard<std::mutex> g(shared_->mu);
    const DWORD first = shared_->owned_once ? 0 : FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe_ = CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        shared_->instances, kPipeBufferSize, kPipeBufferSize, 0, sa);
    aborted_.store(false);
    if (pipe_ == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      name_taken_ = first != 0 && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY);
      return false;
    }
    shared_->owned_once = true;
    return true;
  }

  WaitResult wait_client(const Event& stop) override {
    if (pipe_ == INVALID_HANDLE_VALUE) return WaitResult::kFailed;
    OVERLAPPED ov{};
    ov.hEvent = connect_ev_;
    ResetEvent(connect_ev_);
    if (ConnectNamedPipe(pipe_, &ov)) return WaitResult::kConnected;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_CONNECTED) return WaitResult::kConnected;  // came before the connect
    if (err != ERROR_IO_PENDING) return WaitResult::kFailed;         // e.g. connected and left

    // Stop first, so a stop request wins over a client that arrives at the same moment.
    HANDLE waits[2] = {event_handle(stop), connect_ev_};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD n = 0;
    if (w == WAIT_OBJECT_0 + 1) {
      return GetOverlappedResult(pipe_, &ov, &n, FALSE) ? WaitResult::kConnected
                                                        : WaitResult::kFailed;
    }
    // `ov` lives on this stack frame: the connect must be over before we return.
    CancelIoEx(pipe_, &ov);
    GetOverlappedResult(pipe_, &ov, &n, TRUE);
    return w == WAIT_OBJECT_0 ? WaitResult::kStopped : WaitResult::kFailed;
  }

  long read(char* buf, size_t cap, const Event& stop) override {
    if (pipe_ == INVALID_HANDLE_VALUE || aborted_.load()) return 0;
    const DWORD want = clamp_len(cap > LONG_MAX ? static_cast<size_t>(LONG_MAX) : cap);
    OVERLAPPED ov{};
    ov.hEvent = read_ev_;
    ResetEvent(read_ev_);
    DWORD n = 0;
    if (!ReadFile(pipe_, buf, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      return 0;  // broken pipe, not connected (aborted), ...
    }
    HANDLE waits[2] = {event_handle(stop), read_ev_};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) {
      // Stop (or a failed wait): the read must be finished before buf and ov go away.
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, &n, TRUE);
      return w == WAIT_OBJECT_0 ? -1 : 0;
    }
    if (!GetOverlappedResult(pipe_, &ov, &n, TRUE)) return 0;  // client gone, or aborted
    return static_cast<long>(n);
  }

  // Only the server's writer thread writes, so write_ev_ and the OVERLAPPED are never shared.
  bool write(const char* data, size_t len, uint32_t timeout_ms) override {
    if (pipe_ == INVALID_HANDLE_VALUE || aborted_.load()) return false;
    if (len > MAXDWORD) return false;
    OVERLAPPED ov{};
    ov.hEvent = write_ev_;
    ResetEvent(write_ev_);
    DWORD n = 0;
    if (!WriteFile(pipe_, data, static_cast<DWORD>(len), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    if (WaitForSingleObject(write_ev_, timeout_ms) != WAIT_OBJECT_0) {
      // The client does not read. Cancel, and wait for the cancel to land: part of the line
      // may already be in the pipe, which is why the caller drops this client next.
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, &n, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe_, &ov, &n, FALSE)) return false;
    return n == len;
  }

  // An overlapped write that does not fit the pipe's buffer stays pending, and only a thread
  // that waits for it can finish it: every write is left to the server's writer thread.
  long try_write(const char*, size_t) override { return 0; }

  // Runs on any thread while the server thread may be inside read() and the writer inside
  // write(), or either just about to enter it. A CancelIoEx alone only ends I/O that is
  // already pending, so the pipe is disconnected first: that is sticky (any later ReadFile or
  // WriteFile fails with ERROR_PIPE_NOT_CONNECTED) and also fails the client's end.
  // CancelIoEx(handle, nullptr) then cancels whatever I/O on the handle is still pending, from
  // any thread of ours.
  void abort_client() override {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    aborted_.store(true);
    DisconnectNamedPipe(pipe_);
    CancelIoEx(pipe_, nullptr);
  }

  // Closed, not disconnected: DisconnectNamedPipe discards what the client has not read yet
  // (the last events before a stop), while a closed server end lets the client read them
  // and then find the pipe broken. A client being dropped was disconnected by abort_client.
  void close_client() override {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  void close_instance() override {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::wstring name_;
  const std::shared_ptr<PipeName> shared_;
  OwnerOnlySecurity security_;
  // Changed only by the server thread; the writer and abort_client use it only while a
  // client is connected.
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE connect_ev_;  // server thread
  HANDLE read_ev_;     // server thread
  HANDLE write_ev_;    // the server's writer thread
  std::atomic<bool> aborted_{false};
  bool name_taken_ = false;  // server thread
};

class Win32PipeClient final : public PipeClient {
 public:
  explicit Win32PipeClient(HANDLE h)
      : h_(h),
        read_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Win32PipeClient() override {
    CloseHandle(h_);
    if (read_ev_ != nullptr) CloseHandle(read_ev_);
    if (write_ev_ != nullptr) CloseHandle(write_ev_);
  }
  Win32PipeClient(const Win32PipeClient&) = delete;
  Win32PipeClient& operator=(const Win32PipeClient&) = delete;

  bool ok() const { return read_ev_ != nullptr && write_ev_ != nullptr; }

  bool write_all(const char* data, size_t len) override {
    while (len > 0) {
      const DWORD chunk = clamp_len(len);
      OVERLAPPED ov{};
      ov.hEvent = write_ev_;
      ResetEvent(write_ev_);
      DWORD n = 0;
      if (!WriteFile(h_, data, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      // No bound here: the server reads continuously, and a server that goes away fails the
      // write with a broken pipe.
      if (!GetOverlappedResult(h_, &ov, &n, TRUE) || n == 0) return false;
      data += n;
      len -= n;
    }
    return true;
  }

  long read(char* buf, size_t cap, uint32_t timeout_ms) override {
    const DWORD want = clamp_len(cap > LONG_MAX ? static_cast<size_t>(LONG_MAX) : cap);
    if (want == 0) return 0;
    OVERLAPPED ov{};
    ov.hEvent = read_ev_;
    ResetEvent(read_ev_);
    DWORD n = 0;
    if (!ReadFile(h_, buf, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      return -1;
    }
    if (WaitForSingleObject(read_ev_, timeout_ms) != WAIT_OBJECT_0) {
      CancelIoEx(h_, &ov);
      // Bytes that arrived just before the cancel are still ours.
      if (GetOverlappedResult(h_, &ov, &n, TRUE)) return static_cast<long>(n);
      return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
    }
    if (!GetOverlappedResult(h_, &ov, &n, TRUE)) return -1;  // broken pipe: server gone
    return static_cast<long>(n);
  }

 private:
  HANDLE h_;
  HANDLE read_ev_;
  HANDLE write_ev_;
};

std::string error_text(DWORD err) {
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    std::wstring w(msg, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    text = wide_to_utf8(w);
  }
  if (msg != nullptr) LocalFree(msg);
  return text.empty() ? "error " + std::to_string(err)
                      : text + " (error " + std::to_string(err) + ")";
}

// The user of process `pid` (its token's SID as text); "" when it cannot be read.
std::wstring process_user(DWORD pid, DWORD* err) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    *err = GetLastError();
    return L"";
  }
  HANDLE token = nullptr;
  std::wstring out;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size > 0 ? size : 1);
    wchar_t* text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    } else {
      *err = GetLastError();
    }
    CloseHandle(token);
  } else {
    *err = GetLastError();
  }
  CloseHandle(process);
  return out;
}

// A pipe name is machine-wide: another user's process can hold ours between two drivers and
// would then read what we send. Only a server run by this user is spoken to. "" when it is.
std::string check_server_user(HANDLE h, const std::string& name) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(h, &pid)) {
    return "cannot tell which program serves " + name + ": " + error_text(GetLastError());
  }
  if (pid == GetCurrentProcessId()) return "";
  DWORD err = 0;
  const std::wstring mine = process_user(GetCurrentProcessId(), &err);
  const std::wstring theirs = process_user(pid, &err);
  if (mine.empty() || theirs.empty()) {
    return "cannot tell which user runs the program serving " + name + " (process " +
           std::to_string(pid) + "): " + error_text(err);
  }
  if (mine != theirs) {
    return name + " is served by a program of another user (process " + std::to_string(pid) +
           "); not talking to it";
  }
  return "";
}

}  // namespace

// The system refuses a client beyond the instances (ERROR_PIPE_BUSY): no thread of ours does.
std::unique_ptr<PipeTransport> create_pipe_transport(const std::string& name,
                                                     ThreadStarter /*start_thread*/) {
  return std::make_unique<Win32PipeTransport>(name, std::make_shared<PipeName>(1));
}

std::vector<std::unique_ptr<PipeTransport>> create_pipe_transports(const std::string& name,
                                                                   size_t count,
                                                                   ThreadStarter /*start_thread*/) {
  const DWORD n = count > PIPE_UNLIMITED_INSTANCES - 1 ? PIPE_UNLIMITED_INSTANCES - 1
                                                       : static_cast<DWORD>(count);
  auto shared = std::make_shared<PipeName>(n);
  std::vector<std::unique_ptr<PipeTransport>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Win32PipeTransport>(name, shared));
  return out;
}

std::unique_ptr<PipeClient> connect_pipe(const std::string& name, std::string* error,
                                         bool* busy) {
  if (busy != nullptr) *busy = false;
  const std::wstring wname = utf8_to_wide(name);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // Identification only: a server squatting on the name cannot act as us.
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const std::string refused = check_server_user(h, name);
      if (!refused.empty()) {
        CloseHandle(h);
        if (error != nullptr) *error = refused;
        return nullptr;
      }
      auto client = std::make_unique<Win32PipeClient>(h);
      if (client->ok()) return client;
      if (error != nullptr) *error = "cannot create events: " + error_text(GetLastError());
      return nullptr;
    }
    const DWORD err = GetLastError();
    const ULONGLONG elapsed = GetTickCount64() - start;
    if ((err == ERROR_PIPE_BUSY && elapsed < kBusyGraceMs) ||
        (err == ERROR_FILE_NOT_FOUND && elapsed < kMissingPipeGraceMs)) {
      Sleep(kConnectRetryMs);
      continue;
    }
    if (err == ERROR_PIPE_BUSY) {
      if (busy != nullptr) *busy = true;
      if (error != nullptr) *error = kPipeBusyText;
      return nullptr;
    }
    if (error != nullptr) *error = "cannot open " + name + ": " + error_text(err);
    return nullptr;
  }
}

// "The entire pipe name string can be up to 256 characters long" (CreateNamedPipe).
EndpointNameLimit endpoint_name_limit() { return {256, "characters"}; }

size_t endpoint_name_length(const std::string& name) { return utf8_to_wide(name).size(); }

std::string default_pipe_name() { return "\\\\.\\pipe\\zarn_8k_driver"; }

}  // namespace zarn::platform
