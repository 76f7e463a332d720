// Net service statistics: counts and the newest-first ring, the client record, the throttle
// of pushes, and bodies that stay whole JSON within their 1536 bytes.
#include "net/net_stats.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_ui.h"

namespace zarn {
namespace {

// Nonzero, so the body's times come out right only if they are taken from the reset and not from
// the clock's zero; the first-record test expects ms 1234 after advancing 1234 past kStart.
constexpr uint64_t kStart = 5'000'000;  // a machine that has been up for a while

// A freshly reset body without its enclosing braces; line() adds those along with the type field,
// so a pushed event is this text wrapped as {"type":"net_stat",...}.
constexpr const char* kEmptyBody =
    "\"total\":0,\"c\":{\"mouse\":0,\"kbd\":0,\"ctrl\":0,\"other\":0},"
    "\"client\":{\"ip\":\"\",\"port\":0,\"sessions\":0,\"seenMs\":0,\"active\":0},\"ring\":[]";

struct Entry {
  // Each field takes the JSON field of the same name; the tests read i as the record's number
  // counted from 1 after a reset, ms as milliseconds since the reset, and ok as 0 or 1.
  unsigned i, ms, k, ok;
  std::string n, d;  // as they appear in the body (escaped)
};

// The ring of a body, or nullopt-like failure when the ring is not a whole list of entries.
bool parse_ring(const std::string& body, std::vector<Entry>* out) {
  // Both string fields accept any character but a quote or backslash, or a backslash followed by
  // one character, so an escaped quote inside a name or detail does not end the match early.
  static const std::regex kEntry(
      R"re(\{"i":(\d+),"ms":(\d+),"k":(\d+),"ok":(\d+),"n":"((?:[^"\\]|\\.)*)","d":"((?:[^"\\]|\\.)*)"\})re");
  const std::string open = "\"ring\":[";
  const size_t at = body.find(open);
  // The ring must be the body's last field: its closing bracket has to be the body's final byte,
  // or the parse fails.
  if (at == std::string::npos || body.empty() || body.back() != ']') return false;
  // Keeps only what lies between the opening bracket and that final bracket; an empty ring leaves
  // an empty string, and the function returns true with no entries.
  std::string rest = body.substr(at + open.size(), body.size() - at - open.size() - 1);
  out->clear();
  std::smatch m;
  while (!rest.empty()) {
    if (!out->empty()) {
      // Every entry after the first must be preceded by exactly one comma; anything else between
      // entries fails the parse.
      if (rest[0] != ',') return false;
      rest.erase(0, 1);
    }
    // match_continuous anchors the match at the start of rest, so stray text before an entry fails
    // the parse instead of being skipped.
    if (!std::regex_search(rest, m, kEntry, std::regex_constants::match_continuous)) return false;
    out->push_back({static_cast<unsigned>(std::stoul(m[1])), static_cast<unsigned>(std::stoul(m[2])),
                    static_cast<unsigned>(std::stoul(m[3])), static_cast<unsigned>(std::stoul(m[4])),
                    m[5], m[6]});
    // Drops the matched entry so the next pass starts right after it.
    rest.erase(0, static_cast<size_t>(m.length(0)));
  }
  return true;
}

class NetStatsTest : public ::testing::Test {
 protected:
  // Sets the ticks before the reset, so the reset time is kStart and record times are measured
  // from there.
  NetStatsTest() {
    clock.set_ticks(kStart);
    net_stats_reset(stats);
  }

  std::string body() {
    // net_stats_body is called with the statistics lock held, as every caller of it in these tests
    // does.
    std::lock_guard<std::mutex> g(stats.lock());
    char buf[kNetStatsBodySize];
    const size_t n = net_stats_body(stats, buf);
    return std::string(buf, n);
  }
  std::vector<Entry> ring() {
    std::vector<Entry> r;
    // On failure the body is printed; the possibly partial ring is still returned.
    EXPECT_TRUE(parse_ring(body(), &r)) << body();
    return r;
  }
  // Turns a body into the event line the UI fake receives; the prefix is 19 bytes and the closing
  // brace one, which the held-back test strips with substr(19, size - 20).
  static std::string line(const std::string& b) { return "{\"type\":\"net_stat\"," + b + "}"; }

  // A forced record that pushes now, so the throttle counts from here; its event is dropped.
  void push_now() {
    // The last argument is the forced flag, so this pushes regardless of the throttle; take()
    // clears the fake's lines so each test counts only its own.
    net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
    ui.take();
  }

  fakes::FakeClock clock;
  fakes::FakeUi ui;
  // Declared after clock and ui because members are initialised in declaration order and stats is
  // built from both.
  NetStats stats{&ui, clock};
};

TEST_F(NetStatsTest, ResetClearsCountsRingAndClient) {
  fakes::FakeClock fresh_clock;
  // A sink of nullptr and no reset: a newly built NetStats must already give the empty body.
  NetStats fresh(nullptr, fresh_clock);
  {
    std::lock_guard<std::mutex> g(fresh.lock());
    char buf[kNetStatsBodySize];
    EXPECT_EQ(std::string(buf, net_stats_body(fresh, buf)), kEmptyBody);
  }

  net_stats_note_client(stats, "192.168.1.20", 40000);
  net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=2", true);
  net_stats_record(stats, "unsupported", kNetKindOther, false, "cmd=0x12345678", true);
  ASSERT_NE(body(), kEmptyBody);

  // These 500 ms before the reset must not show in the next record's time.
  clock.advance(500);
  net_stats_reset(stats);
  EXPECT_EQ(body(), kEmptyBody);
  // Numbering and times start again from the reset.
  clock.advance(7);
  net_stats_record(stats, "reboot", kNetKindCtrl, false, "mouse+kbd", true);
  const std::vector<Entry> r = ring();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].i, 1u);
  EXPECT_EQ(r[0].ms, 7u);
}

TEST_F(NetStatsTest, FirstRecordIsNumberOneTimedFromTheResetAndPushedWhole) {
  clock.advance(1234);
  // With no client noted, the pushed line shows the empty client record and one ctrl count, with k
  // 2 for kNetKindCtrl.
  net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
  EXPECT_EQ(ui.lines(),
            std::vector<std::string>{line(
                "\"total\":1,\"c\":{\"mouse\":0,\"kbd\":0,\"ctrl\":1,\"other\":0},"
                "\"client\":{\"ip\":\"\",\"port\":0,\"sessions\":0,\"seenMs\":0,\"active\":0},"
                "\"ring\":[{\"i\":1,\"ms\":1234,\"k\":2,\"ok\":1,\"n\":\"connect\",\"d\":\"ACK\"}]")});
}

TEST_F(NetStatsTest, ElevenRecordsShowTheNewestTenNewestFirst) {
  // Indexed by c % 4, c = 1..11 gives kbd for 1, 5, 9, ctrl for 2, 6, 10, other for 3, 7, 11 and
  // mouse for 4, 8, which is where the counts 2, 3, 3, 3 below come from.
  const int kinds[] = {kNetKindMouse, kNetKindKbd, kNetKindCtrl, kNetKindOther};
  for (int c = 1; c <= 11; ++c) {
    clock.advance(10);
    const std::string name = "c" + std::to_string(c);
    // Unforced, so some records are held back from the UI, but every one is still counted and
    // entered in the ring.
    net_stats_record(stats, name.c_str(), kinds[c % 4], c % 2 == 0, "", false);
  }
  const std::string b = body();
  // rfind(..., 0) == 0 checks that the body starts with this text.
  EXPECT_EQ(b.rfind("\"total\":11,\"c\":{\"mouse\":2,\"kbd\":3,\"ctrl\":3,\"other\":3}", 0), 0u) << b;
  const std::vector<Entry> r = ring();
  ASSERT_EQ(r.size(), 10u);
  for (size_t j = 0; j < r.size(); ++j) {
    // The ring keeps only the last ten, newest first, so entry j is record 11 - j; record 1 has
    // dropped out.
    const unsigned c = 11 - static_cast<unsigned>(j);
    EXPECT_EQ(r[j].i, c);
    EXPECT_EQ(r[j].n, "c" + std::to_string(c));
    // Each record follows an advance of 10 ms, so record c is at 10 * c.
    EXPECT_EQ(r[j].ms, 10 * c);
    EXPECT_EQ(r[j].k, static_cast<unsigned>(kinds[c % 4]));
    EXPECT_EQ(r[j].ok, c % 2 == 0 ? 1u : 0u);
  }
}

TEST_F(NetStatsTest, ThrottleHoldsBackOnlyUnforcedRecordsInside200Ms) {
  const struct {
    const char* what;
    int kind;
    bool forced;
    uint64_t after_push;
    bool pushes;
  } cases[] = {
      {"move 50 ms after a push", kNetKindMouse, false, 50, false},
      {"keyboard 50 ms after a push", kNetKindKbd, false, 50, false},
      {"move 199 ms after a push", kNetKindMouse, false, 199, false},
      {"move 200 ms after a push", kNetKindMouse, false, 200, true},
      {"connect 50 ms after a push", kNetKindCtrl, true, 50, true},
      {"unknown code at once", kNetKindOther, true, 0, true},
  };
  for (const auto& c : cases) {
    // Every case starts just after a forced push, so after_push is measured from it.
    push_now();
    clock.advance(c.after_push);
    net_stats_record(stats, "x", c.kind, true, "", c.forced);
    // 199 ms is held and 200 ms pushes, so the hold lasts while less than 200 ms have passed;
    // forced records push even at 0 ms.
    EXPECT_EQ(ui.take().size(), c.pushes ? 1u : 0u) << c.what;
    clock.advance(1000);  // the next case starts clear of this one
  }
}

TEST_F(NetStatsTest, HeldBackRecordsAppearWithTheNextPush) {
  push_now();
  clock.advance(50);
  // Held: 50 ms after the push.
  net_stats_record(stats, "move", kNetKindMouse, true, "x=3 y=4", false);
  clock.advance(100);
  // Still held: 150 ms after the push.
  net_stats_record(stats, "move", kNetKindMouse, true, "x=5 y=6", false);
  ASSERT_TRUE(ui.lines().empty());
  // The throttle counts from the last push, not from the last record.
  clock.advance(50);
  // Pushes at 200 ms after the push, although only 50 ms after the previous record.
  net_stats_record(stats, "move", kNetKindMouse, true, "x=7 y=8", false);
  const std::vector<std::string> lines = ui.take();
  ASSERT_EQ(lines.size(), 1u);
  std::vector<Entry> r;
  // Cuts the 19-byte {"type":"net_stat", prefix and the final brace to get the body back.
  ASSERT_TRUE(parse_ring(lines[0].substr(19, lines[0].size() - 20), &r)) << lines[0];
  // The forced connect from push_now plus the three moves, all carried by this one push.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].d, "x=7 y=8");
  EXPECT_EQ(r[1].d, "x=5 y=6");
  EXPECT_EQ(r[2].d, "x=3 y=4");
  // The counts include the held records: 4 in total, 3 of them mouse.
  EXPECT_NE(lines[0].find("\"total\":4,\"c\":{\"mouse\":3,"), std::string::npos);
}

TEST_F(NetStatsTest, ResetLeavesTheThrottleAlone) {
  push_now();
  clock.advance(10);
  // The reset clears counts but not the time of the last push.
  net_stats_reset(stats);
  clock.advance(40);
  net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=1", false);
  // Only 50 ms after the push, so the unforced move is still held.
  EXPECT_TRUE(ui.lines().empty());
}

TEST_F(NetStatsTest, NewClientPushesAtOnceAndTheSameOneOnlyUpdatesItsTime) {
  push_now();
  clock.advance(50);
  // A new client pushes at once even 50 ms after a push, as a forced record would.
  net_stats_note_client(stats, "10.0.0.5", 4000);
  EXPECT_EQ(ui.take(),
            std::vector<std::string>{line(
                "\"total\":1,\"c\":{\"mouse\":0,\"kbd\":0,\"ctrl\":1,\"other\":0},"
                "\"client\":{\"ip\":\"10.0.0.5\",\"port\":4000,\"sessions\":1,\"seenMs\":0,\"active\":1},"
                "\"ring\":[{\"i\":1,\"ms\":0,\"k\":2,\"ok\":1,\"n\":\"connect\",\"d\":\"ACK\"}]")});

  clock.advance(300);
  // The same address and port only refreshes its time: no push.
  net_stats_note_client(stats, "10.0.0.5", 4000);
  EXPECT_TRUE(ui.take().empty());
  clock.advance(20);
  // 20 ms after the refresh, not 320 after the first note, so seenMs counts from the last
  // datagram.
  EXPECT_NE(body().find("\"client\":{\"ip\":\"10.0.0.5\",\"port\":4000,\"sessions\":1,\"seenMs\":20,"),
            std::string::npos);

  // Another port of the same address is another client.
  net_stats_note_client(stats, "10.0.0.5", 4001);
  std::vector<std::string> lines = ui.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"ip\":\"10.0.0.5\",\"port\":4001,\"sessions\":2,\"seenMs\":0"),
            std::string::npos);

  // A client's push starts the throttle like any other.
  clock.advance(50);
  // 50 ms after the client's push, so held.
  net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=1", false);
  EXPECT_TRUE(ui.take().empty());

  net_stats_note_client(stats, "10.0.0.6", 4001);
  lines = ui.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"ip\":\"10.0.0.6\",\"port\":4001,\"sessions\":3,"), std::string::npos);
}

TEST_F(NetStatsTest, ClientIsActiveForTenSecondsAfterItsLastDatagram) {
  clock.advance(30000);
  // 30 s past the reset with no client, seenMs stays 0 and the client is inactive.
  EXPECT_NE(body().find("\"seenMs\":0,\"active\":0"), std::string::npos) << "nothing seen yet";

  net_stats_note_client(stats, "127.0.0.1", 5000);
  // The client is active while seenMs is below 10000; at exactly 10000 it is not.
  const struct {
    uint64_t after;
    const char* shown;
  } cases[] = {
      {0, "\"seenMs\":0,\"active\":1"},
      {9999, "\"seenMs\":9999,\"active\":1"},
      {10000, "\"seenMs\":10000,\"active\":0"},
      {86'400'000, "\"seenMs\":86400000,\"active\":0"},
  };
  uint64_t at = 0;
  for (const auto& c : cases) {
    // Advances by the step from the previous case, so after is the total time since the datagram.
    clock.advance(c.after - at);
    at = c.after;
    EXPECT_NE(body().find(c.shown), std::string::npos) << c.after << ": " << body();
  }
}

TEST_F(NetStatsTest, TextsAreCutToTheirFieldsAndEscaped) {
  // name and detail go in; n and d are the texts the ring must show, escaped as in the body. A
  // null name shows as "?", a null detail as empty; names keep at most 11 bytes and details 39, so
  // "unsupported!" loses its 12th byte and the 43-byte detail keeps 39.
  const struct {
    const char* name;
    const char* detail;
    const char* n;
    const char* d;
  } cases[] = {
      {nullptr, nullptr, "?", ""},
      {"monitor_off", "port=0", "monitor_off", "port=0"},
      {"unsupported!", "cmd=0x12345678", "unsupported", "cmd=0x12345678"},
      {"k", "0123456789012345678901234567890123456789ABC", "k",
       "012345678901234567890123456789012345678"},
      // 10 bytes and a two-byte character: the character does not fit and is left out whole.
      {"abcdefghij\xc3\xa9", "\xe4\xb8\xad", "abcdefghij", "\xe4\xb8\xad"},
      {"a\"b\\c", "tab\there\x01", "a\\\"b\\\\c", "tab\\there\\u0001"},
  };
  for (const auto& c : cases) {
    // A reset per case leaves exactly one entry to check.
    net_stats_reset(stats);
    net_stats_record(stats, c.name, kNetKindCtrl, true, c.detail, true);
    const std::vector<Entry> r = ring();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].n, c.n);
    EXPECT_EQ(r[0].d, c.d);
  }
}

TEST_F(NetStatsTest, KindOutsideTheFourCountsAsOther) {
  // 7 and -1 both lie outside the four kinds.
  net_stats_record(stats, "x", 7, false, "", true);
  net_stats_record(stats, "y", -1, false, "", true);
  const std::string b = body();
  EXPECT_EQ(b.rfind("\"total\":2,\"c\":{\"mouse\":0,\"kbd\":0,\"ctrl\":0,\"other\":2}", 0), 0u) << b;
  const std::vector<Entry> r = ring();
  ASSERT_EQ(r.size(), 2u);
  // Both come out as k 3, the value the ring gives the other kind.
  EXPECT_EQ(r[0].k, 3u);
  EXPECT_EQ(r[1].k, 3u);
}

TEST_F(NetStatsTest, AddressKeepsThirtyOneBytesComparedAndEscaped) {
  const std::string a31(31, '7');
  // A 34-byte address; only its first 31 bytes are kept.
  net_stats_note_client(stats, (a31 + "AAA").c_str(), 9);
  ASSERT_EQ(ui.take().size(), 1u);
  // The same first 31 bytes on the same port: the same client.
  net_stats_note_client(stats, (a31 + "BBB").c_str(), 9);
  // No push, so it was taken as the same client.
  EXPECT_TRUE(ui.take().empty());
  EXPECT_NE(body().find("\"ip\":\"" + a31 + "\",\"port\":9,\"sessions\":1,"), std::string::npos);

  // The quote is escaped in the ip field, and the new address makes sessions 2.
  net_stats_note_client(stats, "a\"b", 9);
  const std::vector<std::string> lines = ui.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"ip\":\"a\\\"b\",\"port\":9,\"sessions\":2,"), std::string::npos);
}

// The ring stops at 1376 bytes, and an entry that would pass 1535 is left out whole.
TEST_F(NetStatsTest, RingStaysWholeWithinTheBody) {
  const struct {
    const char* what;
    std::string address;
    std::string name;
    std::string detail;
    size_t entries;
  } cases[] = {
      // The longest texts the service makes: all ten fit.
      {"service texts", "255.255.255.255", "unsupported", std::string(39, 'd'), 10},
      // Entries of 140 bytes: the body is 1386 after nine, so the tenth is not started
      // although it would fit.
      {"ring stop", "", std::string(11, '"'), std::string(38, '"'), 9},
      // Entries of 342 bytes: the fourth would end at 1557.
      {"no room", std::string(31, '"'), std::string(11, '\x01'), std::string(39, '\x01'), 3},
  };
  for (const auto& c : cases) {
    clock.advance(1000);  // every case with the whole budget of pushes
    net_stats_reset(stats);
    // An empty address skips the client, so that case's body carries the empty client record.
    if (!c.address.empty()) net_stats_note_client(stats, c.address.c_str(), 7);
    for (int k = 0; k < 10; ++k) {
      // Forced, so each record pushes while the budget lasts, and the final push must match the
      // body.
      net_stats_record(stats, c.name.c_str(), kNetKindOther, false, c.detail.c_str(), true);
    }
    const std::vector<std::string> lines = ui.take();
    ASSERT_FALSE(lines.empty()) << c.what;
    const std::string b = body();
    // The body never passes kNetStatsBodySize - 1 bytes.
    EXPECT_LE(b.size(), kNetStatsBodySize - 1) << c.what;
    // The last pushed line carries the same state as the body read afterwards.
    EXPECT_EQ(lines.back(), line(b)) << c.what;
    std::vector<Entry> r;
    ASSERT_TRUE(parse_ring(b, &r)) << c.what << ": " << b;
    ASSERT_EQ(r.size(), c.entries) << c.what;
    // The newest record is number 10, so entry j is record 10 - j even when older ones are left
    // out.
    for (size_t j = 0; j < r.size(); ++j) EXPECT_EQ(r[j].i, 10 - j) << c.what;
  }
}

// The "total" of an event line or body, -1 when there is none.
long total_of(const std::string& text) {
  std::smatch m;
  // Takes the first "total" in the text, or -1 when there is none.
  return std::regex_search(text, m, std::regex("\"total\":(\\d+),")) ? std::stol(m[1]) : -1;
}

// Commands that push at once, the way the receive thread handles them: each record is
// followed by a flush of what the budget held back.
TEST_F(NetStatsTest, ABurstWithinTheBudgetGoesOutOnePushPerCommand) {
  // Commands spaced by kNetStatsSpacingMs never run the budget short, so even 60 in a row go out
  // one push each.
  const struct {
    const char* what;
    int commands;
    uint64_t apart_ms;
  } cases[] = {
      {"20 at the same instant", 20, 0},
      {"20 within 100 ms", 20, 5},
      {"a steady 20 a second", 60, kNetStatsSpacingMs},
  };
  for (const auto& c : cases) {
    net_stats_reset(stats);
    // The reset restarts the total at 1; take() drops the lines of the case before.
    ui.take();
    for (int k = 1; k <= c.commands; ++k) {
      net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
      // flush returns its argument, 3000, when nothing is held; here nothing may be held after any
      // command.
      EXPECT_EQ(net_stats_flush(stats, 3000), 3000u) << c.what << ": nothing held at " << k;
      const std::vector<std::string> lines = ui.take();
      ASSERT_EQ(lines.size(), 1u) << c.what << ": command " << k;
      EXPECT_EQ(lines[0], line(body())) << c.what;
      // Each push shows the state right after its own command, total k.
      EXPECT_EQ(total_of(lines[0]), k) << c.what;
      clock.advance(c.apart_ms);
    }
    clock.advance(1000);  // the next case starts with the whole budget
  }
}

TEST_F(NetStatsTest, AFloodIsCoalescedWithTheNewestStateLast) {
  // 5 s of connects, one a millisecond, from new ports now and then.
  constexpr int kFloodMs = 5000;
  std::vector<uint64_t> pushed_at;
  for (int k = 1; k <= kFloodMs; ++k) {
    // No advance before the first record, so the 5000 records span 4999 ms.
    if (k > 1) clock.advance(1);
    // Every hundredth record comes from a new port: 50 new clients by the end, the last on port
    // 5000.
    if (k % 100 == 0) net_stats_note_client(stats, "127.0.0.1", static_cast<uint16_t>(k));
    net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
    net_stats_flush(stats, 3000);
    for (const std::string& l : ui.take()) {
      // Stores the time of each push so the gaps between pushes can be checked.
      pushed_at.push_back(clock.tick64());
      // A push never shows more records than have been made so far.
      EXPECT_LE(total_of(l), k) << l;
    }
  }
  // The burst, then one push per spacing at most.
  const size_t bound = kNetStatsBurst + kFloodMs / kNetStatsSpacingMs + 1;
  EXPECT_LE(pushed_at.size(), bound);
  EXPECT_GE(pushed_at.size(), bound - 2) << "the flood is still shown as it goes";
  // Gaps are checked only from the push after the burst on; the burst's pushes may share an
  // instant.
  for (size_t j = kNetStatsBurst + 1; j < pushed_at.size(); ++j) {
    EXPECT_GE(pushed_at[j] - pushed_at[j - 1], kNetStatsSpacingMs) << "push " << j;
  }

  // The last commands were held: no further datagram comes, the flush sends them when due.
  const uint32_t due = net_stats_flush(stats, 3000);
  ASSERT_GE(due, 1u);
  ASSERT_LE(due, kNetStatsSpacingMs);
  EXPECT_TRUE(ui.take().empty());
  clock.advance(due - 1);
  // One millisecond early: still held, with 1 ms left.
  EXPECT_EQ(net_stats_flush(stats, 3000), 1u);
  EXPECT_TRUE(ui.take().empty());
  clock.advance(1);
  // Due now: the held push goes out and nothing remains, so 3000 is returned.
  EXPECT_EQ(net_stats_flush(stats, 3000), 3000u);
  const std::vector<std::string> last = ui.take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], line(body()));
  EXPECT_EQ(total_of(last[0]), kFloodMs);
  // The held push carries the newest client: port 5000 and 50 sessions.
  EXPECT_NE(last[0].find("\"port\":5000,\"sessions\":50,"), std::string::npos) << last[0];
  EXPECT_EQ(net_stats_flush(stats, 3000), 3000u) << "nothing held any more";
  EXPECT_TRUE(ui.take().empty());
}

TEST_F(NetStatsTest, AfterAFloodACommandShowsAtOnceOnceTheBudgetRefills) {
  const struct {
    const char* what;
    uint64_t quiet_ms;
    int at_once;  // of 25 connects in a row after the quiet
  } cases[] = {
      {"a spacing of quiet", kNetStatsSpacingMs, 1},
      {"half a second of quiet", 500, 10},
      {"a second of quiet", 1000, static_cast<int>(kNetStatsBurst)},
  };
  for (const auto& c : cases) {
    // Two seconds of unknown codes use the budget up.
    for (int k = 0; k < 2000; ++k) {
      if (k > 0) clock.advance(1);
      // Forced unknown codes, one a millisecond for two seconds, push far beyond the budget.
      net_stats_record(stats, "unsupported", kNetKindOther, false, "cmd=0x1", true);
      net_stats_flush(stats, 3000);
    }
    // The held push goes out when due, then quiet.
    const uint32_t due = net_stats_flush(stats, 3000);
    ASSERT_LE(due, kNetStatsSpacingMs) << c.what;
    // Waiting exactly the due time releases the held push, leaving the budget empty before the
    // quiet.
    clock.advance(due);
    EXPECT_EQ(net_stats_flush(stats, 3000), 3000u) << c.what;
    ASSERT_EQ(ui.take().back(), line(body())) << c.what;
    // The cases show the budget refilling with quiet: one push after one spacing, 10 after 500 ms,
    // the whole kNetStatsBurst after a second.
    clock.advance(c.quiet_ms);
    int at_once = 0;
    for (int k = 0; k < 25; ++k) {
      net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
      const std::vector<std::string> lines = ui.take();
      // The first connect not pushed at once ends the count.
      if (lines.empty()) break;
      EXPECT_EQ(lines[0], line(body())) << c.what;
      ++at_once;
    }
    EXPECT_EQ(at_once, c.at_once) << c.what;
    // Waiting and flushing sends the last held connect and refills the budget, so the next case
    // starts with the whole budget.
    clock.advance(1000);
    net_stats_flush(stats, 3000);
    ui.take();
  }
}

TEST_F(NetStatsTest, ANewClientPastTheBudgetIsHeldLikeACommand) {
  // The first kNetStatsBurst new clients use the whole budget, each pushing at once.
  for (uint16_t port = 1; port <= kNetStatsBurst; ++port) net_stats_note_client(stats, "10.0.0.9", port);
  EXPECT_EQ(ui.take().size(), kNetStatsBurst);
  net_stats_note_client(stats, "10.0.0.9", 999);
  // Port 999 is a new client, yet held because the budget is spent.
  EXPECT_TRUE(ui.take().empty());
  // A throttled record past 200 ms carries the newest state and so ends the hold.
  clock.advance(kNetStatsThrottleMs);
  net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=1", false);
  const std::vector<std::string> lines = ui.take();
  ASSERT_EQ(lines.size(), 1u);
  // The push carries client 999, noted while the push was held back.
  EXPECT_NE(lines[0].find("\"port\":999,\"sessions\":21,"), std::string::npos) << lines[0];
  // That push ended the hold, so flush finds nothing held.
  EXPECT_EQ(net_stats_flush(stats, 3000), 3000u);
  EXPECT_TRUE(ui.take().empty());
}

// The pipe may take its time with an event: nothing may hold the statistics meanwhile.
TEST(NetStats, EventsAreSentWithTheLockReleased) {
  class LockProbe final : public EventSink {
   public:
    NetStats* stats = nullptr;
    int sent = 0, free_when_sent = 0;
    // Tries the lock from another thread, since try_lock on a std::mutex already owned by the
    // calling thread is undefined.
    void send_event(const char*, const char*) override {
      ++sent;
      bool got = false;
      std::thread other([&] {
        got = stats->lock().try_lock();
        if (got) stats->lock().unlock();
      });
      other.join();
      if (got) ++free_when_sent;
    }
  };
  fakes::FakeClock clock;
  clock.set_ticks(kStart);
  LockProbe probe;
  NetStats stats(&probe, clock);
  probe.stats = &stats;
  net_stats_reset(stats);
  net_stats_note_client(stats, "10.1.1.1", 1);
  net_stats_record(stats, "connect", kNetKindCtrl, true, "ACK", true);
  // Past the throttle, so the unforced move pushes too, making three events: the client, the
  // connect and the move.
  clock.advance(kNetStatsThrottleMs);
  net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=1", false);
  EXPECT_EQ(probe.sent, 3);
  EXPECT_EQ(probe.free_when_sent, 3);
}

TEST(NetStats, RecordsFromSeveralThreadsAreAllCounted) {
  fakes::FakeClock clock;
  clock.set_ticks(kStart);
  fakes::FakeUi ui;
  NetStats stats(&ui, clock);
  net_stats_reset(stats);
  constexpr int kPerThread = 2000;
  std::thread mouse([&] {
    for (int k = 0; k < kPerThread; ++k) {
      // Unforced records from one thread, while the other thread pushes forced ones and notes
      // clients.
      net_stats_record(stats, "move", kNetKindMouse, true, "x=1 y=1", false);
      clock.advance(1);
    }
  });
  std::thread ctrl([&] {
    for (int k = 0; k < kPerThread; ++k) {
      // Alternating addresses make every call a new client, so sessions reaches 2000, and the
      // last, with odd k 1999, is 10.0.0.1.
      net_stats_note_client(stats, k % 2 ? "10.0.0.1" : "10.0.0.2", 1);
      net_stats_record(stats, "mask_mouse", kNetKindCtrl, true, "m=0x01", true);
    }
  });
  mouse.join();
  ctrl.join();
  // The lock is held for the body read, as elsewhere.
  std::lock_guard<std::mutex> g(stats.lock());
  char buf[kNetStatsBodySize];
  const std::string b(buf, net_stats_body(stats, buf));
  // No record is lost to the race: 2000 of each kind.
  EXPECT_EQ(b.rfind("\"total\":4000,\"c\":{\"mouse\":2000,\"kbd\":0,\"ctrl\":2000,\"other\":0},"
                    "\"client\":{\"ip\":\"10.0.0.1\",\"port\":1,\"sessions\":2000,",
                    0),
            0u)
      << b;
}

}  // namespace
}  // namespace zarn
