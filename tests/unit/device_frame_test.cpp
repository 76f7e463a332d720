// Serial frame: encoding, sending limits, the streaming decoder and the probe reply scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/frame.h"
#include "device/serial_connection.h"
#include "fakes/fake_serial_port.h"
#include "fakes/log_capture.h"
#include "test_util.h"

namespace zarn {
namespace {

using fakes::LogCapture;
using fakes::wire_frame;
using test::Bytes;
using test::bytes_of;
using test::cat;

// "<START>" and a length field chosen by the test, then whatever follows.
Bytes with_length(unsigned total, const Bytes& rest) {
  // The length field is written big-endian from any value, even one the encoder would refuse, so
  // the decoder's and scanner's limits can be tested; for example 4105 gives the bytes 0x10 0x09.
  Bytes out = bytes_of("<START>");
  out.push_back(static_cast<uint8_t>(total >> 8));
  out.push_back(static_cast<uint8_t>(total & 0xFF));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A JSON-looking text of exactly n bytes.
std::string text_of(size_t n) {
  // The result has 6 prefix bytes, n - 8 filler bytes and 2 closing bytes, so n must be at least 8
  // for the length to come out right.
  std::string s = "{\"t\":\"";
  s.append(n - 8, 'x');
  s += "\"}";
  return s;
}

struct Received {
  std::vector<std::string> payloads;
};

// A frame handler that keeps every payload in `r`.
FrameHandler record(Received& r) {
  // The handler holds `r` by reference, so `r` must outlive every feed that uses it.
  return [&r](const uint8_t* p, int n) {
    r.payloads.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  };
}

// 7 bytes of "<START>", 2 length bytes, 11 text bytes and 5 bytes of "<END>" make 25, and the
// length field holds that whole-frame total, 0x0019.
TEST(FrameEncode, ProbeCommandIsExactly25Bytes) {
  uint8_t out[kFrameMax];
  const char* text = "{\"cmd\":132}";
  ASSERT_EQ(encode_frame(text, 11, out, sizeof out), 25u);
  const Bytes expected = {'<', 'S', 'T', 'A', 'R', 'T', '>', 0x00, 0x19, '{', '"', 'c', 'm',
                          'd', '"', ':', '1', '3', '2', '}', '<', 'E', 'N', 'D', '>'};
  EXPECT_EQ(Bytes(out, out + 25), expected);
}

// The total is always the text length plus 14 framing bytes: 255 gives 269 and 4082 gives the
// 4096-byte maximum; empty text and 4083 bytes both give 0.
TEST(FrameEncode, LengthLimits) {
  // The buffer is 16 bytes larger than kFrameMax, so the refusal at 4083 comes from the length
  // limit and not from the buffer size.
  static uint8_t out[kFrameMax + 16];
  struct Case {
    size_t n;
    size_t expected_total;
  };
  const Case cases[] = {{0, 0}, {1, 15}, {255, 269}, {256, 270}, {4082, 4096}, {4083, 0}};
  for (const Case& c : cases) {
    // text_of needs at least 8 bytes, so short cases build 8 and cut the text down to n; for n = 1
    // only "{" is left.
    const std::string text = c.n == 0 ? std::string() : text_of(std::max<size_t>(c.n, 8));
    const std::string t = text.substr(0, c.n);
    SCOPED_TRACE(c.n);
    const size_t total = encode_frame(t.data(), t.size(), out, sizeof out);
    ASSERT_EQ(total, c.expected_total);
    if (total == 0) continue;
    // Bytes 7 and 8 hold the total, high byte first; for 269 these are 0x01 and 0x0D.
    EXPECT_EQ(out[7], static_cast<uint8_t>(total >> 8));
    EXPECT_EQ(out[8], static_cast<uint8_t>(total & 0xFF));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 9, c.n), t);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + total - 5, 5), "<END>");
  }
}

// The probe frame needs 25 bytes, and a buffer one byte short is refused with 0 instead of being
// filled in part.
TEST(FrameEncode, RefusesABufferTooSmall) {
  uint8_t out[24];
  EXPECT_EQ(encode_frame("{\"cmd\":132}", 11, out, sizeof out), 0u);
}

class SendJson : public ::testing::Test {
 protected:
  SendJson() : bus(clock, log.log()), conn(bus.env()) { bus.add_port("ttyF0"); }
  LogCapture log;
  fakes::FakeClock clock{fakes::kSerialClockStartMs};
  fakes::FakeSerialBus bus;
  SerialConnection conn;
  platform::Event stop;
};

// Only the 4082-byte text, which frames to 4096 bytes, reaches the port; both refusals log their
// size, and after close the port still holds that single write.
TEST_F(SendJson, SizesAtTheLimit) {
  ASSERT_TRUE(serial_open(conn, "ttyF0", 115200));
  ASSERT_TRUE(serial_start(conn, &stop));
  struct Case {
    size_t n;
    bool ok;
    const char* log_line;
  };
  const Case cases[] = {
      {4082, true, nullptr},
      {4083, false, "SERIAL TX rejected: json too large (4083 bytes)"},
      {0, false, "SERIAL TX rejected: json too large (0 bytes)"},
  };
  size_t writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string text = c.n == 0 ? std::string() : text_of(c.n);
    EXPECT_EQ(serial_send_json(conn, text.c_str()), c.ok);
    if (c.ok) {
      ++writes;
      // The test waits until the bus has seen the write rather than reading the write list at
      // once.
      ASSERT_TRUE(bus.wait_writes("ttyF0", writes));
      const auto all = bus.writes("ttyF0");
      ASSERT_EQ(all.size(), writes);
      EXPECT_EQ(all.back().bytes, wire_frame(text));
      EXPECT_EQ(all.back().bytes.size(), 4096u);
    }
    const auto rejected = log.lines_starting("SERIAL TX rejected");
    if (c.log_line != nullptr) {
      ASSERT_FALSE(rejected.empty());
      EXPECT_EQ(rejected.back(), c.log_line);
    }
  }
  EXPECT_EQ(log.lines_starting("SERIAL TX rejected").size(), 2u);
  serial_close(conn);
  EXPECT_EQ(bus.writes("ttyF0").size(), 1u);
}

// A port that was never opened, null text and a closed port all return false, write no "SERIAL TX"
// line and leave nothing queued.
TEST_F(SendJson, NullTextOrClosedPortFailsSilently) {
  EXPECT_FALSE(serial_send_json(conn, "{\"cmd\":1}"));  // never opened
  ASSERT_TRUE(serial_open(conn, "ttyF0", 115200));
  EXPECT_FALSE(serial_send_json(conn, nullptr));
  serial_close(conn);
  EXPECT_FALSE(serial_send_json(conn, "{\"cmd\":1}"));
  EXPECT_TRUE(log.lines_starting("SERIAL TX").empty());
  EXPECT_EQ(conn.queued(), 0);
}

struct DecodeCase {
  const char* name;
  Bytes input;
  size_t chunk;  // bytes per feed; 0: all at once
  std::vector<std::string> payloads;
  std::vector<std::string> log;
};

std::vector<DecodeCase> decode_cases() {
  const std::string a = "{\"a\":1}";
  const std::string b = "{\"b\":22}";
  const Bytes fa = wire_frame(a);
  const Bytes fb = wire_frame(b);
  const std::string t4091 = text_of(4091);
  const std::string t300 = text_of(300);
  const std::string t255 = text_of(255);
  const std::string t256 = text_of(256);
  const Bytes inner = wire_frame("{\"in\":1}");
  const std::string with_markers = "{\"s\":\"<START><END>\"}";
  // The explicit length keeps the embedded NUL, so the payload is 14 bytes.
  const std::string with_nul("{\"n\":\"ab\0cd\"}", 14);
  const auto frame_line = [](size_t n) { return "SERIAL RX frame: " + std::to_string(n) + " bytes payload"; };
  const auto data_line = [](const std::string& s) { return "SERIAL RX data: " + s; };
  // Typed keys never reach the file: a keyboard report shows its length only.
  const std::string kbd = "{\"code\":200,\"message\":\"kbd\",\"data\":\"{\\\"mod\\\":2,\\\"keys\\\":[4,5]}\"}";
  // A keyboard report is logged as a fixed text with its byte count, never with its data.
  const auto redacted = [](size_t n) {
    return "SERIAL RX data: {\"message\":\"kbd\",...} (redacted, " + std::to_string(n) + " bytes)";
  };
  // The message "kbdx" is not redacted, so redaction needs the message to be exactly "kbd"; a
  // "kbd" value under another key does not count either.
  const std::string not_kbd = "{\"code\":200,\"message\":\"kbdx\",\"data\":\"kbd\"}";
  const std::string mouse = "{\"code\":200,\"message\":\"mouse\",\"data\":\"{\\\"b\\\":1}\"}";
  // The length field counts the whole frame: 14 means an empty payload, 13 is below the minimum
  // and is dropped, and 4105 (4091 + 14) is the largest accepted. Payloads of up to 255 bytes are
  // echoed as data, longer ones are logged by size only.
  return {
      {"keyboard report redacted", wire_frame(kbd), 0, {kbd}, {frame_line(kbd.size()), redacted(kbd.size())}},
      {"keyboard report split across reads", wire_frame(kbd), 3, {kbd},
       {frame_line(kbd.size()), redacted(kbd.size())}},
      {"another message is echoed", wire_frame(not_kbd), 0, {not_kbd},
       {frame_line(not_kbd.size()), data_line(not_kbd)}},
      {"mouse report echoed", wire_frame(mouse), 0, {mouse}, {frame_line(mouse.size()), data_line(mouse)}},
      {"one frame", fa, 0, {a}, {frame_line(7), data_line(a)}},
      {"stray < before the marker", cat({bytes_of("<"), fa}), 0, {a}, {frame_line(7), data_line(a)}},
      {"partial marker, then the marker", cat({bytes_of("<STA"), fa}), 0, {a}, {frame_line(7), data_line(a)}},
      {"noise around", cat({bytes_of("x<S<ST<<"), fa, bytes_of("zz<")}), 0, {a}, {frame_line(7), data_line(a)}},
      {"L = 14 carries nothing", with_length(14, bytes_of("<END>")), 0, {}, {frame_line(0)}},
      {"L = 13 dropped, hunting resumes", cat({with_length(13, {}), fb}), 0, {b}, {frame_line(8), data_line(b)}},
      {"L = 4105 accepted, not echoed", with_length(4105, cat({bytes_of(t4091), bytes_of("<END>")})), 0,
       {t4091}, {frame_line(4091)}},
      {"L = 4106 dropped", cat({with_length(4106, cat({bytes_of(text_of(4092)), bytes_of("<END>")})), fb}), 0,
       {b}, {frame_line(8), data_line(b)}},
      {"300 bytes not echoed", wire_frame(t300), 0, {t300}, {frame_line(300)}},
      {"255 bytes echoed", wire_frame(t255), 0, {t255}, {frame_line(255), data_line(t255)}},
      {"256 bytes not echoed", wire_frame(t256), 0, {t256}, {frame_line(256)}},
      {"wrong end marker: dropped, not rescanned",
       cat({with_length(static_cast<unsigned>(inner.size() + 14), cat({inner, bytes_of("<EnD>")})), fb}), 0,
       {b}, {frame_line(8), data_line(b)}},
      {"markers inside the text", wire_frame(with_markers), 0, {with_markers},
       {frame_line(with_markers.size()), data_line(with_markers)}},
      {"echo stops at a NUL", wire_frame(with_nul), 0, {with_nul}, {frame_line(14), data_line("{\"n\":\"ab")}},
      {"one byte per read", fa, 1, {a}, {frame_line(7), data_line(a)}},
      {"two frames in one read", cat({fa, fb}), 0, {a, b},
       {frame_line(7), data_line(a), frame_line(8), data_line(b)}},
  };
}

// Each case gets a fresh decoder and log, so no state carries over between cases.
TEST(FrameDecode, Cases) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FrameDecoder dec(log.log());
    dec.reset();
    Received rx;
    // A chunk of 0 feeds the whole input in one call; the last chunk may be shorter than the step.
    const size_t step = c.chunk == 0 ? c.input.size() : c.chunk;
    for (size_t i = 0; i < c.input.size(); i += step) {
      dec.feed(c.input.data() + i, std::min(step, c.input.size() - i), record(rx));
    }
    EXPECT_EQ(rx.payloads, c.payloads);
    EXPECT_EQ(log.lines_starting("SERIAL RX"), c.log);
  }
}

// Cuts run from 0 to the full size, so one of the two feeds may be empty; the decoder must carry a
// partial marker, length or payload across feeds, and it skips the "<<ST" before the frame and the
// "tail" after it.
TEST(FrameDecode, SplitAtEveryByte) {
  const std::string text = "{\"cmd\":45,\"k\":[1,2]}";
  const Bytes f = cat({bytes_of("<<ST"), wire_frame(text), bytes_of("tail")});
  for (size_t cut = 0; cut <= f.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameDecoder dec;
    dec.reset();
    Received rx;
    dec.feed(f.data(), cut, record(rx));
    dec.feed(f.data() + cut, f.size() - cut, record(rx));
    ASSERT_EQ(rx.payloads, std::vector<std::string>{text});
  }
}

// With an empty handler the frame is still decoded and logged, and the decoder delivers the next
// frame normally.
TEST(FrameDecode, EmptyHandlerStillLogs) {
  LogCapture log;
  FrameDecoder dec(log.log());
  dec.reset();
  const Bytes f = wire_frame("{\"x\":0}");
  dec.feed(f.data(), f.size(), FrameHandler{});
  Received rx;
  dec.feed(f.data(), f.size(), record(rx));
  ASSERT_EQ(rx.payloads.size(), 1u);
  EXPECT_EQ(log.lines_starting("SERIAL RX frame").size(), 2u);
}

TEST(FrameDecode, ResetDropsAPartialFrame) {
  FrameDecoder dec;
  dec.reset();
  Received rx;
  const Bytes f = wire_frame("{\"y\":1}");
  // 12 bytes are the 9 header bytes and the first 3 payload bytes.
  dec.feed(f.data(), 12, record(rx));
  dec.reset();
  // After the reset the rest holds no start marker, so nothing is delivered until a whole frame
  // arrives.
  dec.feed(f.data() + 12, f.size() - 12, record(rx));
  EXPECT_TRUE(rx.payloads.empty());
  dec.feed(f.data(), f.size(), record(rx));
  EXPECT_EQ(rx.payloads.size(), 1u);
}

struct ScanCase {
  const char* name;
  Bytes block;
  bool ok;
};

TEST(ScanOkReply, Cases) {
  const Bytes ok = wire_frame("{\"code\":200}");
  std::string long_ok = "{\"code\":200,\"p\":\"";
  // The prefix is 17 bytes, so 237 filler bytes plus the closing 2 make the payload exactly 256
  // bytes.
  long_ok.append(256 - long_ok.size() - 2, 'p');
  long_ok += "\"}";
  std::string max_ok = long_ok;
  // Index 20 lies inside the filler, so removing it keeps the JSON valid and leaves 255 bytes.
  max_ok.erase(20, 1);  // 255 bytes
  const ScanCase cases[] = {
      {"code 200", ok, true},
      {"one space after the colon", wire_frame("{\"id\":3,\"code\": 200}"), true},
      {"space before the colon", wire_frame("{\"code\" :200}"), false},
      {"two spaces", wire_frame("{\"code\":  200}"), false},
      {"other code", wire_frame("{\"code\":201}"), false},
      {"255-byte payload", wire_frame(max_ok), true},
      {"256-byte payload refused", wire_frame(long_ok), false},
      {"junk before", cat({bytes_of("\x01<ST<START"), ok}), true},
      {"second frame holds it", cat({wire_frame("{\"code\":500}"), ok}), true},
      {"cut short", Bytes(ok.begin(), ok.end() - 1), false},
      {"wrong end marker", cat({Bytes(ok.begin(), ok.end() - 5), bytes_of("<END?")}), false},
      {"empty payload", with_length(14, bytes_of("<END>")), false},
      {"length below the minimum", cat({with_length(3, bytes_of("\"code\":200")), bytes_of("<END>")}), false},
      {"length 0", with_length(0, bytes_of("xxxxxxxxxxxxxxxxxxxx")), false},
      {"length past the block", with_length(300, bytes_of("{\"code\":200}<END>")), false},
      {"marker at the very end", cat({bytes_of("0123456789"), bytes_of("<START>"), Bytes{0x00}}), false},
      {"shorter than a frame", bytes_of("<START>"), false},
      {"empty block", Bytes{}, false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied to a block of its own size, so that a read past it is caught by ASan.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.block.size() + (c.block.empty() ? 1 : 0)]);
    std::copy(c.block.begin(), c.block.end(), block.get());
    EXPECT_EQ(scan_ok_reply(block.get(), c.block.size()), c.ok);
  }
}

}  // namespace
}  // namespace zarn
