/*
 * Pins down parse() from two sides: a table compares whole links with the form they must be
 * written back in, and a second test looks at the separate fields. The table also feeds each
 * accepted result through parse() again, so the written form has to be stable. Both tests call
 * parse() directly and share no state.
 */
#include "deep_link/url.h"

#include <gtest/gtest.h>

namespace framewell::deep_link_url {
namespace {

TEST(DeepLinkUrl, WritesLinksBackAsABrowserWould) {
  struct Case {
    const char* name;
    const char* input;
    // nullopt means parse() has to refuse the input.
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"already normal", "velto-recorder://clock-in?token=a", "velto-recorder://clock-in?token=a"},
      {"scheme lowered, host kept", "VELTO-Recorder://Clock-In/", "velto-recorder://Clock-In/"},
      {"blanks in query and fragment encoded", "x-y://h?a b#c d", "x-y://h?a%20b#c%20d"},
      {"quote and angle brackets in query", "x-y://h?\"<>", "x-y://h?%22%3C%3E"},
      {"non-ASCII encoded", "x-y://h?\xc3\xa9", "x-y://h?%C3%A9"},
      {"invalid UTF-8 read as U+FFFD", "x-y://h?\xff", "x-y://h?%EF%BF%BD"},
      {"surrounding controls trimmed, tabs dropped", " \x01x-y://h\t/p\n ", "x-y://h/p"},
      {"empty port dropped", "x-y://h:/", "x-y://h/"},
      {"leading zeros of port dropped", "x-y://h:0080", "x-y://h:80"},
      {"empty credentials dropped", "x-y://:@h", "x-y://h"},
      {"credentials kept, encoded", "x-y://a b:c@h", "x-y://a%20b:c@h"},
      {"last @ separates the host", "x-y://a@b@h", "x-y://a%40b@h"},
      {"dot segments collapse", "x-y://h/a/./b/../c", "x-y://h/a/c"},
      {"encoded dots are dots", "x-y://h/a/%2E%2e/c", "x-y://h/c"},
      {"opaque path", "x-y:opaque path?q", "x-y:opaque path?q"},
      {"no host but a path", "x-y:/p", "x-y:/p"},
      {"empty host", "x-y:///p", "x-y:///p"},
      {"path that would read as a host", "x-y:/.//p", "x-y:/.//p"},
      {"IPv6 host compressed", "x-y://[0:0:0:0:0:0:0:1]/", "x-y://[::1]/"},
      {"IPv6 with IPv4 tail", "x-y://[::ffff:1.2.3.4]", "x-y://[::ffff:102:304]"},
      {"percent escape in host kept", "x-y://clock%2Din", "x-y://clock%2Din"},
      {"special scheme kept as written", "HTTPS://Example.com/a b", "https://Example.com/a b"},
      {"no scheme", "//h/p", std::nullopt},
      {"scheme must start with a letter", "1x://h", std::nullopt},
      {"bad scheme character", "x_y://h", std::nullopt},
      {"port out of range", "x-y://h:65536", std::nullopt},
      {"port not a number", "x-y://h:8a", std::nullopt},
      {"port without host", "x-y://:80", std::nullopt},
      {"credentials without host", "x-y://a@/p", std::nullopt},
      {"forbidden host character", "x-y://a<b", std::nullopt},
      {"blank in host", "x-y://a b", std::nullopt},
      {"unclosed IPv6", "x-y://[::1", std::nullopt},
      {"malformed IPv6", "x-y://[1:::2]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse(c.input);
    // A mismatch here leaves the whole test, so later rows do not run; past it, url and c.href are
    // either both set or both empty, which makes *c.href valid below.
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href, *c.href);
      // Reading a link back gives the same link.
      auto again = parse(url->href);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->href, url->href);
    }
  }
}

TEST(DeepLinkUrl, SplitsTheParts) {
  auto url = parse("velto-recorder://u:p@clock-in:7/x?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "velto-recorder");
  EXPECT_EQ(url->host, "clock-in");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->port, 7);
  EXPECT_EQ(url->path, "/x");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  // A lone "#" gives a fragment that is present but empty, while the query, whose separator is
  // missing, stays nullopt.
  auto bare = parse("velto-recorder://clock-in#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, "");

  auto opaque = parse("velto-recorder:clock-in");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, std::nullopt);
}

}  // namespace
}  // namespace framewell::deep_link_url
