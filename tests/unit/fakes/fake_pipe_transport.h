#pragma once
// A pipe transport driven by the test: clients arrive, send chunks (one chunk per read) and
// hang up; everything the server writes is recorded.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pipe_transport.h"

namespace zarn::test {

class FakePipeTransport : public platform::PipeTransport {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool client_waiting = false;   // a client is about to connect
    bool connected = false;        // the server accepted it and reads from it
    bool hung_up = false;          // the client closed its end
    bool aborted = false;          // abort_client was called
    bool fail_writes = false;      // the client stops reading
    std::deque<std::string> chunks;
    std::string written;           // all bytes written to any client
    int clients_closed = 0;
    int instances_closed = 0;
  };

  explicit FakePipeTransport(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool create_instance() override { return true; }

  WaitResult wait_client(const platform::Event& stop) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    while (!s_->client_waiting) {
      if (stop.is_set()) return WaitResult::kStopped;
      s_->cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    s_->client_waiting = false;
    s_->hung_up = false;
    s_->aborted = false;
    s_->cv.notify_all();
    return WaitResult::kConnected;
  }

  long read(char* buf, size_t cap, const platform::Event& stop) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    // The server reads only once it counts the client as connected.
    if (!s_->connected) {
      s_->connected = true;
      s_->cv.notify_all();
    }
    for (;;) {
      if (!s_->chunks.empty()) {
        std::string& c = s_->chunks.front();
        const size_t n = c.size() < cap ? c.size() : cap;
        c.copy(buf, n);
        c.erase(0, n);
        if (c.empty()) s_->chunks.pop_front();
        s_->cv.notify_all();
        return static_cast<long>(n);
      }
      if (s_->hung_up || s_->aborted) return 0;
      if (stop.is_set()) return -1;
      s_->cv.wait_for(lk, std::chrono::milliseconds(5));
    }
  }

  bool write(const char* data, size_t len, uint32_t) override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->fail_writes) return false;
    s_->written.append(data, len);
    s_->cv.notify_all();
    return true;
  }

  void abort_client() override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->aborted = true;
    s_->cv.notify_all();
  }

  void close_client() override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->connected = false;
    s_->chunks.clear();
    ++s_->clients_closed;
    s_->cv.notify_all();
  }

  void close_instance() override {
    std::lock_guard<std::mutex> g(s_->mu);
    ++s_->instances_closed;
  }

 private:
  std::shared_ptr<State> s_;
};

// Test-side handle on the fake: connect, send, hang up, wait for the server to catch up.
class FakePipeClient {
 public:
  explicit FakePipeClient(std::shared_ptr<FakePipeTransport::State> s) : s_(std::move(s)) {}

  // Connects and waits until the server has accepted.
  void connect() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->client_waiting = true;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->connected; });
  }
  void send(std::string chunk) {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->chunks.push_back(std::move(chunk));
    s_->cv.notify_all();
  }
  // Waits until the server has read every chunk sent so far.
  void drain() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->chunks.empty(); });
  }
  // Closes the client's end and waits until the server has closed its side.
  void hang_up() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->hung_up = true;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return !s_->connected; });
  }
  void wait_closed() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->connected; });
  }
  std::string written() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->written;
  }
  void set_fail_writes(bool v) {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->fail_writes = v;
  }

 private:
  std::shared_ptr<FakePipeTransport::State> s_;
};

}  // namespace zarn::test
