// The two-MCU link: cutting frames out of the receive buffer, exchanges with the receive
// statistics of their latest failed attempt, the version text, enter-download and the search
// for the IAP port. The board is the fake of fakes/fake_board.h; time is the test's.
#include "update/towmcu_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fakes/fake_board.h"
#include "fakes/fake_clock.h"
#include "update/towmcu_ports.h"
#include "update/update_link.h"
#include "test_util.h"

namespace zarn {
namespace {

using fakes::board_frame;
using fakes::BoardFault;
using fakes::FakeBoard;
using test::Bytes;
using test::bytes_of;
using test::cat;

// ---- Frame extraction -------------------------------------------------------------------

struct ExtractCase {
  // Used as the generated test name, so each case needs a unique name made of letters and digits
  // only.
  const char* name;
  std::vector<Bytes> reads;     // appended one after another, extraction after each
  std::vector<Bytes> payloads;  // frames found, in order
  Bytes left;                   // what stays buffered
};

class TowmcuExtractTest : public ::testing::TestWithParam<ExtractCase> {};

// Each read is appended and then drained until towmcu_extract_frame finds nothing more, so a case
// covers both a frame split over reads and several frames in one read.
TEST_P(TowmcuExtractTest, CutsFramesByTheRule) {
  const ExtractCase& c = GetParam();
  Bytes buf;
  std::vector<Bytes> found;
  for (const Bytes& r : c.reads) {
    buf.insert(buf.end(), r.begin(), r.end());
    Bytes payload;
    while (towmcu_extract_frame(buf, &payload)) found.push_back(payload);
  }
  EXPECT_EQ(found, c.payloads);
  // The leftover buffer is checked as well, which pins down what extraction drops and what it
  // keeps waiting for more bytes.
  EXPECT_EQ(buf, c.left);
}

// 7 start bytes, 2 length bytes, 2 payload bytes and 5 end bytes give the total of 16.
const Bytes kReply = board_frame(Bytes{0x81, 0x00});  // total length 16 in its length bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, TowmcuExtractTest,
    ::testing::Values(
        ExtractCase{"LengthBytesOfTheTotalAreRemoved", {kReply}, {{0x81, 0x00}}, {}},
        // 0x00 0x05 is not the total (16): both stay, so byte 1 (the status) is 0x05.
        ExtractCase{"OtherLengthBytesStayInThePayload",
                    {cat({bytes_of("<START>"), {0x00, 0x05, 0x81, 0x00}, bytes_of("<END>")})},
                    {{0x00, 0x05, 0x81, 0x00}},
                    {}},
        ExtractCase{"NoiseBeforeStartIsDropped", {cat({bytes_of("zz\x01"), kReply})}, {{0x81, 0x00}}, {}},
        ExtractCase{"SplitOverReads",
                    {Bytes(kReply.begin(), kReply.begin() + 5),
                     Bytes(kReply.begin() + 5, kReply.begin() + 12),
                     Bytes(kReply.begin() + 12, kReply.end())},
                    {{0x81, 0x00}},
                    {}},
        ExtractCase{"FewerThanThirteenBytesWait", {bytes_of("<START>abc")}, {}, bytes_of("<START>abc")},
        ExtractCase{"WithoutStartOnlyTheLastSixStay",
                    {bytes_of("0123456789ABCDEF<STAR")},
                    {},
                    bytes_of("F<STAR")},
        ExtractCase{"StartWithoutEndIsKept", {cat({bytes_of("<START>"), Bytes(100, 'a')})}, {},
                    cat({bytes_of("<START>"), Bytes(100, 'a')})},
        ExtractCase{"MoreThan4096WithoutEndAreDropped",
                    {cat({bytes_of("<START>"), Bytes(4090, 'a')})},
                    {},
                    {}},
        ExtractCase{"EmptyPayloadIsAFrame",
                    {cat({bytes_of("<START>"), {0x00, 0x0E}, bytes_of("<END>")})},
                    {{}},
                    {}},
        ExtractCase{"EndRightAfterStartGivesAnEmptyPayload", {bytes_of("<START><END>x")}, {{}}, bytes_of("x")},
        ExtractCase{"TwoFramesInOneRead",
                    {cat({kReply, board_frame(Bytes{0x80, 0x07})})},
                    {{0x81, 0x00}, {0x80, 0x07}},
                    {}},
        ExtractCase{"AJsonReplyKeepsItsText",
                    {board_frame(std::string("{\"code\":200}"))},
                    {bytes_of("{\"code\":200}")},
                    {}}),
    [](const ::testing::TestParamInfo<ExtractCase>& i) { return std::string(i.param.name); });

// ---- Link on a fake board ----------------------------------------------------------------

class TowmcuLinkTest : public ::testing::Test {
 protected:
  // board takes the clock, and clock is declared before board, so it is built first; reordering
  // the members would hand the board an unbuilt clock.
  TowmcuLinkTest() : board(clock) {
    clock.set_ticks(700000);
    board.add_port("COM5", FakeBoard::Role::kIap);
    env.open_port = board.opener();
    env.clock = &clock;
    // Sleeping only moves the fake clock, so waits and pauses in the link cost no real time and
    // show up exactly in tick64.
    env.sleep = [this](uint32_t ms) { clock.advance(ms); };
    env.enumerate_ports = [this] { return board.enumerate_ports(); };
    env.timing.link_wait_slice_ms = 1;
  }

  // Runs one erase exchange on COM5. A link still waiting after 5 s of real time would wait
  // forever on the fake clock: the clock is pushed on and the test fails.
  TowmcuExchangeResult erase_exchange(uint32_t timeout_ms) {
    // COM5 was added with the IAP role in the constructor.
    UpdatePort port = towmcu_port_open(env, "COM5");
    EXPECT_TRUE(port);
    // A failed open yields a default result, so the caller's checks fail instead of crashing.
    if (!port) return {};
    TowmcuLink link(env, *port);
    EXPECT_TRUE(link.start());
    uint8_t frame[kUpdateFrameMax];
    const size_t len = update_frame_build(IAP_ERASE, nullptr, 0, frame);
    // The exchange runs on its own thread so this thread can notice a hang and push the fake clock
    // on.
    auto result = std::async(std::launch::async, [&] { return link.exchange(frame, len, timeout_ms); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange waited for time that never passed";
      // The clock is advanced 10 s every 5 ms until the exchange ends, so get() below cannot block
      // for ever.
      while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        clock.advance(10000);
      }
    }
    TowmcuExchangeResult r = result.get();
    // stop() is called only after the exchange has returned.
    link.stop();
    return r;
  }

  fakes::FakeClock clock;
  FakeBoard board;
  UpdateEnv env;
};

TEST_F(TowmcuLinkTest, AnswerOnSecondAttemptReportsTheFirstFailure) {
  // The silence is longer than the 3000 ms time-out, so the first attempt times out before any
  // reply.
  board.silence_ms = 3007;
  board.faults = {fakes::board_drop(IAP_ERASE, 1, 1, {0xAA, 0xBB, 0xCC})};
  const TowmcuExchangeResult r = erase_exchange(3000);
  EXPECT_TRUE(r.replied);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.attempts, 2);
  // The reply of the second attempt comes with no clock movement, hence 0 ms.
  EXPECT_EQ(r.last_ms, 0u);
  EXPECT_EQ(r.worst_ms, 3007u);
  // As they stood when the first attempt timed out: the reply of the second is not counted.
  EXPECT_EQ(r.since_last_rx_ms, 3007u);
  // rx_total and residual are the three bytes the dropped attempt left in the buffer.
  EXPECT_EQ(r.rx_total, 3u);
  EXPECT_EQ(r.residual, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(board.count(IAP_ERASE), 2);
}

TEST_F(TowmcuLinkTest, SilentBoardFailsThreeAttemptsWithNothingEverReceived) {
  board.silence_ms = 3001;
  board.faults = {fakes::board_drop(IAP_ERASE, 1, -1)};
  const uint64_t before = clock.tick64();
  const TowmcuExchangeResult r = erase_exchange(3000);
  EXPECT_FALSE(r.replied);
  EXPECT_EQ(r.attempts, 3);
  // The largest 32-bit value stands for "never received anything".
  EXPECT_EQ(r.since_last_rx_ms, 4294967295u);
  EXPECT_EQ(r.rx_total, 0u);
  EXPECT_TRUE(r.residual.empty());
  EXPECT_EQ(r.worst_ms, 3001u);
  // Three silences and one pause: only the first failed attempt is followed by a pause.
  EXPECT_EQ(clock.tick64() - before, 3u * 3001 + 100);
}

TEST_F(TowmcuLinkTest, ShortPayloadFailsTheAttemptAtOnce) {
  // A frame with a one-byte payload, and no time passing: waiting out the time-out would hang.
  BoardFault f = fakes::board_drop(IAP_ERASE, 1, -1, board_frame(Bytes{0x81}));
  // With no silence the short frame arrives at once and the clock does not move.
  f.silence = false;
  board.faults = {f};
  const TowmcuExchangeResult r = erase_exchange(3000);
  EXPECT_FALSE(r.replied);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.worst_ms, 0u);
  EXPECT_TRUE(r.residual.empty());  // the short frame was taken out of the buffer
  // A one-byte payload frame is 7 + 2 + 1 + 5 = 15 bytes, received once on each of the three
  // attempts.
  EXPECT_EQ(r.rx_total, 3u * 15);
  // The frame arrived at the moment of failure, so no time has passed since it was received.
  EXPECT_EQ(r.since_last_rx_ms, 0u);
}

TEST_F(TowmcuLinkTest, RefusalIsReturnedWithoutRetry) {
  // A reply with a nonzero status ends the exchange; it is not treated as a failed attempt.
  board.faults = {fakes::board_refuse(IAP_ERASE, 1, 0x07)};
  const TowmcuExchangeResult r = erase_exchange(3000);
  EXPECT_TRUE(r.replied);
  EXPECT_EQ(r.status, 0x07);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.since_last_rx_ms, 0u);
  // No attempt failed, so there are no receive statistics to report.
  EXPECT_EQ(r.rx_total, 0u);
  EXPECT_EQ(board.count(IAP_ERASE), 1);
}

// ---- Version text ------------------------------------------------------------------------

struct VersionCase {
  const char* name;
  std::string reply;
  std::string version;
};

// The fixture is reused so version reads get the same fake clock, board and env as the exchanges.
class TowmcuVersionTest : public TowmcuLinkTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TowmcuVersionTest, ReadsTheAnswerOfTheProbe) {
  board.add_port("COM6", FakeBoard::Role::kApp);
  board.probe_reply = GetParam().reply;
  EXPECT_EQ(towmcu_read_version(env, "COM6"), GetParam().version);
  // Exactly one frame must have been written to the port: the probe.
  const std::vector<Bytes> sent = board.writes("COM6");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x19, '{', '"', 'c', 'm',
                            'd', '"', ':', '1', '3', '2', '}', 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  // The version read closes the port before it returns.
  EXPECT_FALSE(board.is_open("COM6"));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TowmcuVersionTest,
    ::testing::Values(
        VersionCase{"IapData", R"({"code":200,"data":"ZARN-TWIN-IAP v1.1"})", "ZARN-TWIN-IAP v1.1"},
        VersionCase{"SpacedKeys", R"({"code": 200, "data": "APP 2.3"})", "APP 2.3"},
        VersionCase{"EmptyDataFallsBackToMessage", R"({"code":200,"data":"","message":"boot 7"})",
                    "boot 7"},
        VersionCase{"NoCode200", R"({"code":500,"data":"APP 2.3"})", ""},
        VersionCase{"UnterminatedValue", R"({"code":200,"data":"APP)", ""},
        VersionCase{"EscapesAreNotInterpreted", R"({"code":200,"data":"a\"b"})", "a\\"}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

TEST_F(TowmcuLinkTest, VersionIsEmptyWhenThePortIsHeldOrSilent) {
  // Two ways to get no version: COM7 never answers within its silence, and COM8 is held, so it
  // cannot be opened and nothing is written to it.
  board.add_port("COM7", FakeBoard::Role::kSilent);
  board.add_port("COM8", FakeBoard::Role::kApp);
  board.hold("COM8", true);
  board.silence_ms = 1600;
  EXPECT_EQ(towmcu_read_version(env, "COM7"), "");
  EXPECT_EQ(towmcu_read_version(env, "COM8"), "");
  EXPECT_TRUE(board.writes("COM8").empty());
}

TEST_F(TowmcuLinkTest, EnterDownloadSendsTheCommandFrame) {
  board.add_port("COM6", FakeBoard::Role::kApp);
  EXPECT_TRUE(towmcu_send_enter_download(env, "COM6"));
  const std::vector<Bytes> sent = board.writes("COM6");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x3C, 0x53, 0x54, 0x41, 0x52, 0x54, 0x3E, 0x00, 0x18, '{', '"', 'c', 'm',
                            'd', '"', ':', '5', '0', '}', 0x3C, 0x45, 0x4E, 0x44, 0x3E}));
  const std::vector<fakes::BoardOpen> opens = board.opens();
  ASSERT_EQ(opens.size(), 1u);
  // The enter-download command is sent at 115200 baud.
  EXPECT_EQ(opens[0].baud, 115200u);
  EXPECT_FALSE(board.is_open("COM6"));

  // Once the port is held, the open fails and the send reports false.
  board.hold("COM6", true);
  EXPECT_FALSE(towmcu_send_enter_download(env, "COM6"));
}

// ---- IAP port search ---------------------------------------------------------------------

TEST_F(TowmcuLinkTest, IapSearchReturnsAsSoonAsTheIapPortIsListed) {
  int calls = 0;
  // The IAP ports appear only from the third listing on.
  env.enumerate_ports = [&calls] {
    ++calls;
    std::vector<TowmcuPort> ports = {{"COM3", "TOWMCULEFT", "", "Left"}};
    if (calls >= 3) {
      ports.push_back({"COM4", "TOWMCUIAP", "", "IAP"});
      ports.push_back({"COM12", "TOWMCUIAP", "", "IAP"});
    }
    return ports;
  };
  const uint64_t before = clock.tick64();
  // Both COM4 and COM12 are IAP ports; COM4, listed first, is the one returned.
  EXPECT_EQ(towmcu_find_iap_port(env), "COM4");
  EXPECT_EQ(calls, 3);
  // Three listings with a wait between each, so 800 ms on the fake clock.
  EXPECT_EQ(clock.tick64() - before, 800u);
}

TEST_F(TowmcuLinkTest, IapSearchGivesUpAfterItsTime) {
  int calls = 0;
  // A lower-case serial with no side is never taken as the IAP port, so the search runs until its
  // time is up.
  env.enumerate_ports = [&calls] {
    ++calls;
    return std::vector<TowmcuPort>{{"COM3", "towmcuiap", "", ""}};
  };
  const uint64_t before = clock.tick64();
  EXPECT_EQ(towmcu_find_iap_port(env), "");
  const uint64_t spent = clock.tick64() - before;
  // The search gives up after about 10 s; the upper bound allows for the pause in which the limit
  // falls.
  EXPECT_GE(spent, 10000u);
  EXPECT_LT(spent, 10400u);
  EXPECT_EQ(calls, 25);
}

TEST_F(TowmcuLinkTest, IapSearchStopsWhenAskedTo) {
  platform::Event stop;
  // The event is set before the search starts, so the stop is seen before the first listing.
  stop.set();
  int calls = 0;
  env.enumerate_ports = [&calls] {
    ++calls;
    return std::vector<TowmcuPort>{};
  };
  EXPECT_EQ(towmcu_find_iap_port(env, &stop), "");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zarn
