/*
 * Simulates a board that answers JSON frames on its ports and can switch into a firmware loader.
 * on_frame routes each frame. Update frames go to the port only when that port acts as loader. Cmd
 * 132 reports a version, 133 checks the baud rate, and cmd 50 from the application starts a
 * download. enter_download has the simulator call back later, take_appear then turns pending into
 * present, and loader_ended schedules a restart that restarted() clears. The download state and
 * loader flag are guarded by mu_, and the lock is released before logging or deferring work.
 */
#include "board.h"

#include "codec.h"
#include "sim.h"

namespace devsim {

Board::Board(Context& ctx, std::string name, std::string left, std::string right,
             bool loader_on_left)
    : ctx_(ctx),
      name_(std::move(name)),
      left_(std::move(left)),
      right_(std::move(right)),
      iap_name_(name_ + "-iap"),
      loader_on_left_(loader_on_left) {}

void Board::set_appear_ms(std::optional<std::uint32_t> ms) {
  std::lock_guard lock(mu_);
  appear_ms_ = ms;
}

std::string Board::iap_name() const {
  std::lock_guard lock(mu_);
  return iap_name_;
}

void Board::set_iap_name(std::string name) {
  std::lock_guard lock(mu_);
  iap_name_ = std::move(name);
}

bool Board::download_started() const {
  std::lock_guard lock(mu_);
  return download_ != Download::none;
}

void Board::on_frame(Device& port, const std::string& payload) {
  const BoardPort role = port.board_role();
  bool loader = false;
  {
    std::lock_guard lock(mu_);
    // A port counts as loader when it is the dedicated iap port, or when it is the left port while
    // loader_on_left_ is set.
    loader = role == BoardPort::iap || (role == BoardPort::left && loader_on_left_);
  }
  if (is_update_payload(payload)) {
    // The application has no use for loader frames.
    if (loader) port.handle_update(payload);
    return;
  }
  const std::optional<long long> cmd = find_int_field(payload, "cmd");
  if (cmd && *cmd == 132) {
    // The version returned depends on which side received the frame, loader or application.
    port.reply(std::string("{\"code\":200,\"message\":\"ok\",\"data\":\"") +
               (loader ? kIapVersion : kAppVersion) + "\"}");
    return;
  }
  if (cmd && *cmd == 133) {
    // The board's UART runs at one rate only.
    if (find_int_field(payload, "baud") == static_cast<long long>(kBoardBaud)) {
      port.reply("{\"code\":200,\"message\":\"ok\",\"baud\":" + std::to_string(kBoardBaud) + "}");
    } else {
      port.reply("{\"code\":400,\"message\":\"unsupported baud\"}");
    }
    return;
  }
  // A reply is sent only when the port asks for acknowledgement; a frame with no cmd field gets a
  // 400.
  if (port.ack()) {
    port.reply(cmd ? "{\"code\":200,\"message\":\"ok\",\"cmd\":" + std::to_string(*cmd) + "}"
                   : std::string("{\"code\":400,\"message\":\"bad request\"}"));
  }
  // The switch into download happens after the reply, and only when the application side receives
  // cmd 50.
  if (cmd && *cmd == 50 && !loader) enter_download();
}

void Board::enter_download() {
  std::uint32_t delay = 0;
  {
    std::lock_guard lock(mu_);
    // A repeated request while pending or present is ignored, and with no appear delay set the
    // board never enters download.
    if (download_ != Download::none || !appear_ms_) return;
    download_ = Download::pending;
    delay = *appear_ms_;
  }
  ctx_.log("board %s: entering download, loader port in %u ms", name_.c_str(), delay);
  // Only the name is captured, so the simulator looks the board up when the delay expires.
  ctx_.defer(delay, [name = name_](Simulator& sim) { sim.board_loader_appears(name); });
}

void Board::loader_ended(Device& port) {
  ctx_.log("board %s: loader ended on %s", name_.c_str(), port.name().c_str());
  if (port.board_role() == BoardPort::left) {
    // The left port restarts into the application; nothing answers it meanwhile.
    std::lock_guard lock(mu_);
    loader_on_left_ = false;
  }
  ctx_.defer(flash_.restart_ms(), [name = name_](Simulator& sim) { sim.board_restarted(name); });
}

bool Board::take_appear() {
  std::lock_guard lock(mu_);
  // Returns true just once per download, the first call after enter_download.
  if (download_ != Download::pending) return false;
  download_ = Download::present;
  return true;
}

void Board::restarted() {
  std::lock_guard lock(mu_);
  download_ = Download::none;
  loader_on_left_ = false;
}

std::string Board::describe_json() const {
  std::lock_guard lock(mu_);
  const bool in_loader = loader_on_left_ || download_ == Download::present;
  // kDownload is indexed by the enum's integer value, so its order must match the declaration of
  // Download.
  static constexpr const char* kDownload[] = {"none", "pending", "present"};
  std::string out = "{\"board\":\"" + json_escape(name_) + "\"";
  out += std::string(",\"mode\":\"") + (in_loader ? "iap" : "app") + "\"";
  out += std::string(",\"download\":\"") + kDownload[static_cast<int>(download_)] + "\"";
  out += ",\"left\":\"" + json_escape(left_) + "\",\"right\":\"" + json_escape(right_) + "\"";
  out += ",\"iap_port\":\"" + json_escape(iap_name_) + "\"";
  out += ",\"appear_ms\":" + (appear_ms_ ? std::to_string(*appear_ms_) : std::string("null"));
  out += std::string(",\"bound\":") + (bound_.load() ? "true" : "false");
  out += ",\"restart_ms\":" + std::to_string(flash_.restart_ms());
  out += ",\"iap_frames\":" + std::to_string(flash_.frames());
  out += ",\"image_size\":" + std::to_string(flash_.image_size());
  out += "}";
  return out;
}

}  // namespace devsim
