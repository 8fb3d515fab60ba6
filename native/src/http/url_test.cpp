/*
 * Table-driven checks of the URL functions: each row pairs an input with its expected result, and
 * a loop runs the rows through the function under test. SCOPED_TRACE adds the row's name, or the
 * address itself, to a failure message, since the rows of a table share their assertion lines. The
 * inputs are literals and are only parsed, so no host is contacted.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace framewell::http_client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The escape rows pin the order of work: "a=1%262" has to be split first and decoded second, which
// gives one pair with the value "1&2".
TEST(FormUrlencoded, SplitsAndDecodesPairs) {
  struct Case {
    const char* name;
    const char* input;
    // Compared as a vector, so the order of the pairs counts as well as their content.
    Pairs expected;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"plain pairs in order", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"name without =", "flag&a=1", {{"flag", ""}, {"a", "1"}}},
      {"split at the first =", "a=b=c", {{"a", "b=c"}}},
      {"plus is a blank", "a+b=c+d", {{"a b", "c d"}}},
      {"percent escapes decoded",
       "X-Amz-SignedHeaders=host%3Bx-amz-acl",
       {{"X-Amz-SignedHeaders", "host;x-amz-acl"}}},
      {"encoded plus stays a plus", "a=%2B", {{"a", "+"}}},
      {"lower-case hex", "a=%3b", {{"a", ";"}}},
      {"malformed escapes stay as written", "a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
      {"encoded ampersand does not split", "a=1%262", {{"a", "1&2"}}},
      {"invalid UTF-8 replaced", "a=%FF", {{"a", "\xef\xbf\xbd"}}},
      {"UTF-8 escapes decoded", "a=%C3%A9", {{"a", "\xc3\xa9"}}},
      {"empty name", "=v", {{"", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.expected);
  }
}

TEST(AbsoluteUrl, ParsesQueryOfAbsoluteAddresses) {
  struct Case {
    const char* name;
    const char* input;
    bool parses;
    // Looked at only when the address parses; nullopt then means that it has no query.
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"no query", "https://storage.example.com/bucket/key", true, std::nullopt},
      {"query", "https://s.example.com/k?a=1&b=2", true, "a=1&b=2"},
      {"fragment is not query", "https://s.example.com/k?a=1#frag", true, "a=1"},
      {"surrounding blanks ignored", "  https://s.example.com/k?a=1 \n", true, "a=1"},
      {"tabs and line breaks inside dropped", "https://s.exa\tmple.com/k?a=\n1", true, "a=1"},
      {"blank inside query", "https://s.example.com/k?a=1 2", true, "a=1 2"},
      {"other scheme", "velto-recorder://auth/callback?code=x", true, "code=x"},
      {"relative address", "/bucket/key?a=1", false, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"no host", "https://", false, std::nullopt},
      {"bad port", "https://s.example.com:99999999/k", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_absolute_url(c.input);
    // A mismatch leaves the whole test, so the rows after it do not run.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(parsed->query, c.query);
    }
  }
}

TEST(AbsoluteUrl, GivesSchemeHostAndPath) {
  auto parsed = parse_absolute_url("velto-recorder://auth/callback?x=1");
  // Has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->scheme, "velto-recorder");
  // Under a custom scheme too, the text after "//" is the host and not the start of the path.
  EXPECT_EQ(parsed->host, "auth");
  EXPECT_EQ(parsed->path, "/callback");
}

TEST(AddressCheck, HttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    AddressCheck expected;
  };
  const Case cases[] = {
      {"https://storage.example.com/b/k?X-Amz-Signature=s", AddressCheck::Allowed},
      {"HTTPS://storage.example.com/", AddressCheck::Allowed},
      {"http://127.0.0.1:8080/k", AddressCheck::Allowed},
      {"http://127.9.8.7/k", AddressCheck::Allowed},
      {"http://localhost/k", AddressCheck::Allowed},
      {"http://LocalHost:3000", AddressCheck::Allowed},
      {"http://[::1]:3000/k", AddressCheck::Allowed},
      {"http://storage.example.com/k", AddressCheck::NotHttps},
      {"http://10.0.0.5/k", AddressCheck::NotHttps},
      {"http://128.0.0.1/k", AddressCheck::NotHttps},
      {"http://127.0.0.1.evil.example/k", AddressCheck::NotHttps},
      {"http://localhost.evil.example/k", AddressCheck::NotHttps},
      {"http://127.0.0.1@evil.example/k", AddressCheck::NotHttps},
      {"ftp://storage.example.com/k", AddressCheck::NotHttps},
      {"file:///etc/passwd", AddressCheck::Unparsable},
      {"https://", AddressCheck::Unparsable},
      {"storage.example.com/k", AddressCheck::Unparsable},
      {"not an address", AddressCheck::Unparsable},
      {"", AddressCheck::Unparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_https_unless_loopback(c.url), c.expected);
  }
}

}  // namespace
}  // namespace framewell::http_client
