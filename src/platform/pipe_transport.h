#pragma once
// Server and client ends of the control pipe.
// Linux: AF_UNIX stream socket (owner-only, peer credentials checked).
// Win32: overlapped byte-mode named pipe, one instance, local clients of this user only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace zarn::platform {

// Used by the pipe server, which has a server thread and a writer thread. Threads:
// - create_instance, wait_client, read, close_client and close_instance: the server thread.
// - write: the writer thread only, without the server's lock, and only while the server
//   counts the client as connected; it may run while the server thread is inside read and
//   while another thread calls abort_client.
// - try_write: any thread, under the server's lock, while the client is connected and no
//   write is in progress.
// - abort_client: any thread, under the server's lock, while the client is still open (before
//   its close_client). It must make a read and a write that are pending on the client, or
//   start later, end soon (read returns 0, write false).
// The server stops counting the client as connected under its lock, aborts a write still in
// progress and waits for it to return before it calls close_client, so neither write,
// try_write nor abort_client ever races with close_client.
// What a client that connects while another one is served receives before its connection is
// closed (Linux; nothing it sent is read). A Windows pipe refuses such a client when it
// opens the pipe (ERROR_PIPE_BUSY) instead.
inline constexpr std::string_view kPipeBusyLine = "{\"type\":\"pipe_busy\"}\n";
inline constexpr const char* kPipeBusyText = "the driver's pipe is in use by another client";
// How many clients the tools endpoint serves at once.
inline constexpr size_t kToolsClients = 8;
// The same refusal on the tools endpoint, which serves several clients at once.
inline constexpr const char* kToolsBusyText =
    "the driver's tools pipe is full (it serves 8 clients at once); close one and try again";

class PipeTransport {
 public:
  enum class WaitResult { kConnected, kStopped, kFailed };

  virtual ~PipeTransport() = default;
  // Creates a listening instance. false: try again later.
  virtual bool create_instance() = 0;
  // After a failed create_instance: true when the name is held by something else (another
  // process's pipe or socket, or a file at the socket path), which only that other side
  // can mend.
  virtual bool name_taken() const { return false; }
  // Waits for one client on the instance, interruptible by stop. kFailed: the instance is
  // unusable (the caller closes it and creates a new one).
  virtual WaitResult wait_client(const Event& stop) = 0;
  // Reads at most cap bytes. >0 bytes read; 0 client gone or error; -1 stop was set.
  virtual long read(char* buf, size_t cap, const Event& stop) = 0;
  // Writes all len bytes within timeout_ms. false if that could not be done (part of it may
  // be on the stream); the caller then calls abort_client and writes nothing more.
  virtual bool write(const char* data, size_t len, uint32_t timeout_ms) = 0;
  // Takes what the client can accept at once, without waiting: the number of bytes taken
  // (0..len), or -1 when the client is gone. 0 always is a valid answer; the writer then
  // writes it all.
  virtual long try_write(const char* data, size_t len) = 0;
  // Makes the server's pending read and write on this client end (after a failed write, a
  // full queue, or at the end of the connection).
  virtual void abort_client() = 0;
  // Disconnects the client and closes the instance (or the listening socket's client).
  virtual void close_client() = 0;
  // Closes the listening instance when the server ends.
  virtual void close_instance() = 0;
};

// Starts `body` on a new thread in *out; false when no thread could be made. Linux starts the
// thread that refuses clients while an endpoint is full with it (tests pass one that fails);
// Windows starts none, as the system refuses them.
using ThreadStarter = std::function<bool(std::function<void()> body, std::thread* out)>;

// The real transport at `name`: a socket path on Linux, a pipe name (\\.\pipe\...) on Windows.
// An empty start_thread means std::thread.
std::unique_ptr<PipeTransport> create_pipe_transport(const std::string& name,
                                                     ThreadStarter start_thread = {});

// `count` transports that together serve the one endpoint `name`, each one client at a time
// (a server per transport). A client that arrives while all of them serve is refused as a
// busy pipe is. Every transport is used by its own server; they share the endpoint only.
std::vector<std::unique_ptr<PipeTransport>> create_pipe_transports(const std::string& name,
                                                                   size_t count,
                                                                   ThreadStarter start_thread = {});

// The tools endpoint that sits beside the pipe `pipe_name`: the same name with "_tools"
// appended (\\.\pipe\zarn_8k_driver_tools; a second socket in the same directory on Linux).
inline std::string tools_pipe_name(const std::string& pipe_name) {
  return pipe_name.empty() ? std::string() : pipe_name + "_tools";
}

// How long the name of one endpoint may be: a socket path of 107 bytes on Linux (the address
// holds 108 with its NUL), a pipe name of 256 UTF-16 characters on Windows. `unit` names
// what endpoint_name_length counts, for messages.
struct EndpointNameLimit {
  size_t longest;
  const char* unit;
};
EndpointNameLimit endpoint_name_limit();
size_t endpoint_name_length(const std::string& name);

// Client side, for zarnctl and tests.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  virtual bool write_all(const char* data, size_t len) = 0;
  // >0 bytes read; 0 nothing within timeout_ms; -1 the server closed the pipe or an error.
  // A refusal (kPipeBusyLine as the first bytes) is not handed out: it reads as -1, and
  // busy() tells it apart.
  virtual long read(char* buf, size_t cap, uint32_t timeout_ms) = 0;
  // After read returned -1 or write_all false: true when the server refused this client
  // because another one is served.
  virtual bool busy() { return false; }
};

// nullptr on failure, with a human-readable reason in *error; *busy (when given) is set
// when the server is there but serves another client (the reason is then kPipeBusyText).
std::unique_ptr<PipeClient> connect_pipe(const std::string& name, std::string* error,
                                         bool* busy = nullptr);

// The default pipe name: \\.\pipe\zarn_8k_driver on Windows; $XDG_RUNTIME_DIR/zarn_8k_driver
// or a private 0700 directory under /tmp on Linux.
std::string default_pipe_name();

}  // namespace zarn::platform
