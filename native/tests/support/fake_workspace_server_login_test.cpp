/*
 * Drives the /login page over real HTTP, as a browser would, against a server seeded with two
 * accounts. Each test sends a destination with a GET or a posted form, then checks the page that
 * comes back and the tokens the model says it delivered. On success the link is cut out of the
 * page and given to the agent's own callback parser, so the page and the parser are held to the
 * same format. The refusal tests also check that no token was handed out.
 */
#include "support/fake_workspace_server_login.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "deep_link/auth.h"
#include "support/fake_workspace_server.h"
#include "support/workspace_model.h"

namespace framewell::test_support {
namespace {

constexpr const char* kReturnLink =
    "velto-recorder://callback?state=0b7e2c1a-5d4f-4c3b-9a8e-1f2d3c4b5a69";
// An address that must come out of every page as text, never as markup.
constexpr const char* kOddEmail = "o'hara+<b>x</b>@velto.test";

// Keeps a whole destination inside one parameter: a raw "&" or "#" in it would otherwise end the
// value before the server saw the rest.
std::string encoded(std::string_view text) {
  return httplib::detail::encode_query_param(std::string(text));
}

class BrowserSignInTest : public ::testing::Test {
 protected:
  // The assertions end a test here if the server has no port or the model turns the accounts down,
  // before any request could fail for that reason.
  void SetUp() override {
    ASSERT_TRUE(server.is_listening());
    ASSERT_TRUE(server.model().seed(
        {{"accounts",
          {{{"email", kOddEmail}, {"password", "demo-pass"}, {"user_id", "user-demo"}},
           {{"email", "second@velto.test"},
            {"password", "second-pass"},
            {"user_id", "user-2"}}}}}));
  }

  httplib::Result post_form(const std::string& form) {
    return client.Post("/login", form, "application/x-www-form-urlencoded");
  }

  // The return link a signed-in page offers, as the browser reads its href.
  static std::string offered_link(const std::string& page) {
    // The backslash before the last quote in the pattern only keeps the raw string from ending
    // early, as a parenthesis followed by a quote would close it; the expression still matches a
    // plain quote.
    std::smatch found;
    if (!std::regex_search(page, found, std::regex(R"(id="return-link" href="([^"]*)\")"))) {
      return {};
    }
    // Undoing "&amp;" is enough here: the session values are percent-encoded and the test's return
    // link holds no character that needs escaping.
    return std::regex_replace(found[1].str(), std::regex("&amp;"), "&");
  }

  // Must stay declared before the client, whose initializer asks it for the address.
  FakeWorkspaceServer server;
  httplib::Client client{server.base_url()};
};

TEST_F(BrowserSignInTest, ShowsTheFormOnlyForTheAgentsReturnLinkAndEscapesWhatItEchoes) {
  auto form = client.Get("/login?destination=" + encoded(kReturnLink));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The return link has nothing to escape, so it can be looked for word for word in the hidden
  // field.
  EXPECT_NE(form->body.find(std::string("value=\"") + kReturnLink + "\""), std::string::npos);
  EXPECT_NE(
      form->body.find("Continue as the demo user (o&apos;hara+&lt;b&gt;x&lt;/b&gt;@velto.test)"),
      std::string::npos)
      << form->body;
  // The template has no such tag of its own, so finding one would mean the e-mail got through as
  // markup.
  EXPECT_EQ(form->body.find("<b>"), std::string::npos);

  // Anything but the agent's own sign-in return link is refused, and not shown back.
  for (const std::string& destination : std::vector<std::string>{
           "", "https://elsewhere.example/steal", "velto-recorder://clock-in?token=t",
           "velto-recorder://callback?state=", "velto-recorder://callback?state=abc&next=x",
           "velto-recorder://callback?state=abc#access_token=x",
           "velto-recorder://callback?state=\"><script>alert(1)</script>",
           "VELTO-RECORDER://callback?state=abc",
           std::string(kReturnLink) + std::string(120, 'a')}) {
    // The last destination has only allowed characters but a state of 36 + 120 = 156, over the
    // limit of 128; the upper-case one fails because the prefix is compared exactly.
    SCOPED_TRACE(destination);
    auto refused = client.Get("/login?destination=" + encoded(destination));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body.find("<script>"), std::string::npos);
    // The demo button needs no password, so the destination is the only thing left to refuse.
    auto posted = post_form("demo=1&destination=" + encoded(destination));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 400);
  }
  // Neither the GETs nor the posts above may have opened a session.
  EXPECT_TRUE(server.model().delivered().access_tokens.empty());
}

TEST_F(BrowserSignInTest, HandsTheSessionBackThroughTheReturnLinkTheAgentReads) {
  struct Case {
    const char* name;
    std::string form;
    const char* user_id;
    const char* email;
  };
  // The first case also sends the odd e-mail through both encodings: "+" has to travel as %2B and
  // "<" as %3C for the parser to give back the same address.
  const Case cases[] = {
      {"the demo button", "demo=1", "user-demo", kOddEmail},
      {"an account's e-mail and password", "email=second%40velto.test&password=second-pass",
       "user-2", "second@velto.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post_form(c.form + "&destination=" + encoded(kReturnLink));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const std::string link = offered_link(reply->body);
    // The session must follow as a fragment directly after the unchanged return link.
    ASSERT_TRUE(link.starts_with(std::string(kReturnLink) + "#")) << reply->body;
    EXPECT_NE(reply->body.find("http-equiv=\"refresh\""), std::string::npos);

    const auto callback = deep_link_auth::parse_callback(link);
    ASSERT_TRUE(callback) << link;
    const auto delivered = server.model().delivered();
    EXPECT_EQ(callback->state, "0b7e2c1a-5d4f-4c3b-9a8e-1f2d3c4b5a69");
    // Both cases run against one model, so the tokens of the current sign-in are the last ones
    // delivered.
    EXPECT_EQ(callback->access_token, delivered.access_tokens.back());
    EXPECT_EQ(callback->refresh_token, delivered.refresh_tokens.back());
    EXPECT_EQ(callback->user_id, c.user_id);
    EXPECT_EQ(callback->email, c.email);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Seconds since the epoch, with more than ten minutes left.
    EXPECT_GT(callback->expires_at, now + 600);

    // The session is the server's current one: the agent's requests with it are accepted.
    httplib::Headers bearer{{"Authorization", "Bearer " + callback->access_token}};
    auto sync = client.Post("/api/framewell/checkpoint-v2", bearer, "{}", "application/json");
    ASSERT_TRUE(sync);
    // Only a refusal of the token matters; what the endpoint makes of the bare "{}" is left open.
    EXPECT_NE(sync->status, 401);
  }
}

TEST_F(BrowserSignInTest, AWrongPasswordShowsTheFormAgainAndHandsOutNothing) {
  auto reply =
      post_form("email=second%40velto.test&password=nope&destination=" + encoded(kReturnLink));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_NE(reply->body.find("Wrong e-mail or password."), std::string::npos);
  EXPECT_NE(reply->body.find("name=\"password\""), std::string::npos);
  // The form shown again still carries the return link in its hidden field, so the search includes
  // the "#" that only a link with a session has.
  EXPECT_EQ(
      reply->body.find("velto-recorder://callback?state=0b7e2c1a-5d4f-4c3b-9a8e-1f2d3c4b5a69#"),
      std::string::npos);
  EXPECT_TRUE(server.model().delivered().access_tokens.empty());
}

}  // namespace
}  // namespace framewell::test_support
