#pragma once
// A fake UDP network for the Net service: an opener whose sockets take datagrams the test
// delivers and record what the service sends. The state outlives the socket, so a test can
// look at it after the service has closed the socket.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/udp_socket.h"

namespace zarn::fakes {

struct FakeDatagram {
  std::vector<uint8_t> bytes;
  platform::Ipv4Endpoint peer;  // sender of a delivered one, target of a sent one
};

class FakeUdpNetwork {
 public:
  static constexpr uint32_t kBoundMs = 10000;  // bound of the waits, for failures only

  // What NetService takes as its opener.
  platform::UdpSocketOpener opener() {
    return [this](uint16_t port, uint32_t timeout_ms) -> std::unique_ptr<platform::UdpSocket> {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->opens.push_back({port, timeout_ms});
      if (st_->fail_bind) return nullptr;
      st_->inbox.clear();
      st_->interrupted = false;
      ++st_->open_sockets;
      return std::make_unique<Socket>(st_);
    };
  }

  void set_fail_bind(bool fail) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->fail_bind = fail;
  }
  // Queues one datagram for the open socket's receiver.
  void deliver(std::vector<uint8_t> bytes, platform::Ipv4Endpoint from) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->inbox.push_back({std::move(bytes), from});
    st_->cv.notify_all();
  }
  // Waits until every delivered datagram was taken and the receiver waits for the next one,
  // which means the previous one has been handled whole.
  bool wait_idle() {
    std::unique_lock<std::mutex> l(st_->mu);
    return st_->cv.wait_for(l, std::chrono::milliseconds(kBoundMs),
                            [&] { return st_->inbox.empty() && st_->waiting; });
  }
  // Sent datagrams so far, and forgets them.
  std::vector<FakeDatagram> take_sent() {
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<FakeDatagram> out;
    out.swap(st_->sent);
    return out;
  }
  struct Open {
    uint16_t port;
    uint32_t timeout_ms;
  };
  std::vector<Open> opens() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->opens;
  }
  int open_sockets() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->open_sockets;
  }
  int receives() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->receives;
  }
  // The wait the receiver asked for last.
  uint32_t last_wait_ms() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->last_wait_ms;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<FakeDatagram> inbox;
    std::vector<FakeDatagram> sent;
    std::vector<Open> opens;
    bool fail_bind = false;
    bool interrupted = false;
    bool waiting = false;
    int open_sockets = 0;
    int receives = 0;
    uint32_t last_wait_ms = 0;
  };

  class Socket final : public platform::UdpSocket {
   public:
    explicit Socket(std::shared_ptr<State> st) : st_(std::move(st)) {}
    ~Socket() override {
      std::lock_guard<std::mutex> g(st_->mu);
      --st_->open_sockets;
      st_->waiting = false;
    }
    // Waits without end unless the caller asks for less than the open time-out; then it
    // waits that long in real time.
    int receive_within(uint8_t* buf, size_t cap, platform::Ipv4Endpoint* from,
                       uint32_t wait_ms) override {
      std::unique_lock<std::mutex> l(st_->mu);
      ++st_->receives;
      st_->last_wait_ms = wait_ms;
      st_->waiting = true;
      st_->cv.notify_all();
      auto ready = [&] { return st_->interrupted || !st_->inbox.empty(); };
      if (wait_ms < st_->opens.back().timeout_ms) {
        st_->cv.wait_for(l, std::chrono::milliseconds(wait_ms), ready);
      } else {
        st_->cv.wait(l, ready);
      }
      st_->waiting = false;
      if (st_->interrupted || st_->inbox.empty()) return -1;
      FakeDatagram d = std::move(st_->inbox.front());
      st_->inbox.pop_front();
      if (from) *from = d.peer;
      if (d.bytes.size() > cap) return -1;  // lost, like a real socket
      std::copy(d.bytes.begin(), d.bytes.end(), buf);
      return static_cast<int>(d.bytes.size());
    }
    bool send_to(const uint8_t* data, size_t len, const platform::Ipv4Endpoint& to) override {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->sent.push_back({std::vector<uint8_t>(data, data + len), to});
      return true;
    }
    void interrupt() override {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->interrupted = true;
      st_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> st_;
  };

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zarn::fakes
