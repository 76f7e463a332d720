#include "net/net_stats.h"

#include <cstring>
#include <string_view>

#include "common/json.h"
#include "common/utf8.h"

namespace zarn {
namespace {

// Copies text into a fixed field, cut at a character boundary so the field stays UTF-8.
template <size_t N>
void store_text(char (&field)[N], const char* text) {
  const std::string_view kept = utf8_cut_bytes(text ? text : "", N - 1);
  std::memcpy(field, kept.data(), kept.size());
  field[kept.size()] = '\0';
}

// Room for one ring entry with both texts fully escaped (6 bytes per byte at worst).
constexpr size_t kEntryMax = 96 + 6 * (kNetStatNameSize + kNetStatDetailSize);

// A push may go out while it leaves the budget no more than this far in debt.
constexpr uint64_t kBudgetSlackMs = (kNetStatsBurst - 1) * kNetStatsSpacingMs;

}  // namespace

bool NetStats::take_budget(uint64_t now) {
  if (budget_full_at_ > now + kBudgetSlackMs) return false;
  budget_full_at_ = (budget_full_at_ > now ? budget_full_at_ : now) + kNetStatsSpacingMs;
  return true;
}

void net_stats_reset(NetStats& s) {
  std::lock_guard<std::mutex> g(s.mu_);
  s.total_ = 0;
  for (uint32_t& c : s.counts_) c = 0;
  for (NetStatEntry& e : s.ring_) e = NetStatEntry{};
  s.head_ = 0;
  s.ring_count_ = 0;
  s.sequence_ = 0;
  s.client_address_[0] = '\0';
  s.client_port_ = 0;
  s.sessions_ = 0;
  s.client_seen_ = 0;
  s.base_time_ = s.clock_.tick64();
  s.held_ = false;  // the stop publishes the reset state itself
}

void net_stats_note_client(NetStats& s, const char* address, uint16_t port) {
  char body[kNetStatsBodySize];
  size_t len = 0;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    const std::string_view addr = utf8_cut_bytes(address ? address : "", kNetClientAddressSize - 1);
    const uint64_t now = s.clock_.tick64();
    if (addr == s.client_address_ && port == s.client_port_) {
      s.client_seen_ = now;
      return;
    }
    store_text(s.client_address_, address);
    s.client_port_ = port;
    ++s.sessions_;
    s.client_seen_ = now;
    if (!s.take_budget(now)) {
      s.held_ = true;
      return;
    }
    len = net_stats_body(s, body);
    // The sink cannot tell whether a UI listens; a body handed to it counts as pushed.
    if (len > 0) {
      s.last_push_ = now;
      s.held_ = false;
    }
  }
  if (len > 0) pipe_send_event(s.events_, kNetStatEvent, body);
}

void net_stats_record(NetStats& s, const char* name, int kind, bool ok, const char* detail,
                      bool forced) {
  if (kind < 0 || kind >= kNetKindCount) kind = kNetKindOther;
  char body[kNetStatsBodySize];
  size_t len = 0;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    const uint64_t now = s.clock_.tick64();
    ++s.total_;
    ++s.counts_[kind];
    ++s.sequence_;
    NetStatEntry& e = s.ring_[s.head_];
    e.i = s.sequence_;
    e.ms = static_cast<uint32_t>(now - s.base_time_);
    e.k = static_cast<uint8_t>(kind);
    e.ok = ok ? 1 : 0;
    store_text(e.n, name ? name : "?");
    store_text(e.d, detail);
    s.head_ = (s.head_ + 1) % kNetRingSize;
    if (s.ring_count_ < kNetRingSize) ++s.ring_count_;

    // Movement streams would flood the pipe: the UI sees them with a later push.
    if (!forced && now - s.last_push_ < kNetStatsThrottleMs) return;
    // A flood of forced records is coalesced: the held push carries this record too.
    if (forced && !s.take_budget(now)) {
      s.held_ = true;
      return;
    }
    len = net_stats_body(s, body);
    s.last_push_ = now;
    s.held_ = false;
  }
  if (len > 0) pipe_send_event(s.events_, kNetStatEvent, body);
}

uint32_t net_stats_flush(NetStats& s, uint32_t idle_ms) {
  char body[kNetStatsBodySize];
  size_t len = 0;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    if (!s.held_) return idle_ms;
    const uint64_t now = s.clock_.tick64();
    if (!s.take_budget(now)) {
      const uint64_t due = s.budget_full_at_ - kBudgetSlackMs - now;
      return due < idle_ms ? static_cast<uint32_t>(due) : idle_ms;
    }
    len = net_stats_body(s, body);
    s.last_push_ = now;
    s.held_ = false;
  }
  if (len > 0) pipe_send_event(s.events_, kNetStatEvent, body);
  return idle_ms;
}

size_t net_stats_body(NetStats& s, char (&buf)[kNetStatsBodySize]) {
  const uint64_t now = s.clock_.tick64();
  const uint64_t since_seen = now - s.client_seen_;
  const int active = (s.client_seen_ != 0 && since_seen < kNetClientActiveMs) ? 1 : 0;
  const uint32_t seen_ms = s.client_seen_ != 0 ? static_cast<uint32_t>(since_seen) : 0;

  const int head_len = json_format(
      buf, sizeof buf,
      "\"total\":%u,\"c\":{\"mouse\":%u,\"kbd\":%u,\"ctrl\":%u,\"other\":%u},"
      "\"client\":{\"ip\":\"%s\",\"port\":%u,\"sessions\":%u,\"seenMs\":%u,\"active\":%d},"
      "\"ring\":[",
      s.total_, s.counts_[kNetKindMouse], s.counts_[kNetKindKbd], s.counts_[kNetKindCtrl],
      s.counts_[kNetKindOther], s.client_address_, static_cast<unsigned>(s.client_port_),
      s.sessions_, seen_ms, active);
  if (head_len < 0 || static_cast<size_t>(head_len) >= sizeof buf - 1) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = static_cast<size_t>(head_len);

  for (int j = 0; j < s.ring_count_; ++j) {
    if (len >= kNetStatsRingStop) break;
    const NetStatEntry& e = s.ring_[(s.head_ - 1 - j + kNetRingSize) % kNetRingSize];
    char entry[kEntryMax];
    const int n = json_format(entry, sizeof entry,
                              "%s{\"i\":%u,\"ms\":%u,\"k\":%u,\"ok\":%u,\"n\":\"%s\",\"d\":\"%s\"}",
                              j == 0 ? "" : ",", e.i, e.ms, static_cast<unsigned>(e.k),
                              static_cast<unsigned>(e.ok), e.n, e.d);
    // An entry that does not fit whole (with the closing bracket) ends the ring here.
    if (n < 0 || len + static_cast<size_t>(n) + 1 >= sizeof buf) break;
    std::memcpy(buf + len, entry, static_cast<size_t>(n));
    len += static_cast<size_t>(n);
  }
  buf[len++] = ']';
  buf[len] = '\0';
  return len;
}

}  // namespace zarn
