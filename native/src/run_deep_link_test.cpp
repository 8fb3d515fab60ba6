#include "run_deep_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/redaction.h"
#include "observability/file_log.h"
#include "platform/deep_links.h"
#include "support/captured_logs.h"
#include "support/logger_cell.h"
#include "support/recording_event_sink.h"
#include "support/recording_windows.h"

namespace framewell {
namespace {

using deep_link_auth::WorkspaceClockInRequest;

// The ids are in the lower-case hyphenated form that parsing is expected to return, so they can be
// compared directly with a stored request.
constexpr const char* kUser = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kTeam = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";

// The token goes in unescaped, so callers pass only text that needs no percent-encoding.
std::string clock_in_link(const std::string& token) {
  return "velto-recorder://clock-in?token=" + token + "&user_id=" + kUser + "&team_id=" + kTeam;
}

const std::string kCallbackLink =
    "velto-recorder://callback?state=st4te#access_token=ACCESS-secret-1"
    "&refresh_token=REFRESH-secret-2&expires_at=1700000000&user_id=u1&email=w%40example.com";

// Builds the JSON list of texts that on_deep_link expects from the shell.
std::string notification(const std::vector<std::string>& links) {
  return json::dump_compact(json::Json(links));
}

// Gives each test an empty slot and fresh recorders. The targets hold references to these members,
// so whatever the handler does can be read back from the fixture afterwards.
class DeepLinkTest : public ::testing::Test {
 protected:
  void open(const std::vector<std::string>& links) {
    run::on_deep_link(targets_, notification(links));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : events_.events()) names.push_back(event.name);
    return names;
  }

  commands::workspace::WorkspaceClockIn pending_;
  support::RecordingEventSink events_;
  support::RecordingWindows windows_;
  support::CapturedLogs logs_;
  // Declared last, so the objects it refers to are built before it and outlive it.
  run::DeepLinkTargets targets_{pending_, events_, windows_};
};

TEST_F(DeepLinkTest, ClockInLinkIsStoredAnnouncedAndRaisesTheWindow) {
  // The ids are written in upper case, and the team id without hyphens; the stored request must
  // still hold the normal form.
  open(
      {"velto-recorder://clock-in?token=abc&user_id=3F2504E0-4F89-11D3-9A0C-0305E82C3301"
       "&team_id=A0EEBC999C0B4EF8BB6D6BB9BD380A11"});

  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, WORKSPACE_CLOCK_IN_EVENT);
  // The event carries no token: the page has to take the request from the slot.
  EXPECT_TRUE(events_.events()[0].payload.is_null());
  EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(pending_.take(), (WorkspaceClockInRequest{"abc", kUser, kTeam}));
}

TEST_F(DeepLinkTest, CallbackGoesToThePageWithAllSixFields) {
  open({kCallbackLink});

  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, VELTO_LOGIN_CALLBACK_EVENT);
  // expires_at must arrive as a JSON number, not as the text it was in the link.
  EXPECT_EQ(events_.events()[0].payload,
            json::Json::parse(R"({"access_token":"ACCESS-secret-1","refresh_token":
              "REFRESH-secret-2","expires_at":1700000000,"user_id":"u1",
              "email":"w@example.com","state":"st4te"})"));
  EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"show main", "focus main"}));
  // A callback must not fill the clock-in slot.
  EXPECT_EQ(pending_.take(), std::nullopt);
}

TEST_F(DeepLinkTest, LogsOnlyTheStateAndLengthNeverTheTokens) {
  // The fragment makes this clock-in link invalid, so it is refused by both parsers while still
  // carrying a token that must stay out of the log.
  const std::string refused_clock_in = clock_in_link("CLOCKIN-secret-3") + "#frag";
  // Without a state the callback is refused, even though it has an access token.
  const std::string callback_without_state =
      "velto-recorder://callback#access_token=ORPHAN-secret-4";
  open({kCallbackLink, refused_clock_in, callback_without_state});

  auto records = logs_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, observability::Level::Info);
  EXPECT_EQ(records[0].target, DEEP_LINK_LOG_TARGET);
  EXPECT_EQ(records[0].message, "velto-login deep link received (state=st4te, url_len=" +
                                    std::to_string(kCallbackLink.size()) + ")");
  EXPECT_EQ(records[1].level, observability::Level::Warn);
  EXPECT_EQ(records[1].message, "velto-login deep link ignored: not a valid callback (url_len=" +
                                    std::to_string(refused_clock_in.size()) + ")");
  EXPECT_EQ(records[2].message, "velto-login deep link ignored: not a valid callback (url_len=" +
                                    std::to_string(callback_without_state.size()) + ")");

  // Searches all the captured text, not just the messages compared above. "w@example" is the
  // decoded email, which would show up if the parsed fields were logged instead of the link.
  const std::string all = logs_.all_text();
  for (const char* secret : {"ACCESS-secret-1", "REFRESH-secret-2", "CLOCKIN-secret-3",
                             "ORPHAN-secret-4", "w@example"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DeepLinkTest, LengthIsThatOfTheLinkAsABrowserWritesIt) {
  // The blank in the state becomes "%20": two bytes longer than written.
  open({" velto-recorder://callback?state=a b "});
  ASSERT_EQ(logs_.records().size(), 1u);
  EXPECT_EQ(logs_.records()[0].message, "velto-login deep link received (state=a b, url_len=37)");
}

TEST_F(DeepLinkTest, StateFromALinkIsOneLineAndCapped) {
  const std::string huge_state(120'000, 's');
  // The encoded state holds a line break followed by text shaped like a log line header, so an
  // unescaped write would look like a separate entry.
  open(
      {"velto-recorder://callback?state=x%0A%5B2030-01-01%5D%5B00:00:00%5D%5Bt%5D%5BERROR%5D%20"
       "forged",
       "velto-recorder://callback?state=" + huge_state});
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    const std::string line =
        observability::format_file_line({}, record.level, record.target, record.message);
    // The one line break allowed is the terminator of the line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  // The message still holds the raw line break; it is format_file_line that keeps the entry on one
  // line.
  EXPECT_NE(records[0].message.find("state=x\n[2030-01-01]"), std::string::npos);
  EXPECT_LT(records[1].message.size(), 400u);
  // The cut state ends with its original size, so the log shows that something was left out.
  EXPECT_NE(records[1].message.find("… (120000 bytes)"), std::string::npos);
}

TEST_F(DeepLinkTest, RefusedLinksOnlyWarn) {
  // Each entry breaks one rule: an empty fragment, a port, an upper-case host, a foreign scheme
  // and a callback without a state.
  const std::vector<std::string> refused = {
      clock_in_link("t") + "#",
      "velto-recorder://clock-in:1?token=t&user_id=" + std::string(kUser) + "&team_id=" + kTeam,
      "velto-recorder://CLOCK-IN?token=t&user_id=" + std::string(kUser) + "&team_id=" + kTeam,
      "https://example.com/callback?state=s",
      "velto-recorder://callback#access_token=a",
  };
  open(refused);

  EXPECT_TRUE(events_.events().empty());
  EXPECT_TRUE(windows_.calls().empty());
  EXPECT_EQ(pending_.take(), std::nullopt);
  // Exactly one record per link shows that a refused link does not stop the ones after it.
  ASSERT_EQ(logs_.records().size(), refused.size());
  for (const auto& record : logs_.records()) EXPECT_EQ(record.level, observability::Level::Warn);
}

TEST_F(DeepLinkTest, RefusedClockInLeavesTheWaitingRequest) {
  open({clock_in_link("first")});
  // An empty token makes the link invalid, so the slot is not touched and "first" is still there
  // to take.
  open({clock_in_link("") /* empty token */});
  EXPECT_EQ(pending_.take(), (WorkspaceClockInRequest{"first", kUser, kTeam}));
}

TEST_F(DeepLinkTest, LinksAreHandledInOrderAndTheLastClockInWins) {
  open({clock_in_link("one"), kCallbackLink, clock_in_link("two")});

  // data() is usable as a C string here because these views cover whole string literals.
  EXPECT_EQ(event_names(), (std::vector<std::string>{WORKSPACE_CLOCK_IN_EVENT.data(),
                                                     VELTO_LOGIN_CALLBACK_EVENT.data(),
                                                     WORKSPACE_CLOCK_IN_EVENT.data()}));
  // Three accepted links, each with one show and one focus.
  EXPECT_EQ(windows_.calls().size(), 6u);
  auto reply = commands::workspace::take_workspace_clock_in(pending_);
  ASSERT_TRUE(reply);
  // The comparison is on text, so it also fixes the order of the fields in the reply. Only "two"
  // is left, because the slot holds a single request.
  EXPECT_EQ(json::dump_compact(*reply), std::string(R"({"token":"two","user_id":")") + kUser +
                                            R"(","team_id":")" + kTeam + R"("})");
  // Taking empties the slot. A second take is still a success, with a null value rather than an
  // error.
  auto again = commands::workspace::take_workspace_clock_in(pending_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST_F(DeepLinkTest, UnreadableNotificationsAreIgnoredWhole) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // The last two lists start with a valid clock-in link; storing it before the bad entry is seen
  // would break the checks below.
  const Case cases[] = {
      {"not JSON", "velto-recorder://clock-in"},
      {"not a list", json::dump_compact(json::Json(clock_in_link("t")))},
      {"a list with a number", "[" + json::dump_compact(json::Json(clock_in_link("t"))) + ",5]"},
      {"a list with a text that is no URL",
       "[" + json::dump_compact(json::Json(clock_in_link("t"))) + ",\"not a url\"]"},
  };
  // The payloads share one fixture, so the checks after the loop cover them all together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::on_deep_link(targets_, c.payload);
  }
  EXPECT_TRUE(events_.events().empty());
  // Unlike a refused link, an unreadable notification leaves no warning.
  EXPECT_TRUE(logs_.records().empty());
  EXPECT_EQ(pending_.take(), std::nullopt);
}

TEST_F(DeepLinkTest, MissingOrRefusingWindowDoesNotStopTheNextLink) {
  // With no such window the lookup gives null, and the handler skips both show and focus.
  windows_.remove(platform::MAIN_WINDOW_LABEL);
  open({clock_in_link("one")});
  EXPECT_TRUE(windows_.calls().empty());

  windows_.add(std::string(platform::MAIN_WINDOW_LABEL), /*refuses=*/true);
  open({kCallbackLink, clock_in_link("two")});
  // The refused show does not prevent the focus request, and neither failure keeps the second link
  // from being handled.
  EXPECT_EQ(windows_.calls(),
            (std::vector<std::string>{"show main", "focus main", "show main", "focus main"}));
  // One event per link, including the one opened while the window was missing.
  EXPECT_EQ(events_.events().size(), 3u);
  EXPECT_EQ(pending_.take(), (WorkspaceClockInRequest{"two", kUser, kTeam}));
}

// Adds an installed cloud logger, which the masking checks need. The logger cell outlives a single
// test, so it is emptied both before installing and on the way out.
class DeepLinkSecretsTest : public DeepLinkTest {
 protected:
  // cloud_logger_ has its initialiser further down, but members are built before this body runs,
  // so the logger exists when it is installed.
  DeepLinkSecretsTest() {
    support::empty_logger_cell();
    EXPECT_TRUE(cloud_logs::install_logger(cloud_logger_));
  }
  ~DeepLinkSecretsTest() override { support::empty_logger_cell(); }

  std::shared_ptr<cloud_logs::CloudLogs> cloud_logger_ = std::make_shared<cloud_logs::CloudLogs>(
      "/tmp/cloud-logs.failures", "run-id",
      std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
      std::make_shared<std::atomic<std::uint64_t>>(0));
};

// A forged callback used to make every later line hide the words it carried.
TEST_F(DeepLinkSecretsTest, ForgedLinksDoNotMaskLaterLines) {
  // The token decodes to "deep link ignored", words that the warning for the second link contains.
  // If arrival alone registered the token, that warning would come back masked.
  open({"velto-recorder://callback?state=s1#access_token=deep%20link%20ignored",
        "velto-recorder://nothing"});
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(cloud_logs::redact::redact_message(records[1].message), records[1].message);
}

TEST_F(DeepLinkSecretsTest, AcceptedLinksTokensAreMasked) {
  open({kCallbackLink});
  // The callback has arrived but has not been accepted, so its token is still plain text to the
  // redactor.
  EXPECT_EQ(cloud_logs::redact::redact_message("ACCESS-secret-1"), "ACCESS-secret-1");
  // The page checked the state and hands the session over.
  deep_link_auth::accept_session("ACCESS-secret-1");
  // Accepting by access token also masks the refresh token that came in the same callback.
  EXPECT_EQ(cloud_logs::redact::redact_message("a ACCESS-secret-1 r REFRESH-secret-2"),
            "a [REDACTED] r [REDACTED]");

  // A clock-in link is not accepted by arriving, nor by the page taking it, even when it
  // names the signed-in worker: only the server's acceptance of the clock-in makes its token
  // a secret (commands/workspace_test.cpp).
  open({clock_in_link("REPLACED-token"), clock_in_link("MINE-clock-in-token")});
  // Sets the user to the one named in both links, so the check covers the case where the clock-in
  // belongs to the signed-in worker.
  cloud_logs::set_user(kUser);
  ASSERT_TRUE(commands::workspace::take_workspace_clock_in(pending_));
  EXPECT_EQ(cloud_logs::redact::redact_message("MINE-clock-in-token REPLACED-token"),
            "MINE-clock-in-token REPLACED-token");
}

TEST(StoreClockIn, LaunchLinksOnlyFillTheSlot) {
  commands::workspace::WorkspaceClockIn pending;
  // A valid callback is no clock-in: it gives false and leaves the slot empty.
  EXPECT_FALSE(store_clock_in(pending, kCallbackLink));
  EXPECT_EQ(pending.take(), std::nullopt);
  EXPECT_TRUE(store_clock_in(pending, clock_in_link("launch")));
  EXPECT_EQ(pending.take(), (WorkspaceClockInRequest{"launch", kUser, kTeam}));
  EXPECT_EQ(pending.take(), std::nullopt);
}

// The road a link takes in the running program: the desktop hands the links of the launch,
// and later a second launch's link, to the inbox; the launch links only fill the clock-in
// slot, the later one also tells the page and raises the window.
TEST_F(DeepLinkTest, LaunchLinksAreOnlyStoredAndLaterLinksReachThePage) {
  platform::DeepLinkInbox inbox;
  // Opened before anyone subscribes, so both links count as launch links.
  inbox.opened({clock_in_link("launch"), kCallbackLink});
  // The result is dropped because the callback among the launch links is expected to be refused.
  for (const std::string& link : inbox.launch_links()) (void)store_clock_in(pending_, link);
  inbox.subscribe([this](std::string_view links) { run::on_deep_link(targets_, links); });
  // Subscribing must not replay the launch links, or the page would be told about them a second
  // time.
  EXPECT_TRUE(events_.events().empty());
  // This take also empties the slot, so the later check can only succeed with the second link's
  // request.
  ASSERT_EQ(pending_.take()->token, "launch");

  // With a subscriber in place the link goes straight to on_deep_link, with no further call
  // needed.
  inbox.opened({clock_in_link("second-launch")});
  EXPECT_EQ(event_names(), std::vector<std::string>{"workspace-clock-in"});
  EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"show main", "focus main"}));
  ASSERT_EQ(pending_.take()->token, "second-launch");
}

}  // namespace
}  // namespace framewell
