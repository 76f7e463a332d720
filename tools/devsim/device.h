#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec.h"
#include "flash.h"
#include "usb_sysfs.h"

namespace devsim {

class Board;
class Simulator;

// Which port of a two-MCU board a device is.
enum class BoardPort { left, right, iap };

enum class Kind { mouse, keyboard, composite, silent };
enum class ReportKind { mouse, kbd };
// Which identity requests a device answers: both, only 715, only 711, or neither.
enum class Identity { all, info, config, none };

std::optional<Kind> parse_kind(std::string_view text);
const char* kind_name(Kind kind);
std::optional<Identity> parse_identity(std::string_view text);
const char* identity_name(Identity identity);

// Shared by all devices: where entries go, options, the record file and the log.
class Context {
 public:
  static std::uint64_t mono_now();  // CLOCK_MONOTONIC in nanoseconds

  std::string port_dir;
  std::string sysfs_root;  // empty: no USB identity is published
  bool pace = false;
  bool default_ack = true;
  bool verbose = false;

  ~Context();
  bool open_record(const std::string& path);
  void record(const std::string& line);  // one JSON line into --record FILE, if any
  // --stream-log FILE: "NAME Y NS" per counted report sent (NS: CLOCK_MONOTONIC right
  // before the write). Buffered; flushed when a stream stops and at exit.
  bool open_stream_log(const std::string& path);
  void stream_log(const std::string& name, long long y, std::uint64_t ns);
  void flush_stream_log();
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  std::uint64_t ms_since_start() const;

  // Work for the control thread, from any thread: runs fn after delay_ms, on the control
  // loop, where devices may be plugged, unplugged and looked up by name.
  using Deferred = std::function<void(Simulator&)>;
  void defer(std::uint32_t delay_ms, Deferred fn);
  int defer_fd();                    // readable when deferred work was added
  int next_deferred_ms();            // poll time-out until the next one is due; -1: none
  std::vector<Deferred> take_due();  // the ones due now, oldest first

  unsigned next_usb_number();  // N of the next USB device directory 1-N
  // The sysfs tree's fixed part (hub, driver and class directories), made once before the
  // first port with a USB identity appears. Control thread.
  bool prepare_sysfs(std::string& error);

 private:
  std::mutex defer_mu_;
  std::multimap<std::uint64_t, Deferred> deferred_;  // by due time (CLOCK_MONOTONIC ns)
  int defer_fd_ = -1;
  std::atomic<unsigned> usb_numbers_{0};
  bool sysfs_prepared_ = false;  // control thread

  std::mutex mu_;
  std::FILE* record_ = nullptr;
  std::FILE* stream_log_ = nullptr;
  std::uint64_t start_ns_ = mono_now();
};

// One received item, as shown by "received".
struct Record {
  std::uint64_t t_ms;
  bool framed;
  std::string bytes;
};

// One simulated device behind one pseudo-terminal. Control calls come from one thread
// (the control loop); each plugged device runs a reader thread, and a streaming thread
// while reports are enabled.
class Device {
 public:
  Device(Context& ctx, std::string name, std::uint32_t baud, Kind kind);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The port's name. Changed only by rename, on the control thread while no reader runs:
  // other threads read it, the control thread reads it without a lock.
  const std::string& name() const { return name_; }
  bool plugged() const { return plugged_.load(); }
  std::string entry_path() const;

  bool plug(std::string& error);
  bool unplug(std::string& error);
  // The device comes back under another name (the host kept the old one): only while
  // unplugged; its streams, rate, kind and settings stay.
  void rename(const std::string& name);
  // A USB identity in the sysfs tree (not for board ports): vendor 0x5A52 and the product
  // of the device's kind when it is plugged, `serial` (nullopt: no serial string). nullopt
  // identity: none. Applied at once to a plugged device.
  bool set_usb(bool on, const std::optional<std::string>& serial, std::string& error);
  void set_baud(std::uint32_t baud);
  void set_ack(bool on) { ack_.store(on); }
  // Software flow control on the terminal (IXON, IXOFF), as an earlier program may leave a
  // port: the host's next open finds it. false with error when not plugged.
  bool leave_xonxoff(std::string& error);
  void set_kind(Kind kind) { kind_.store(kind); }
  void set_identity(Identity identity) { identity_.store(identity); }
  bool ack() const { return ack_.load(); }

  // Makes this a port of a two-MCU board: its frames go to the board, it shares the
  // board's image, and it carries a USB identity in the sysfs tree. Before the first plug.
  void attach_board(Board* board, BoardPort role, UsbIdentity usb);
  Board* board() const { return board_; }
  BoardPort board_role() const { return board_role_; }
  const std::optional<UsbIdentity>& usb() const { return usb_; }
  Flash& flash() { return *flash_; }

  // Update frames: the loader's answer is carried out here (reply, delay, unplug, restart).
  // Reader thread.
  void handle_update(std::string_view payload);
  // True while the device restarts after an update ends: it answers nothing.
  bool restarting() const { return Context::mono_now() < quiet_until_ns_.load(); }

  bool set_stream(ReportKind kind, unsigned rate, std::string& error);
  // Counted mouse reports: x stays `x`, y counts 1, 2, 3... (one per report, also for
  // reports dropped), so every report is a change of the input state.
  bool set_counted_stream(unsigned rate, int x, std::string& error);
  void stop_streams();

  // The device sends a frame (or raw bytes) of its own accord, as if its firmware did.
  bool send_payload(std::string_view payload, std::string& error);
  bool send_bytes(std::string_view bytes, std::string& error);
  // The firmware's answer to a frame (reader thread); false when it could not be written.
  bool reply(const std::string& payload);

  std::vector<Record> take_received();
  std::string record_json(const Record& r) const;
  std::string describe_json();

 private:
  void reader_loop();
  void handle_chunk(const std::uint8_t* data, std::size_t n);
  void handle_frame(const std::string& payload);
  void store(const std::vector<Decoded>& items);
  std::optional<std::string> identity_reply(long long cmd) const;
  bool pause_reader(std::uint32_t ms);
  bool rate_matches();
  void watch_host_opens();
  bool usb_bound() const;  // a driver is bound to the interface (board ports: as told)

  enum class Busy { wait, drop };
  bool write_to_host(const std::uint8_t* data, std::size_t n, Busy busy);
  void pace(std::uint64_t& free_at_ns, std::size_t n, std::uint32_t rate);

  void stream_loop();
  void stop_stream_thread();
  void emit_report(ReportKind kind);

  Context& ctx_;
  std::string name_;
  std::atomic<std::uint32_t> baud_;
  std::atomic<Kind> kind_;
  std::atomic<Identity> identity_{Identity::all};
  std::atomic<bool> ack_;
  std::atomic<bool> plugged_{false};

  // Update loader: the device's own image, or its board's.
  Flash own_flash_;
  Flash* flash_ = &own_flash_;
  std::atomic<std::uint64_t> quiet_until_ns_{0};  // restarting until then
  std::atomic<bool> pulling_{false};  // "unplug-after" fired: dead until plugged again
  Board* board_ = nullptr;
  BoardPort board_role_ = BoardPort::left;
  std::optional<UsbIdentity> usb_;

  // Terminal. master_ and keeper_ change only while the reader is stopped, and under
  // tx_mu_ so that the streaming thread never writes to a closed descriptor.
  std::mutex tx_mu_;
  int master_ = -1;
  int keeper_ = -1;  // our own slave descriptor: the pty must not hang up between opens
  int inotify_ = -1;
  int wake_ = -1;
  std::string pts_path_;
  std::thread reader_;
  std::uint64_t tx_free_at_ns_ = 0;  // pacing, under tx_mu_

  // Reader-thread state.
  FrameDecoder decoder_;
  std::uint64_t rx_free_at_ns_ = 0;
  std::atomic<int> host_opens_{0};     // descriptors the host holds on the slave
  std::atomic<bool> opens_known_{false};

  // Received items, oldest first.
  std::mutex rx_mu_;
  std::deque<Record> received_;
  std::uint64_t received_dropped_ = 0;

  // Streaming.
  std::mutex stream_mu_;  // serialises configuration changes
  std::atomic<unsigned> mouse_rate_{0};
  std::atomic<unsigned> kbd_rate_{0};
  std::atomic<bool> counted_{false};  // mouse reports are counted (set_counted_stream)
  std::atomic<int> counted_x_{0};
  long long counted_y_ = 0;  // streaming thread only
  std::atomic<bool> stream_stop_{false};
  std::thread streamer_;
  std::uint64_t created_ns_;

  // Counters.
  std::atomic<std::uint64_t> rx_frames_{0};
  std::atomic<std::uint64_t> rx_raw_bytes_{0};
  std::atomic<std::uint64_t> garbage_bytes_{0};
  std::atomic<std::uint64_t> tx_frames_{0};
  std::atomic<std::uint64_t> stream_sent_{0};
  std::atomic<std::uint64_t> stream_dropped_{0};
};

}  // namespace devsim
