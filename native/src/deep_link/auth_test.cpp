/*
 * Runs the link parsers, the token hand-over and the JSON forms against literal inputs. The
 * parsers and the JSON reader are driven by tables: each row names a case and the result it must
 * give, where nullopt stands for a refused link. The hand-over tests install a CloudLogs object
 * and read its list of secrets to see which tokens accept_session passed on. They share one
 * process-wide list of awaited callbacks, which the fixture does not reset, so tokens left by one
 * test are still there in the next until an accepted one clears the list.
 */
#include "deep_link/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cloud_logs/cloud_logs.h"
#include "support/logger_cell.h"

namespace framewell::deep_link_auth {
namespace {

// Both are lower-case hyphenated, the form normalize_uuid returns, so they serve as input and as
// expected value.
constexpr const char* kUser = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kTeam = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
const std::string kValidQuery = std::string("token=t0k&user_id=") + kUser + "&team_id=" + kTeam;
const WorkspaceClockInRequest kValidRequest{"t0k", kUser, kTeam};

std::string clock_in(const std::string& rest) {
  return "velto-recorder://clock-in" + rest;
}

TEST(ParseWorkspaceClockIn, AcceptsOnlyStrictlyFormedLinks) {
  struct Case {
    std::string name;
    std::string link;
    std::optional<WorkspaceClockInRequest> expected;
  };
  // The longest token allowed and one byte more, to pin both sides of kMaxClockInTokenBytes.
  const std::string token_2048(2048, 'x');
  const std::string token_2049(2049, 'x');
  // Starts with "&" so that it can follow any spelling of the token, including an empty or missing
  // value.
  const std::string ids = std::string("&user_id=") + kUser + "&team_id=" + kTeam;
  // The refused UUIDs fail at different steps: an upper-case URN prefix misses the case-sensitive
  // starts_with, braces around 32 digits give a length of 34 that no branch takes, the misplaced
  // hyphen leaves a digit at index 8, and "nope" is only 4 long.
  const Case cases[] = {
      {"upper-case hyphenated user, 32 plain hex team, no path",
       clock_in("?token=abc&user_id=3F2504E0-4F89-11D3-9A0C-0305E82C3301"
                "&team_id=A0EEBC999C0B4EF8BB6D6BB9BD380A11"),
       WorkspaceClockInRequest{"abc", kUser, kTeam}},
      {"path /", clock_in("/?" + kValidQuery), kValidRequest},
      {"braced UUID", clock_in("?token=t0k&user_id={" + std::string(kUser) + "}&team_id=" + kTeam),
       kValidRequest},
      {"URN UUID",
       clock_in("?token=t0k&user_id=urn:uuid:" + std::string(kUser) + "&team_id=" + kTeam),
       kValidRequest},
      {"upper-case URN prefix refused",
       clock_in("?token=t0k&user_id=URN:UUID:" + std::string(kUser) + "&team_id=" + kTeam),
       std::nullopt},
      {"braces around 32 hex digits refused",
       clock_in("?token=t0k&user_id={3f2504e04f8911d39a0c0305e82c3301}&team_id=" +
                std::string(kTeam)),
       std::nullopt},
      {"hyphen misplaced refused",
       clock_in("?token=t0k&user_id=3f2504e04-f89-11d3-9a0c-0305e82c3301&team_id=" +
                std::string(kTeam)),
       std::nullopt},
      {"names in any order",
       clock_in(std::string("?team_id=") + kTeam + "&token=t0k&user_id=" + kUser), kValidRequest},
      {"scheme in capitals accepted", "VELTO-RECORDER://clock-in?" + kValidQuery, kValidRequest},
      {"host in capitals refused", "velto-recorder://CLOCK-IN?" + kValidQuery, std::nullopt},
      {"host percent-encoded refused", "velto-recorder://clock%2Din?" + kValidQuery, std::nullopt},
      {"other host refused", "velto-recorder://callback?" + kValidQuery, std::nullopt},
      {"other scheme refused", "https://clock-in?" + kValidQuery, std::nullopt},
      {"no authority refused", "velto-recorder:clock-in?" + kValidQuery, std::nullopt},
      {"empty host, clock-in as path refused", "velto-recorder:///clock-in?" + kValidQuery,
       std::nullopt},
      {"other path refused", clock_in("/x?" + kValidQuery), std::nullopt},
      {"double slash path refused", clock_in("//?" + kValidQuery), std::nullopt},
      {"dot segments collapse to /", clock_in("/a/..?" + kValidQuery), kValidRequest},
      {"port refused", "velto-recorder://clock-in:8080?" + kValidQuery, std::nullopt},
      {"port 0 refused", "velto-recorder://clock-in:0?" + kValidQuery, std::nullopt},
      {"user name refused", "velto-recorder://me@clock-in?" + kValidQuery, std::nullopt},
      {"password refused", "velto-recorder://:pw@clock-in?" + kValidQuery, std::nullopt},
      {"fragment refused", clock_in("?" + kValidQuery + "#x"), std::nullopt},
      {"empty fragment refused", clock_in("?" + kValidQuery + "#"), std::nullopt},
      {"2048-byte token accepted", clock_in("?token=" + token_2048 + ids),
       WorkspaceClockInRequest{token_2048, kUser, kTeam}},
      {"2049-byte token refused", clock_in("?token=" + token_2049 + ids), std::nullopt},
      {"empty token refused", clock_in("?token=" + ids), std::nullopt},
      {"token without = refused", clock_in("?token" + ids), std::nullopt},
      {"token measured after decoding: 2048 escapes of one byte",
       clock_in("?token=" +
                [] {
                  std::string escaped;
                  // Three link bytes for each "A": 6144 bytes in the link but 2048 after decoding,
                  // so a limit on the raw text would refuse this row.
                  for (int i = 0; i < 2048; ++i) escaped += "%41";
                  return escaped;
                }() +
                ids),
       WorkspaceClockInRequest{std::string(2048, 'A'), kUser, kTeam}},
      {"token measured in UTF-8 bytes: 1025 two-byte letters refused",
       clock_in("?token=" +
                [] {
                  std::string letters;
                  // Each pair of escapes decodes to one two-byte letter: 1025 letters are 2050
                  // bytes, over the limit, though a count of letters would pass.
                  for (int i = 0; i < 1025; ++i) letters += "%C3%A9";
                  return letters;
                }() +
                ids),
       std::nullopt},
      {"token decoded: plus and escapes", clock_in("?token=a+b%2Bc%26" + ids),
       WorkspaceClockInRequest{"a b+c&", kUser, kTeam}},
      {"repeated token refused", clock_in("?token=a&token=a" + ids), std::nullopt},
      {"repeated user_id refused", clock_in("?" + kValidQuery + "&user_id=" + kUser), std::nullopt},
      {"missing team_id refused", clock_in(std::string("?token=t0k&user_id=") + kUser),
       std::nullopt},
      {"extra name with a UUID value refused", clock_in("?" + kValidQuery + "&other=" + kUser),
       std::nullopt},
      {"extra name with another value refused", clock_in("?" + kValidQuery + "&other=1"),
       std::nullopt},
      {"UUID that is not one refused",
       clock_in("?token=t0k&user_id=nope&team_id=" + std::string(kTeam)), std::nullopt},
      {"no query refused", clock_in(""), std::nullopt},
      {"empty pieces skipped", clock_in("?&&" + kValidQuery + "&"), kValidRequest},
      {"surrounding blanks and inner line breaks ignored",
       "  \n" + clock_in("?tok\ten=t0k&user_id=" + std::string(kUser) + "&team_id=" + kTeam) + " ",
       kValidRequest},
      {"not a URL", "clock-in", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure; EXPECT_EQ then lets the loop go on to the next row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_workspace_clock_in(c.link), c.expected);
  }
}

// State and tokens come from different parts, and some rows put a name in the wrong part: a
// `state` in the fragment neither makes a link a callback nor replaces the one in the query.
TEST(ParseCallback, ReadsStateFromQueryAndTokensFromFragment) {
  struct Case {
    std::string name;
    std::string link;
    std::optional<VeltoLoginCallback> expected;
  };
  const std::string all_five =
      "#access_token=acc&refresh_token=ref&expires_at=1700000000&user_id=u1&email=a%40b.c";
  const Case cases[] = {
      {"all six fields", "velto-recorder://callback?state=s1" + all_five,
       VeltoLoginCallback{"acc", "ref", 1700000000, "u1", "a@b.c", "s1"}},
      {"no state: not a callback", "velto-recorder://callback" + all_five, std::nullopt},
      {"state only in the fragment: not a callback",
       "velto-recorder://callback?x=1#state=s&access_token=acc", std::nullopt},
      {"state without fragment: empty tokens", "velto-recorder://callback?state=s",
       VeltoLoginCallback{"", "", 0, "", "", "s"}},
      {"empty state accepted", "velto-recorder://callback?state=#access_token=a",
       VeltoLoginCallback{"a", "", 0, "", "", ""}},
      {"state without = is empty", "velto-recorder://callback?state",
       VeltoLoginCallback{"", "", 0, "", "", ""}},
      {"first state of two counts", "velto-recorder://callback?state=one&state=two",
       VeltoLoginCallback{"", "", 0, "", "", "one"}},
      {"state in the fragment ignored", "velto-recorder://callback?state=q#state=f",
       VeltoLoginCallback{"", "", 0, "", "", "q"}},
      {"later fragment pair wins",
       "velto-recorder://callback?state=s#access_token=a1&access_token=a2",
       VeltoLoginCallback{"a2", "", 0, "", "", "s"}},
      {"unknown fragment names ignored",
       "velto-recorder://callback?state=s#token_type=bearer&user_id=u",
       VeltoLoginCallback{"", "", 0, "u", "", "s"}},
      {"path, port and user information not looked at",
       "velto-recorder://me:pw@callback:99/some/path?state=s",
       VeltoLoginCallback{"", "", 0, "", "", "s"}},
      {"host in capitals is no callback", "velto-recorder://CALLBACK?state=s", std::nullopt},
      {"scheme in capitals accepted", "Velto-Recorder://callback?state=s",
       VeltoLoginCallback{"", "", 0, "", "", "s"}},
      {"other scheme", "https://callback?state=s", std::nullopt},
      {"clock-in host", "velto-recorder://clock-in?state=s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_callback(c.link), c.expected);
  }
}

// Values pass through form decoding before the number is read, hence %2B for a plus sign: a bare
// "+" becomes a blank, and a blank makes the value read as 0.
TEST(ParseCallback, ReadsExpiresAtAsSigned64BitDecimal) {
  struct Case {
    const char* name;
    const char* value;
    std::int64_t expected;
  };
  // Both ends of the range must survive exactly, and one past the largest must give 0 and not wrap
  // or clip.
  const Case cases[] = {
      {"plain digits", "1700000000", 1700000000},
      {"leading plus", "%2B42", 42},
      {"plus written as + reads as a blank", "+42", 0},
      {"leading minus", "-42", -42},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"beyond the range", "9223372036854775808", 0},
      {"letter among digits", "12a4", 0},
      {"empty", "", 0},
      {"sign alone", "-", 0},
      {"two signs", "--5", 0},
      {"plus then minus", "%2B-5", 0},
      {"blank around", "%2042", 0},
      {"decimal point", "1.5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto callback =
        parse_callback(std::string("velto-recorder://callback?state=s#expires_at=") + c.value);
    // An unreadable expires_at must not lose the callback itself. This check has to stop the test
    // on failure, since the next line reads through the optional.
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->expires_at, c.expected);
  }
}

// The second pair overwrites 10 with the 0 that "x" reads as; the earlier good value is not kept.
TEST(ParseCallback, LastExpiresAtDecidesEvenWhenInvalid) {
  auto callback = parse_callback("velto-recorder://callback?state=s#expires_at=10&expires_at=x");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->expires_at, 0);
}

class LinkSecretsTest : public ::testing::Test {
 protected:
  // logs_ is built by its initializer before this body runs, though it is declared further down.
  // The cell is emptied first so that a logger left by another test cannot get in the way of the
  // install, which must report success.
  LinkSecretsTest() {
    support::empty_logger_cell();
    EXPECT_TRUE(cloud_logs::install_logger(logs_));
  }
  ~LinkSecretsTest() override { support::empty_logger_cell(); }

  // Returns a copy made under the lock, so callers can compare it after the lock is gone.
  std::vector<std::string> remembered() {
    std::lock_guard lock(logs_->secrets.mutex);
    return logs_->secrets.value;
  }

  // The fixture keeps its own reference, so remembered() can still read the secrets after the
  // object is handed to install_logger.
  std::shared_ptr<cloud_logs::CloudLogs> logs_ = std::make_shared<cloud_logs::CloudLogs>(
      "/tmp/cloud-logs.failures", "run-id",
      std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
      std::make_shared<std::atomic<std::uint64_t>>(0));
};

// Goes through the parser, so the tokens are form-decoded on the way: a "+", "&" or "%" in an
// argument would not arrive unchanged.
VeltoLoginCallback callback_with(const std::string& access, const std::string& refresh) {
  auto callback = parse_callback("velto-recorder://callback?state=s#access_token=" + access +
                                 "&refresh_token=" + refresh + "&user_id=u");
  EXPECT_TRUE(callback);
  // EXPECT_TRUE does not leave the function, so a failed parse must still return a value here.
  return callback.value_or(VeltoLoginCallback{});
}

// Anyone can open our links: what they carry is no secret until the page takes it up.
TEST_F(LinkSecretsTest, ParsingRemembersNothing) {
  // Covers the steps before adoption: parsing a callback, parsing a clock-in link, and awaiting
  // acceptance.
  auto callback = callback_with("access-token-123", "refresh-token-456");
  ASSERT_TRUE(parse_workspace_clock_in(
      clock_in("?token=clock-in-token-789&user_id=" + std::string(kUser) + "&team_id=" + kTeam)));
  await_acceptance(callback);
  EXPECT_TRUE(remembered().empty());
}

TEST_F(LinkSecretsTest, OnlyTheAdoptedCallbacksTokensBecomeSecrets) {
  // The forged callback goes in first, so the match further down must come from the token and not
  // from the place in the list.
  await_acceptance(callback_with("forged-access-000", "forged-refresh-000"));
  await_acceptance(callback_with("access-token-123", "refresh-token-456"));
  // A token that no awaited callback brought must neither be remembered nor empty the list, or the
  // next call would find nothing.
  accept_session("password-sign-in-token");
  EXPECT_TRUE(remembered().empty());

  accept_session("access-token-123");
  EXPECT_EQ(remembered(), (std::vector<std::string>{"access-token-123", "refresh-token-456"}));
  // The other callback was forgotten with the adoption.
  accept_session("forged-access-000");
  // Still the same two entries: the lookup found nothing, so neither forged token was added.
  EXPECT_EQ(remembered().size(), 2u);
}

TEST_F(LinkSecretsTest, AFloodOfCallbacksOnlyPushesOutTheOldest) {
  await_acceptance(callback_with("first-access-1", "first-refresh-1"));
  // One entry plus kMaxAwaitedCallbacks more is nine for eight places, so the first one is pushed
  // out.
  for (std::size_t i = 0; i < kMaxAwaitedCallbacks; ++i) {
    await_acceptance(callback_with("flood-access-" + std::to_string(i), "flood-refresh-xx"));
  }
  accept_session("first-access-1");
  EXPECT_TRUE(remembered().empty());
  // This is the oldest of the eight left; finding it shows that no more than needed was dropped.
  accept_session("flood-access-0");
  EXPECT_EQ(remembered(), (std::vector<std::string>{"flood-access-0", "flood-refresh-xx"}));
}

// Compares the dumped text, since a comparison of parsed objects could miss a change in key order.
TEST(DeepLinkRecords, JsonFormsKeepTheirKeyOrder) {
  EXPECT_EQ(
      json::dump_compact(to_json_value(kValidRequest)),
      std::string(R"({"token":"t0k","user_id":")") + kUser + R"(","team_id":")" + kTeam + R"("})");
  // expires_at is expected as a bare number with its sign, while the other values are quoted.
  EXPECT_EQ(json::dump_compact(to_json_value(VeltoLoginCallback{"a", "r", -3, "u", "e", "s"})),
            R"({"access_token":"a","refresh_token":"r","expires_at":-3,"user_id":"u",)"
            R"("email":"e","state":"s"})");
}

TEST(DeepLinkRecords, ClockInRequestReadsBackStrictly) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  // The readable row lists its keys in another order than to_json_value writes and uses values
  // that are no UUIDs: the reader insists on neither.
  const Case cases[] = {
      {"all three keys", R"({"team_id":"t","token":"k","user_id":"u"})", true},
      {"missing key", R"({"token":"k","user_id":"u"})", false},
      {"extra key", R"({"token":"k","user_id":"u","team_id":"t","x":1})", false},
      {"repeated key", R"({"token":"k","token":"k","user_id":"u","team_id":"t"})", false},
      {"wrong type", R"({"token":1,"user_id":"u","team_id":"t"})", false},
      {"not an object", R"(["k","u","t"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = clock_in_request_from_json(c.text);
    EXPECT_EQ(request.has_value(), c.readable);
    if (request) {
      EXPECT_EQ(*request, (WorkspaceClockInRequest{"k", "u", "t"}));
    }
  }
}

}  // namespace
}  // namespace framewell::deep_link_auth
