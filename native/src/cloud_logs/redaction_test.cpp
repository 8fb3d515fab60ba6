/*
 * Checks the masking of log messages by comparing exact output. The table hands messages and
 * secret lists straight to `redact`, so those cases need no logger. The fixture below goes through
 * `redact_message`, which takes its secrets from the process-wide logger, so it empties the logger
 * cell before and after. Order matters there: first the call without a logger, then the install,
 * then remembering secrets, which has no effect any earlier.
 */
#include "cloud_logs/redaction.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/scope.h"
#include "support/logger_cell.h"

namespace framewell::cloud_logs::redact {
namespace {

struct RedactCase {
  const char* name;
  // Handed to `redact` as they are, so the eight-byte minimum of `remember_secret` plays no part
  // in the table.
  std::vector<std::string> secrets;
  std::string message;
  std::string expected;
};

// Must stay above `kCases`: both are built at start-up, in the order they stand in, and the
// table's entries copy these strings.
const std::string kNoBreakSpace = "\u00A0";
const std::string kIdeographicSpace = "\u3000";

// In the first case the bearer pattern turns "Bearer abc" into "Bearer [REDACTED]", then the name
// pattern takes the word "Bearer" as the value of "authorization", which gives two masks. In the
// case of the ordered secrets, "abcdefgh-tail" becomes "[REDACTED]-tail", which is itself the
// second secret, so one mask is left. The literal after \xFF is split because a hex escape would
// otherwise take in the letters "def" as further digits.
const RedactCase kCases[] = {
    {"a header: the token by the bearer pattern, then the word by the name pattern",
     {},
     "authorization: Bearer abc",
     "authorization: [REDACTED] [REDACTED]"},
    {"a bearer token keeps the word and its white space, in any case",
     {},
     "sent BEARER  abc.def-123; next",
     "sent BEARER  [REDACTED]; next"},
    {"a no-break space after Bearer counts as white space",
     {},
     "Bearer" + kNoBreakSpace + "tok123",
     "Bearer" + kNoBreakSpace + "[REDACTED]"},
    {"a Unicode space ends the token",
     {},
     "Bearer tok" + kIdeographicSpace + "rest",
     "Bearer [REDACTED]" + kIdeographicSpace + "rest"},
    {"Bearer inside a word is no bearer token", {}, "xBearer abc", "xBearer abc"},
    {"nor after a non-ASCII letter", {}, "\u00E9Bearer abc", "\u00E9Bearer abc"},
    {"JSON keys in any case keep their quotes",
     {},
     R"({"Access_Token":"a1","REFRESH_TOKEN":"r1","api_key":"k1","API-Key":"k2",)"
     R"("apikey":"k3","Authorization":"v","PassWord":"p","secret":"s","user":"bob"})",
     R"({"Access_Token":"[REDACTED]","REFRESH_TOKEN":"[REDACTED]","api_key":"[REDACTED]",)"
     R"("API-Key":"[REDACTED]","apikey":"[REDACTED]","Authorization":"[REDACTED]",)"
     R"("PassWord":"[REDACTED]","secret":"[REDACTED]","user":"bob"})"},
    {"a name with an equals sign and blanks",
     {},
     "password = hunter2, ok",
     "password = [REDACTED], ok"},
    {"a URL loses its user information, query and fragment",
     {},
     "GET https://user:pw@host.example/path?token=abc#frag done",
     "GET https://[REDACTED]@host.example/path?[REDACTED] done"},
    {"a fragment alone", {}, "http://host/a#section x", "http://host/a?[REDACTED] x"},
    {"a URL without query or user information stays",
     {},
     "https://host.example/path",
     "https://host.example/path"},
    {"a JSON Web Token",
     {},
     "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_part end",
     "id [REDACTED] end"},
    {"a JSON Web Token inside a word stays", {}, "xeyJa.b.c", "xeyJa.b.c"},
    {"a JSON Web Token after a non-ASCII letter stays", {}, "\u00E9eyJa.b.c", "\u00E9eyJa.b.c"},
    {"a JSON Web Token after non-ASCII punctuation goes", {}, "\u00BBeyJa.b.c", "\u00BB[REDACTED]"},
    {"a remembered secret, every occurrence",
     {"s3cr3t-value"},
     "a s3cr3t-value b s3cr3t-values3cr3t-value",
     "a [REDACTED] b [REDACTED][REDACTED]"},
    {"remembered secrets do not overlap", {"aaaaaaaa"}, "aaaaaaaaaa", "[REDACTED]aa"},
    {"secrets apply in the order remembered",
     {"abcdefgh", "[REDACTED]-tail"},
     "abcdefgh-tail",
     "[REDACTED]"},
    {"a remembered secret goes before the patterns could cut it apart",
     {"https://h.example/?k=v12345"},
     "link https://h.example/?k=v12345 sent",
     "link [REDACTED] sent"},
    {"invalid UTF-8 cannot hide the end of a token",
     {},
     "Bearer abc\xFF"
     "def rest",
     "Bearer [REDACTED] rest"},
    {"nothing to redact",
     {},
     "Recorder starting: version=11.4.0",
     "Recorder starting: version=11.4.0"},
    {"empty", {}, "", ""},
};

TEST(Redaction, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.message, c.secrets), c.expected);
  }
}

TEST(Redaction, ThePatternsAreCompiledOnceInOrder) {
  EXPECT_EQ(PATTERNS().size(), 5u);
  // Equal addresses show that both calls return the same vector, so the expressions are not
  // compiled again for each message.
  EXPECT_EQ(&PATTERNS(), &PATTERNS());
}

class RememberedRedaction : public ::testing::Test {
 protected:
  // The logger cell outlives a single test, so a logger left by an earlier one would bring its
  // secrets along.
  void SetUp() override { support::empty_logger_cell(); }
  void TearDown() override { support::empty_logger_cell(); }
};

TEST_F(RememberedRedaction, UsesTheLoggersSecretsOfEightBytesOrMore) {
  // Before the cloud logger exists only the patterns apply.
  EXPECT_EQ(redact_message("key abcdefgh password=x"), "key abcdefgh password=[REDACTED]");

  // The logger has to be installed before `remember_secret` is called, because that function
  // returns at once without one. A queue of one command is enough, as nothing here sends an event.
  ASSERT_TRUE(install_logger(std::make_shared<CloudLogs>(
      "/tmp/cloud-logs.failures", "run-id", std::make_shared<QueueChannel>(1),
      std::make_shared<std::atomic<std::uint64_t>>(0))));
  remember_secret("1234567");   // 7 bytes: not remembered
  remember_secret("abcdefgh");  // 8 bytes
  // The seven-byte text stays readable because it was not remembered and no pattern matches a bare
  // number.
  EXPECT_EQ(redact_message("1234567 abcdefgh"), "1234567 [REDACTED]");
}

}  // namespace
}  // namespace framewell::cloud_logs::redact
