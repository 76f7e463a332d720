// Device link benchmarks: the reader's decode path with its per-frame log lines, and a
// round trip over a pseudo-terminal through the writer, an echoing device and the reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "device/frame.h"
#include "device/serial_connection.h"
#include "platform/clock.h"
#include "platform/event.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

using namespace zarn;

// A log on a file in a private temporary directory, removed afterwards.
class BenchLog {
 public:
  // The directory name carries a random number, which makes separate runs unlikely to share a
  // directory; the log is opened in it before any benchmark writes.
  BenchLog() : log_(platform::system_clock()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("zarn_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    log_.open(dir_.string());
  }
  DiagLog* log() { return &log_; }
  ~BenchLog() {
    // The log is closed before the directory is removed. remove_all takes an error_code so that a
    // failed removal does not throw from the destructor.
    log_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  DiagLog log_;
};

std::vector<uint8_t> frame_of(const std::string& text) {
  // The buffer is sized to the text plus kFrameOverhead, and the encoder's return value is not
  // checked, so the vector keeps that full size.
  std::vector<uint8_t> out(text.size() + kFrameOverhead);
  encode_frame(text.data(), text.size(), out.data(), out.size());
  return out;
}

// A mouse report as a device streams it at up to 8000 per second.
std::string mouse_report(int i) {
  char buf[128];
  // The fields cycle with i: for i = 7 this gives b 7, x -3, y 1, t 100007; snprintf truncates
  // anything past 128 bytes.
  std::snprintf(buf, sizeof buf, "{\"type\":\"mouse\",\"b\":%d,\"x\":%d,\"y\":%d,\"w\":0,\"t\":%d}", i & 7,
                (i % 21) - 10, (i % 13) - 6, 100000 + i);
  return buf;
}

void count_frame(const uint8_t* p, int n, intptr_t ctx) {
  auto* sum = reinterpret_cast<uint64_t*>(ctx);
  *sum += static_cast<uint64_t>(n) + p[0];
}

// Frames arrive as the reader sees them: 512-byte reads cutting through frames anywhere.
void decode_stream(benchmark::State& state, bool with_log) {
  std::unique_ptr<BenchLog> log;
  if (with_log) log = std::make_unique<BenchLog>();
  std::vector<uint8_t> stream;
  // The 256 frames are built once; each iteration then feeds the same stream, and the decoder is
  // reset only before the loop.
  constexpr int kFrames = 256;
  for (int i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> f = frame_of(mouse_report(i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameDecoder dec(log ? log->log() : nullptr);
  dec.reset();
  uint64_t sum = 0;
  const FrameHandler handler = [&sum](const uint8_t* p, int n) {
    count_frame(p, n, reinterpret_cast<intptr_t>(&sum));
  };
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size(); off += SerialConnection::kReadChunk) {
      // The last piece is whatever is left when the stream length is not a multiple of kReadChunk.
      const size_t n = std::min(SerialConnection::kReadChunk, stream.size() - off);
      dec.feed(stream.data() + off, n, handler);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                  benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_DecodeWithFileLog(benchmark::State& state) { decode_stream(state, true); }
void BM_DecodeNoLog(benchmark::State& state) { decode_stream(state, false); }
BENCHMARK(BM_DecodeWithFileLog);
BENCHMARK(BM_DecodeNoLog);

void BM_ScanOkReply(benchmark::State& state) {
  // Four other bytes sit ahead of the framed reply, so the scan cannot find the reply at offset
  // zero.
  std::vector<uint8_t> block = {'x', '<', 'S', 'T'};
  const std::vector<uint8_t> f = frame_of("{\"code\":200,\"baud\":921600}");
  block.insert(block.end(), f.begin(), f.end());
  for (auto _ : state) benchmark::DoNotOptimize(scan_ok_reply(block.data(), block.size()));
}
BENCHMARK(BM_ScanOkReply);

#ifdef __linux__

// serial_send_json -> writer thread -> pty -> echoing "device" on the master -> reader thread
// -> frame handler. Latency of each frame, with the log file on as in the program.
class EchoDevice {
 public:
  // thread_ is declared after master_ and stop_, so both are initialised before run starts on the
  // new thread.
  explicit EchoDevice(int master) : master_(master), thread_([this] { run(); }) {}
  ~EchoDevice() {
    stop_.set();
    thread_.join();
  }

 private:
  void run() {
    uint8_t buf[4096];
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {static_cast<int>(stop_.native()), POLLIN, 0}};
      // The thread ends on a poll error or when the stop event's descriptor is readable, even if
      // data is also waiting on the master.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      ssize_t done = 0;
      // Partial writes are retried until every byte read has been written back.
      while (done < n) {
        const ssize_t w = ::write(master_, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
  }

  int master_;
  platform::Event stop_;
  std::thread thread_;
};

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
};

// Runs on the connection's reader thread; the count changes under the mutex, so the waiting
// benchmark thread cannot miss it.
void on_echo(const uint8_t*, int, intptr_t ctx) {
  auto* a = reinterpret_cast<Arrivals*>(ctx);
  std::lock_guard<std::mutex> g(a->mu);
  ++a->count;
  a->cv.notify_one();
}

void BM_PtyRoundTrip(benchmark::State& state) {
  BenchLog log;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave, sizeof slave) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  {
    EchoDevice device(master);
    Arrivals arrivals;
    platform::Event stop;
    SerialEnv env;
    env.log = log.log();
    SerialConnection conn(env);
    conn.set_frame_handler(
        [&arrivals](const uint8_t* p, int n) { on_echo(p, n, reinterpret_cast<intptr_t>(&arrivals)); });
    if (!serial_open(conn, slave, 921600) || !serial_start(conn, &stop)) {
      state.SkipWithError("cannot open the pseudo-terminal");
    } else {
      std::vector<double> us;
      // max_iterations is the 2000 set at registration, so push_back does not allocate inside the
      // timed loop.
      us.reserve(static_cast<size_t>(state.max_iterations));
      const std::string text = mouse_report(7);
      uint64_t expected = 0;
      for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        serial_send_json(conn, text.c_str());
        ++expected;
        std::unique_lock<std::mutex> lk(arrivals.mu);
        // The predicate is checked before waiting, so an echo that arrived before the wait still
        // counts; after 5 s without it, the run is skipped.
        if (!arrivals.cv.wait_for(lk, std::chrono::seconds(5), [&] { return arrivals.count >= expected; })) {
          state.SkipWithError("echo lost");
          break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        // With 2000 samples the median is us[1000] and p99 is us[min(1999, 1980)] = us[1980].
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["max_us"] = us.back();
      }
    }
    serial_close(conn);
  }
  ::close(master);
}
// Real time is used because most of each iteration is spent waiting on other threads.
BENCHMARK(BM_PtyRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

#endif  // __linux__

}  // namespace
