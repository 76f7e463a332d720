// Device command set: cost of one dev_move as the network thread pays it (route, format,
// log lines with the debug window hidden and the file log open, frame, queue), per call, and
// the heap allocations on that path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "diag/log.h"
#include "device/commands.h"
#include "device/serial_connection.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/serial_port.h"

// Allocation counters, active only on the thread being measured. The replaced operators pair
// malloc with free themselves, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_news{0};
std::atomic<uint64_t> g_mallocs{0};
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// C-level allocations too (stdio, time conversion), where glibc lets us see them.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZARN_BENCH_COUNTS_MALLOC 1
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* malloc(size_t n) noexcept {
  if (t_counting) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  if (t_counting) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  if (t_counting) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

using namespace zarn;

// A port that takes every write and never has data; reads wait for the stop event briefly.
class NullPort final : public platform::SerialPort {
 public:
  bool set_timeouts(const platform::SerialTimeouts&) override { return true; }
  bool purge() override { return true; }
  platform::SerialReadResult read(uint8_t*, size_t, const platform::Event* stop, uint32_t) override {
    if (cancelled_.exchange(false)) return {platform::SerialReadStatus::kFailed, 0, 995};
    if (stop != nullptr && stop->wait(10)) return {platform::SerialReadStatus::kStopped, 0, 0};
    return {platform::SerialReadStatus::kData, 0, 0};
  }
  platform::SerialWriteResult write(const uint8_t*, size_t len) override { return {true, len, 0}; }
  void cancel_io() override { cancelled_.store(true); }
  bool query_errors(platform::SerialErrorState* out) override {
    *out = {};
    return true;
  }

 private:
  std::atomic<bool> cancelled_{false};
};

SerialEnv null_env(DiagLog* log) {
  SerialEnv env;
  env.log = log;
  env.open_port = [](const std::string&, uint32_t, const platform::SerialTimeouts&,
                     platform::SerialOpenError*) { return std::make_unique<NullPort>(); };
  return env;
}

// A log on a file in a private temporary directory, debug window hidden.
class BenchFileLog {
 public:
  BenchFileLog() : log_(platform::system_clock()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("zarn_cmd_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    log_.open(dir_.string());
  }
  DiagLog* log() { return &log_; }
  ~BenchFileLog() {
    log_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  DiagLog log_;
};

enum class Setup { kQueueOnly, kWriterRunning, kNoFileLog };

// Each call timed on its own (the clock reads cost some tens of ns, included), into a ring
// allocated before the loop.
void dev_move_per_call(benchmark::State& state, Setup setup) {
  std::unique_ptr<BenchFileLog> log;
  if (setup != Setup::kNoFileLog) log = std::make_unique<BenchFileLog>();
  platform::Event stop;
  auto conn = std::make_shared<SerialConnection>(null_env(log ? log->log() : nullptr));
  if (!serial_open(*conn, "ttyBENCH0", 921600)) {
    state.SkipWithError("cannot open the null port");
    return;
  }
  // Without a writer the queue stays full and each send replaces the oldest entry: the same
  // copy, without the writer's competition for the queue and log locks.
  if (setup == Setup::kWriterRunning && !serial_start(*conn, &stop)) {
    state.SkipWithError("cannot start the connection");
    return;
  }
  DeviceCommands commands([conn](int) { return conn; });

  constexpr size_t kRing = size_t{1} << 20;
  std::vector<uint32_t> ns(kRing);
  uint64_t calls = 0;
  uint64_t failed = 0;
  // Warm-up outside the counters: first-use costs of stdio and the time zone.
  for (int i = 0; i < 1000; ++i) dev_move(commands, i % 21 - 10, i % 13 - 6, 1);

  const uint64_t news0 = g_news.load();
  const uint64_t mallocs0 = g_mallocs.load();
  t_counting = true;
  for (auto _ : state) {
    const int32_t x = static_cast<int32_t>(calls % 21) - 10;
    const int32_t y = static_cast<int32_t>(calls % 13) - 6;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = dev_move(commands, x, y, 1);
    const auto t1 = std::chrono::steady_clock::now();
    failed += ok ? 0 : 1;
    ns[calls & (kRing - 1)] =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    ++calls;
  }
  t_counting = false;
  const uint64_t news = g_news.load() - news0;
  const uint64_t mallocs = g_mallocs.load() - mallocs0;

  serial_close(*conn);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(calls, kRing));
  if (n > 0) {
    std::sort(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(n));
    state.counters["p50_ns"] = ns[n / 2];
    state.counters["p99_ns"] = ns[std::min(n - 1, n * 99 / 100)];
  }
  // The only allocations expected here are the log file's own: every 50000 lines the file is
  // restarted (fclose + fopen), two mallocs per restart.
  const double per = calls > 0 ? 1.0 / static_cast<double>(calls) : 0.0;
  state.counters["new/call"] = static_cast<double>(news) * per;
  state.counters["new_total"] = static_cast<double>(news);
#ifdef ZARN_BENCH_COUNTS_MALLOC
  state.counters["malloc/call"] = static_cast<double>(mallocs) * per;
  state.counters["malloc_total"] = static_cast<double>(mallocs);
#else
  (void)mallocs;
#endif
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_DevMoveFileLogQueueOnly(benchmark::State& s) { dev_move_per_call(s, Setup::kQueueOnly); }
void BM_DevMoveFileLogWriterRunning(benchmark::State& s) { dev_move_per_call(s, Setup::kWriterRunning); }
void BM_DevMoveNoLogQueueOnly(benchmark::State& s) { dev_move_per_call(s, Setup::kNoFileLog); }

BENCHMARK(BM_DevMoveFileLogQueueOnly)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_DevMoveFileLogWriterRunning)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_DevMoveNoLogQueueOnly)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
