/*
 * Feeds raw request lines to dispatch_request and checks the lines the handlers write to a fake
 * UI, then checks the request table. Recognised requests get one newline-terminated JSON answer
 * each; every other line produces no output at all.
 */
#include "pipe/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes/fake_ui.h"
#include "pipe/requests.h"

namespace zarn {
namespace {


// A connected fake UI as the handlers' event sink.
class DispatcherTest : public ::testing::Test {
 protected:
  // Handlers write their answers through ctx_.events, so client_ captures everything a request
  // produces.
  DispatcherTest() { ctx_.events = &client_; }

  fakes::FakeUi client_;
  RequestContext ctx_;
};

TEST_F(DispatcherTest, GetVersionAnswers) {
  dispatch_request(R"({"type":"get_version"})", &ctx_);
  // Whitespace after the colon and extra fields don't stop a request from matching.
  dispatch_request(R"({"type":  "get_version","extra":1})", &ctx_);
  EXPECT_EQ(client_.written(),
            "{\"type\":\"version\",\"version\":\"1.17.0\"}\n"
            "{\"type\":\"version\",\"version\":\"1.17.0\"}\n");
}

TEST_F(DispatcherTest, UnrecognisedTypesAreIgnoredSilently) {
  // The type must be a JSON string that exactly equals a served name. Case, a trailing space, a
  // prefix or suffix, and a space before the colon all miss, and malformed JSON is dropped without
  // an answer.
  const char* lines[] = {
      R"({})",
      R"({"type":""})",
      R"({"type":7})",
      R"({"type" :"get_version"})",
      R"({"type":"Get_Version"})",
      R"({"type":"get_version "})",
      R"({"type":"get_versio"})",
      R"({"type":"get_version_x"})",
      R"({"type":"get_state"})",  // known, but not served by this build yet
      "not json at all",
  };
  for (const char* line : lines) dispatch_request(line, &ctx_);
  EXPECT_EQ(client_.written(), "");
}

TEST(RequestTable, ClosedVocabularyOfDistinctNames) {
  size_t n = 0;
  const RequestEntry* t = request_table(&n);
  std::set<std::string> names;
  for (size_t i = 0; i < n; ++i) names.emplace(t[i].name);
  // The set drops duplicates, so equal sizes mean every entry's name is distinct.
  EXPECT_EQ(names.size(), n);
  EXPECT_EQ(n, 68u);
  for (const char* name : {"get_version", "device_attach", "send_zarn", "get_state",
                           "debug_get_events", "iap_start_mem", "towmcu_cancel",
                           "set_gamepad_enable", "get_dev_mode", "reset_guard_config",
                           "set_reconnect"}) {
    // get_state must appear in the table even though dispatching it writes nothing.
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace zarn
