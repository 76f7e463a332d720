/*
 * Tests the guard's per-axis reversal counter and the JSON text built from it. Samples go through
 * guard_axis_update, which tracks a direction and confirms a reversal once the counter-movement
 * adds up to 3. The time between confirmed reversals then goes into a ring, a histogram, a count,
 * a minimum and the last value. guard_axis_json turns one axis into a fragment of count,
 * percentiles, suggestion, reliability and recent list. guard_final_body and guard_running_body
 * wrap two such fragments in the session fields. Each writer either fits the whole text into the
 * caller's buffer or leaves an empty string.
 */
#include "guard/guard_axis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace zarn {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Sample {
  int32_t m;
  uint32_t t;
};

// Passes the two fields of each sample to guard_axis_update, in order.
void feed(GuardAxis& a, const std::vector<Sample>& samples) {
  for (const Sample& s : samples) guard_axis_update(a, s.m, s.t);
}

// Makes reversals whose intervals are `ds`: still reports every 40 ms keep the run alive
// across long intervals, and each reversal is a single confirming step of 5.
void feed_intervals(GuardAxis& a, const std::vector<uint32_t>& ds, uint32_t t = 1000) {
  int32_t sign = 1;
  // This first step sets a positive direction and counts no interval.
  guard_axis_update(a, 5, t);
  for (const uint32_t d : ds) {
    const uint32_t at = t + d;
    // Fills any gap over 40 ms with still reports 40 ms apart, because a gap over 50 ms would
    // forget the direction. For example, d = 120 from t = 1000 adds stills at 1040 and 1080, then
    // the reversal at 1120. The unsigned difference also holds across a tick wrap.
    while (at - t > 40) {
      t += 40;
      guard_axis_update(a, 0, t);
    }
    // Flipping the sign makes each step of 5 a counter-movement beyond the threshold of 3, so
    // every entry of ds becomes one confirmed reversal.
    sign = -sign;
    t = at;
    guard_axis_update(a, 5 * sign, t);
  }
}

// The intervals in the ring, oldest first (at most 32 written).
std::vector<uint32_t> ring(const GuardAxis& a) {
  // recent_n can grow past the 32 slots, so no more than 32 are read.
  return std::vector<uint32_t>(a.recent, a.recent + std::min<uint32_t>(a.recent_n, 32));
}

// Every statistic of the axis agrees with exactly these counted intervals.
void expect_counted(const GuardAxis& a, const std::vector<uint32_t>& counted) {
  EXPECT_EQ(ring(a), counted);
  EXPECT_EQ(a.count, counted.size());
  EXPECT_EQ(a.min, counted.empty() ? 0u : *std::min_element(counted.begin(), counted.end()));
  EXPECT_EQ(a.last, counted.empty() ? 0u : counted.back());
  // Every bin from 0 to kGuardIntervalMax is checked, so an interval dropped as out of range must
  // leave its bin at zero as well.
  for (uint32_t d = 0; d <= kGuardIntervalMax; ++d) {
    EXPECT_EQ(a.hist[d], static_cast<uint32_t>(std::count(counted.begin(), counted.end(), d)))
        << "bin " << d;
  }
}

std::string fragment(const GuardAxis& a) {
  char out[kGuardAxisJsonSize];
  // The returned length must equal the length of the written string.
  const size_t n = guard_axis_json(a, out, sizeof out);
  EXPECT_EQ(n, std::strlen(out));
  return out;
}

// What an axis with no counted interval prints: every number 0, reliable false and an empty recent
// list.
const char kEmptyFragment[] =
    "\"count\":0,\"min\":0,\"p5\":0,\"median\":0,\"last\":0,\"suggest\":0,\"reliable\":false,"
    "\"recent\":[]";

// ---- reversal detection ----------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::vector<Sample> samples;
  std::vector<uint32_t> counted;
  // The direction the axis ends on, and the time that direction was last set.
  int8_t dir;
  uint32_t t_change;
};

class GuardAxisUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(GuardAxisUpdate, CountsConfirmedReversals) {
  const UpdateCase& c = GetParam();
  GuardAxis a;
  feed(a, c.samples);
  expect_counted(a, c.counted);
  EXPECT_EQ(a.dir, c.dir);
  EXPECT_EQ(a.t_change, c.t_change);
}

// Worked cases. Steps of 5, -1, -1, -1 at 1000 to 1030 pile up -3 at 1030 and count 1030 - 1000 =
// 30. A gap over 50 ms, even one before a still report, makes the next move set the direction
// without counting. Across the wrap, 0x10 - 0xFFFFFFF0 is 32 in unsigned arithmetic. An INT32_MAX
// or INT32_MIN step confirms at once without overflowing.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardAxisUpdate,
    ::testing::Values(
        // acc reaches -3 on the third step back.
        UpdateCase{"ConfirmedWhenCounterMovementReaches3",
                   {{5, 1000}, {-1, 1010}, {-1, 1020}, {-1, 1030}}, {30}, -1, 1030},
        UpdateCase{"CounterMovementOf2IsNotYetAReversal",
                   {{5, 1000}, {-1, 1010}, {-1, 1020}}, {}, 1, 1000},
        UpdateCase{"GapOver50msForgetsTheDirection", {{5, 1000}, {-10, 1060}}, {}, -1, 1060},
        UpdateCase{"GapOfExactly50msKeepsIt", {{5, 1000}, {-5, 1050}}, {50}, -1, 1050},
        UpdateCase{"StillReportAfterAGapForgetsToo",
                   {{5, 1000}, {0, 1100}, {-5, 1110}}, {}, -1, 1110},
        UpdateCase{"StillReportsKeepTheRunAlive",
                   {{5, 1000}, {0, 1040}, {0, 1080}, {-5, 1120}}, {120}, -1, 1120},
        // The +1 cancels the first -2, so only the later -2 and -1 confirm.
        UpdateCase{"MovementAlongTheDirectionCancelsJitter",
                   {{5, 1000}, {-2, 1010}, {1, 1020}, {-2, 1030}, {-1, 1040}}, {40}, -1, 1040},
        UpdateCase{"IntervalAcrossTickWrap", {{5, 0xFFFFFFF0u}, {-5, 0x10u}}, {32}, -1, 0x10u},
        UpdateCase{"HugePositiveCounterMovement",
                   {{-5, 1000}, {1, 1010}, {1, 1020}, {INT32_MAX, 1030}}, {30}, 1, 1030},
        UpdateCase{"HugeNegativeCounterMovement",
                   {{5, 1000}, {-2, 1010}, {INT32_MIN, 1020}}, {20}, -1, 1020}),
    [](const ::testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });

// Intervals of 4, 501, 3 and 600 fall outside 5 to 500 and are not counted. Each of the six
// reversals still flips the direction and moves t_change. So the 5 is measured from the reversal
// at 1004, not from 1000.
TEST(GuardAxisUpdateBounds, OnlyIntervalsOf5To500CountButEveryReversalTurns) {
  GuardAxis a;
  feed_intervals(a, {4, 5, 500, 501, 3, 600});
  expect_counted(a, {5, 500});
  // Six confirmed reversals from a positive start, each one turning the direction.
  EXPECT_EQ(a.dir, 1);
  // The last reversal lands at 1000 + 1613 = 2613.
  EXPECT_EQ(a.t_change, 1000u + 4 + 5 + 500 + 501 + 3 + 600);
}

// ---- statistics fragment ---------------------------------------------------------------

TEST(GuardAxisJson, EmptyAxis) {
  GuardAxis a;
  EXPECT_EQ(fragment(a), kEmptyFragment);
}

TEST(GuardAxisJson, TwentyEqualIntervalsAreReliable) {
  GuardAxis a;
  // Twenty intervals of 40 ms mark the axis reliable, with a suggestion of 40.
  feed_intervals(a, std::vector<uint32_t>(20, 40));
  EXPECT_EQ(fragment(a),
            "\"count\":20,\"min\":40,\"p5\":40,\"median\":40,\"last\":40,\"suggest\":40,"
            "\"reliable\":true,\"recent\":[40,40,40,40,40,40,40,40,40,40,40,40,40,40,40,40,40,"
            "40,40,40]");
}

TEST(GuardAxisJson, FourIntervalsSuggestNothing) {
  GuardAxis a;
  // Sorted, the four intervals are 40, 50, 60, 70, so the median is the 2nd, 50. Suggest stays 0
  // and reliable stays false.
  feed_intervals(a, {70, 40, 60, 50});
  EXPECT_EQ(fragment(a),
            "\"count\":4,\"min\":40,\"p5\":40,\"median\":50,\"last\":50,\"suggest\":0,"
            "\"reliable\":false,\"recent\":[70,40,60,50]");
}

struct PercentileCase {
  const char* name;
  std::vector<uint32_t> intervals;
  uint32_t p5;
  uint32_t median;
};

// All values from `from` to `to`, both ends included.
std::vector<uint32_t> span(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t d = from; d <= to; ++d) v.push_back(d);
  return v;
}

class GuardAxisPercentiles : public ::testing::TestWithParam<PercentileCase> {};

// Both percentiles are rank picks from the histogram. p5 is the ceil(5 % of count)-th smallest and
// the median the ceil(count / 2)-th. For span(5, 104) those are the 5th, 9, and the 50th, 54.
TEST_P(GuardAxisPercentiles, FromTheHistogram) {
  const PercentileCase& c = GetParam();
  GuardAxis a;
  feed_intervals(a, c.intervals);
  ASSERT_EQ(a.count, c.intervals.size());
  EXPECT_THAT(fragment(a), HasSubstr(",\"p5\":" + std::to_string(c.p5) + ",\"median\":" +
                                     std::to_string(c.median) + ","));
}

// Input order does not matter: 300, 6, 300, 300 sorts to 6, 300, 300, 300, giving p5 6 and a
// median of 300 (the 2nd). An interval of 500, the top of the range, is counted.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardAxisPercentiles,
    ::testing::Values(
        PercentileCase{"One", {7}, 7, 7},
        // 5 % of 20 is exactly 1; the median is the 10th of 20.
        PercentileCase{"Twenty", span(10, 29), 10, 19},
        // 5 % of 21 rounds up to 2; the median is the 11th.
        PercentileCase{"TwentyOneRoundsUp", span(10, 30), 11, 20},
        PercentileCase{"Hundred", span(5, 104), 9, 54},
        PercentileCase{"BinsAreSortedAndRepeatsCount", {300, 6, 300, 300}, 6, 300},
        PercentileCase{"LongestInterval", {500, 500, 5}, 5, 500}),
    [](const ::testing::TestParamInfo<PercentileCase>& i) { return std::string(i.param.name); });

// For n = 40 the intervals 10 to 49 are fed, and only the last 32, 18 to 49, are listed.
TEST(GuardAxisJson, RecentListsTheLatest32OldestFirst) {
  for (const uint32_t n : {31u, 32u, 33u, 40u}) {
    SCOPED_TRACE(n);
    GuardAxis a;
    feed_intervals(a, span(10, 10 + n - 1));  // distinct values, in order
    std::string expected = "\"recent\":[";
    // Starts n - 32 values in when more than 32 were fed, and closes the list after the last
    // value.
    for (uint32_t d = 10 + (n > 32 ? n - 32 : 0); d < 10 + n; ++d) {
      expected += std::to_string(d) + (d + 1 < 10 + n ? "," : "]");
    }
    EXPECT_THAT(fragment(a), EndsWith(expected));
  }
}

TEST(GuardAxisJson, AFragmentThatDoesNotFitIsEmpty) {
  GuardAxis a;
  feed_intervals(a, span(100, 139));
  const std::string full = fragment(a);
  ASSERT_FALSE(full.empty());

  std::vector<char> out(full.size() + 1);
  // A buffer of the length plus one for the terminator is just enough.
  EXPECT_EQ(guard_axis_json(a, out.data(), out.size()), full.size());
  EXPECT_EQ(std::string(out.data()), full);
  // One short (only the closing bracket misses), inside the list, inside the head.
  for (const size_t cap : {full.size(), full.size() - 10, size_t{20}}) {
    SCOPED_TRACE(cap);
    // Filling with 'z' shows that a failed write returns 0 and leaves an empty string rather than
    // a cut fragment.
    std::fill(out.begin(), out.end(), 'z');
    EXPECT_EQ(guard_axis_json(a, out.data(), cap), 0u);
    EXPECT_EQ(out[0], '\0');
  }
}

// ---- session bodies --------------------------------------------------------------------

class GuardBody : public ::testing::Test {
 protected:
  // A y session of 15000 ms whose x axis saw one counted interval of 30 ms, from the same samples
  // as the first update case.
  GuardBody() {
    s.axis = 'y';
    s.duration = 15000;
    s.begin = 0x100001388ull;  // the session id is its low 32 bits
    s.session = 5000;
    s.frames = 4;
    s.device_time_seen = true;
    feed(s.x, {{5, 1000}, {-1, 1010}, {-1, 1020}, {-1, 1030}});
  }

  // Writes into a buffer of cap bytes; a negative result must come with an empty string, otherwise
  // the result is the text length.
  std::string final_body(uint64_t now, const char* reason, size_t cap = kGuardBodySize) {
    std::vector<char> out(cap);
    const int n = guard_final_body(s, now, reason, out.data(), cap);
    EXPECT_EQ(n, n < 0 ? -1 : static_cast<int>(std::strlen(out.data())));
    if (n < 0) {
      EXPECT_EQ(out[0], '\0');
    }
    return out.data();
  }

  std::string running_body(uint64_t now) {
    char out[kGuardBodySize];
    EXPECT_GT(guard_running_body(s, now, out, sizeof out), 0);
    return out;
  }

  GuardSession s;
  const std::string x_fragment =
      "\"count\":1,\"min\":30,\"p5\":30,\"median\":30,\"last\":30,\"suggest\":0,"
      "\"reliable\":false,\"recent\":[30]";
  // dirX is -1 from the x samples and dirY is 0 because y saw nothing, followed by both fragments.
  const std::string tail = ",\"dirX\":-1,\"dirY\":0,\"x\":{" + x_fragment + "},\"y\":{" +
                           kEmptyFragment + "}";
};

TEST_F(GuardBody, FinalBody) {
  // elapsed is now minus begin, 1234. Four frames with device time seen give the timebase device.
  EXPECT_EQ(final_body(s.begin + 1234, "stopped"),
            "\"phase\":\"done\",\"session\":5000,\"axis\":\"y\",\"duration\":15000,"
            "\"elapsed\":1234,\"frames\":4,\"timebase\":\"device\",\"reason\":\"stopped\"" +
                tail);
}

TEST_F(GuardBody, PhaseOfTheReason) {
  const struct {
    const char* reason;
    const char* phase;
  } cases[] = {{"device_lost", "error"}, {"shutdown", "error"}, {"stopped", "done"},
               {"timeout", "done"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string body = final_body(s.begin + 1, c.reason);
    EXPECT_THAT(body, StartsWith(std::string("\"phase\":\"") + c.phase + "\","));
    EXPECT_THAT(body, HasSubstr(std::string(",\"reason\":\"") + c.reason + "\",\"dirX\""));
  }
}

TEST_F(GuardBody, RunningBodyOfAFreshSession) {
  GuardSession fresh;
  fresh.axis = 'x';
  fresh.duration = 1000;
  fresh.begin = 777;
  fresh.session = 777;
  char out[kGuardBodySize];
  // A fresh session read at its begin tick: elapsed 0, no frames, timebase none, reason running
  // and both axes empty.
  const int n = guard_running_body(fresh, 777, out, sizeof out);
  const std::string expected =
      std::string("\"phase\":\"running\",\"session\":777,\"axis\":\"x\",\"duration\":1000,"
                  "\"elapsed\":0,\"frames\":0,\"timebase\":\"none\",\"reason\":\"running\","
                  "\"dirX\":0,\"dirY\":0,\"x\":{") +
      kEmptyFragment + "},\"y\":{" + kEmptyFragment + "}";
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(out), expected);
}

TEST_F(GuardBody, TimebaseFollowsTheTimesSeen) {
  const struct {
    bool device, host;
    const char* timebase;
  } cases[] = {{false, false, "none"}, {true, false, "device"}, {false, true, "host"},
               {true, true, "mixed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timebase);
    s.device_time_seen = c.device;
    s.host_time_used = c.host;
    EXPECT_THAT(running_body(s.begin),
                HasSubstr(std::string(",\"timebase\":\"") + c.timebase + "\","));
  }
}

TEST_F(GuardBody, ElapsedStopsAt32Bits) {
  const struct {
    uint64_t after;
    const char* elapsed;
  } cases[] = {{0xFFFFFFFEull, "4294967294"},
               {0xFFFFFFFFull, "4294967295"},
               {0x100000005ull, "4294967295"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_THAT(running_body(s.begin + c.after),
                HasSubstr(std::string(",\"elapsed\":") + c.elapsed + ",\"frames\""));
  }
}

TEST_F(GuardBody, ReasonIsEscaped) {
  // A quote, a backslash and a newline in the reason come out as backslash-quote, a double
  // backslash and backslash-n.
  EXPECT_THAT(final_body(s.begin, "a\"b\\\n"),
              HasSubstr(",\"reason\":\"a\\\"b\\\\\\n\"" + tail));
}

TEST_F(GuardBody, ALongReasonIsShortenedNotTheBody) {
  // A 1900-character reason is shortened until the body is kGuardBodySize - 1 characters. The
  // head, the reason's closing quote and the tail are all kept.
  const std::string reason(1900, 'r');
  const std::string body = final_body(s.begin, reason.c_str());
  EXPECT_EQ(body.size(), kGuardBodySize - 1);
  EXPECT_THAT(body, StartsWith("\"phase\":\"done\","));
  EXPECT_THAT(body, HasSubstr(",\"reason\":\"rrrr"));
  EXPECT_THAT(body, EndsWith("rr\"" + tail));
}

TEST_F(GuardBody, ABodyThatCannotFitIsNotMade) {
  // Just room for the body with an empty reason: the reason goes, nothing else does.
  const std::string bare = final_body(s.begin, "");
  EXPECT_THAT(bare, HasSubstr(",\"timebase\":\"device\",\"reason\":\"\"" + tail));
  // bare.size() + 1 is exactly enough once the reason is dropped to empty. One byte less and even
  // that does not fit, so nothing is written.
  EXPECT_EQ(final_body(s.begin, "stopped", bare.size() + 1), bare);
  EXPECT_EQ(final_body(s.begin, "stopped", bare.size()), "");
  EXPECT_EQ(final_body(s.begin, "stopped", 64), "");
  char out[64];
  // The running body has no reason to shorten, so 64 bytes gives -1 and an empty string.
  EXPECT_EQ(guard_running_body(s, s.begin, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace zarn
