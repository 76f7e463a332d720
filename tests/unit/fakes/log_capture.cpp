/*
 * Gives each test its own diagnostic log in a fresh temporary directory and reads it back. The
 * constructor builds the DiagLog with an opener that records the FILE* under mu_, and optionally a
 * window poster that collects window lines. lines() flushes that FILE*, rereads the whole file,
 * splits it on CR LF and drops time and tag. The destructor closes the log before removing the
 * directory.
 */
#include "fakes/log_capture.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace zarn::fakes {

LogCapture::LogCapture(bool window_shown) {
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  // The random value plus the per-process counter keep two captures in one process from sharing a
  // directory.
  dir_ = std::filesystem::temp_directory_path() /
         ("zarn_log_" + std::to_string(rd()) + "_" + std::to_string(serial.fetch_add(1)));
  std::filesystem::create_directories(dir_);
  // The FILE* is kept so lines() can flush it before reading the file.
  log_ = std::make_unique<DiagLog>(clock_, [this](const char* path) {
    std::FILE* f = std::fopen(path, "wb");
    std::lock_guard<std::mutex> g(mu_);
    file_ = f;
    return f;
  });
  if (window_shown) {
    log_->set_window_poster([this](std::string line) {
      // Drops the 15 characters of "[hh:mm:ss.mmm] ".
      line.erase(0, kWindowPrefix);
      // A line cut at the window's limit has no CR LF.
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
      std::lock_guard<std::mutex> g(mu_);
      window_.push_back(std::move(line));
    });
    log_->set_window_visible(true);
  }
  log_->open(dir_.string());
}

LogCapture::~LogCapture() {
  // The log is closed and destroyed before its directory is removed; remove_all errors go to ec
  // and are ignored.
  log_->close();
  log_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> LogCapture::lines() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Without this flush, text still buffered in stdio would not reach the ifstream.
    if (file_ != nullptr) std::fflush(file_);
  }
  std::ifstream in(log_->path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    // A line another thread is still writing (its stdio calls flushed half way) is left for
    // the next read.
    const size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) break;
    const std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    // "[hh:mm:ss.mmm] [TAG] text": keep the text.
    if (line.size() < 16 || line[0] != '[') continue;
    const size_t tag_end = line.find("] ", 15);
    if (tag_end == std::string::npos) continue;
    out.push_back(line.substr(tag_end + 2));
  }
  return out;
}

std::vector<std::string> LogCapture::lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

std::vector<std::string> LogCapture::window_lines() {
  std::lock_guard<std::mutex> g(mu_);
  return window_;
}

}  // namespace zarn::fakes
