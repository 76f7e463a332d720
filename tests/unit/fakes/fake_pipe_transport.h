#pragma once
// A pipe transport driven by the test: clients arrive, send chunks (one chunk per read) and
// hang up; everything the server writes is recorded. The client's pace is scripted: how much
// a non-waiting write may take, and whether a waiting write completes, blocks or fails.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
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
    bool fail_writes = false;      // the client is gone: write fails at once
    bool fail_try_writes = false;  // the client is gone: try_write fails
    bool block_writes = false;     // write waits until cleared or the client is aborted
    bool stall_writes = false;     // write takes its whole time bound (on clock) and fails
    size_t direct_room = SIZE_MAX; // bytes try_write may still take
    int writes_in_progress = 0;
    std::deque<std::string> chunks;
    std::string written;              // all bytes that reached any client, in order
    std::vector<std::string> streams; // the same, one string per client
    std::vector<std::string> writes;  // each completed write (not try_write), whole
    int clients_closed = 0;
    int instances_closed = 0;
    int creates_refused = 0;  // create_instance fails this many more times: name held elsewhere
    int creates = 0;          // create_instance calls
    fakes::FakeClock clock;  // for the server: the stalled write advances it
  };

  explicit FakePipeTransport(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool create_instance() override {
    std::lock_guard<std::mutex> g(s_->mu);
    ++s_->creates;
    name_taken_ = s_->creates_refused > 0;
    if (name_taken_) --s_->creates_refused;
    s_->cv.notify_all();
    return !name_taken_;
  }
  bool name_taken() const override { return name_taken_; }

  WaitResult wait_client(const platform::Event& stop) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    while (!s_->client_waiting) {
      if (stop.is_set()) return WaitResult::kStopped;
      s_->cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    s_->client_waiting = false;
    s_->streams.emplace_back();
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

  bool write(const char* data, size_t len, uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    ++s_->writes_in_progress;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return !s_->block_writes || s_->aborted; });
    --s_->writes_in_progress;
    s_->cv.notify_all();
    if (s_->stall_writes) {
      s_->clock.advance(timeout_ms);
      return false;
    }
    if (s_->fail_writes || s_->aborted) return false;
    record(data, len);
    s_->writes.emplace_back(data, len);
    return true;
  }

  long try_write(const char* data, size_t len) override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->fail_try_writes || s_->aborted) return -1;
    const size_t n = len < s_->direct_room ? len : s_->direct_room;
    s_->direct_room -= n;
    record(data, n);
    s_->cv.notify_all();
    return static_cast<long>(n);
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
  void record(const char* data, size_t n) {  // under s_->mu
    s_->written.append(data, n);
    if (!s_->streams.empty()) s_->streams.back().append(data, n);
  }

  std::shared_ptr<State> s_;
  bool name_taken_ = false;  // server thread
};

// Test-side handle on the fake: connect, send, hang up, wait for the server to catch up.
class FakePipeClient {
 public:
  // Waits that should end at once are still bounded, so a fault fails instead of hanging.
  static constexpr std::chrono::seconds kGuard{10};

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
  // Waits until the server has closed the client; false if it did not within the guard.
  bool wait_closed() {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, kGuard, [&] { return !s_->connected; });
  }
  // Waits until at least n bytes were written in all; returns everything written.
  std::string wait_written(size_t n) {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait_for(lk, kGuard, [&] { return s_->written.size() >= n; });
    return s_->written;
  }
  // Waits until the server is inside a write; false if it did not get there.
  bool wait_write_in_progress() {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, kGuard, [&] { return s_->writes_in_progress > 0; });
  }
  // Waits until pred(state) holds, with the state's lock held; false if it did not.
  template <typename Pred>
  bool wait_until(Pred pred) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, kGuard, [&] { return pred(*s_); });
  }
  std::string written() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->written;
  }
  std::vector<std::string> streams() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->streams;
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->writes;
  }
  void set_fail_writes(bool v) { set(&FakePipeTransport::State::fail_writes, v); }
  void set_fail_try_writes(bool v) { set(&FakePipeTransport::State::fail_try_writes, v); }
  void set_block_writes(bool v) { set(&FakePipeTransport::State::block_writes, v); }
  void set_stall_writes(bool v) { set(&FakePipeTransport::State::stall_writes, v); }
  void set_direct_room(size_t n) { set(&FakePipeTransport::State::direct_room, n); }

 private:
  template <typename T>
  void set(T FakePipeTransport::State::*field, T v) {
    std::lock_guard<std::mutex> g(s_->mu);
    (*s_).*field = v;
    s_->cv.notify_all();
  }

  std::shared_ptr<FakePipeTransport::State> s_;
};

}  // namespace zarn::test
