#include "platform/crash_reporting/dsn.h"

#include <gtest/gtest.h>

namespace framewell::crash_reporting {
namespace {

TEST(Dsn, ParsesTheServiceAddress) {
  struct Case {
    const char* text;
    const char* envelope_url;
    const char* auth;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.io/4501",
       "https://o1.ingest.example.io/api/4501/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123"},
      {"https://abc:shh@example.io:8443/sub/path/77/",
       "https://example.io:8443/sub/path/api/77/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=shh"},
      {"http://key@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=key"},
      {"HTTP://key@localhost/5", "http://localhost/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn.has_value()) << dsn.error();
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    EXPECT_EQ(dsn->auth_header("c/1"), c.auth);
  }
}

TEST(Dsn, RefusesWhatIsNoDsnAndPlainHttpToAnotherMachine) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a dsn", "invalid url: no scheme"},
      {"ftp://key@example.io/1", "unsupported scheme ftp"},
      {"https://example.io/1", "missing public key"},
      {"https://:secret@example.io/1", "missing public key"},
      {"https://key@example.io/", "missing project id"},
      {"https://key@example.io", "missing project id"},
      {"https://key@example.io:99999/1", "invalid port"},
      {"https://key@/1", "invalid url: no host"},
      {"http://key@example.io/1",
       "the crash-report address must use https unless it is on this machine"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto dsn = parse_dsn(text);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error(), error);
  }
}

}  // namespace
}  // namespace framewell::crash_reporting
