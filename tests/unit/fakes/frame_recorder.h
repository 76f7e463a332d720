#pragma once
// A listener on the frame route that writes down what it hears, one text per call:
// "frame SLOT PAYLOAD" and "lost SLOT ROLE". Optionally runs a hook first (to look at other
// state at that moment). Any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/frame_router.h"

namespace zarn::fakes {

class FrameRecorder final : public FrameListener {
 public:
  void on_frame(int slot, const uint8_t* payload, int length) override {
    if (before) before();
    std::string bytes(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("frame " + std::to_string(slot) + " " + bytes);
    payloads_.push_back(std::move(bytes));
  }
  void on_device_lost(int slot, int role) override {
    if (before) before();
    record("lost " + std::to_string(slot) + " " + std::to_string(role));
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The payloads of the frames alone.
  std::vector<std::string> payloads() const {
    std::lock_guard<std::mutex> g(mu_);
    return payloads_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
    payloads_.clear();
  }

  std::function<void()> before;  // set before frames arrive

 private:
  void record(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> payloads_;
};

}  // namespace zarn::fakes
