/*
 * Checks the client's address rules, its authenticated requests, and the helpers that shorten or
 * vet what servers send back. Nothing is sent: clients are built, but only their addresses and
 * request objects are read, and replies are made by hand with `reply`. Most tests run a table of
 * cases under `SCOPED_TRACE`, so a failure names its row. The repeated-field test also runs
 * `parse_ack` and `json::parse`, to tie the early scan to what they report for the same body.
 */
#include "sync/recording_system_client/client.h"

#include <array>

#include <gtest/gtest.h>

#include "base/text/json_nesting.h"
#include "sync/recording_system_client/upload_ack.h"

namespace framewell::sync::recording_system_client {
namespace {

using http_client::Header;
using http_client::Response;

TEST(WorkspaceSyncCreate, ShortensTheAddressAndBuildsEndpoints) {
  struct Case {
    const char* input;
    const char* workspace_url;
  };
  const Case cases[] = {
      {"https://workspace.example.com/", "https://workspace.example.com"},
      {"https://workspace.example.com///", "https://workspace.example.com"},
      {"https://workspace.example.com/base/", "https://workspace.example.com/base"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://", "https:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto sync = WorkspaceSync::create(c.input, "api-key");
    ASSERT_TRUE(sync.has_value()) << sync.error();
    EXPECT_EQ(sync->workspace_url(), c.workspace_url);
    EXPECT_EQ(sync->sync_url(), std::string(c.workspace_url) + "/api/framewell/sync");
    EXPECT_EQ(sync->checkpoint_url(),
              std::string(c.workspace_url) + "/api/framewell/checkpoint-v2");
    EXPECT_EQ(sync->telemetry_url(), std::string(c.workspace_url) + "/api/framewell/telemetry");
    EXPECT_EQ(sync->api_key(), "api-key");
  }
}

TEST(WorkspaceSyncCreate, RefusesOtherSchemesAndClearTextToRemoteHosts) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"HTTPS://workspace.example.com", "Workspace URL must use HTTP or HTTPS"},
      {" https://workspace.example.com", "Workspace URL must use HTTP or HTTPS"},
      {"ftp://workspace.example.com", "Workspace URL must use HTTP or HTTPS"},
      {"workspace.example.com", "Workspace URL must use HTTP or HTTPS"},
      {"http://workspace.example.com", "Workspace URL must use HTTPS"},
      {"http://10.0.0.5:3000/", "Workspace URL must use HTTPS"},
      // Shortened to "http:", its requests would go to the host "api" in clear text.
      {"http://", "Workspace URL must use HTTPS"},
      {"http://127.0.0.1.evil.example/", "Workspace URL must use HTTPS"},
      {"http://127.0.0.1@evil.example/", "Workspace URL must use HTTPS"},
      {"http://localhost.evil.example/", "Workspace URL must use HTTPS"},
      {"http://localhost:3000", nullptr},
      {"http://LOCALHOST", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.200.3.4:9/", nullptr},
      {"http://[::1]:3000", nullptr},
      {"https://workspace.example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto sync = WorkspaceSync::create(c.input, "api-key");
    if (c.error == nullptr) {
      EXPECT_TRUE(sync.has_value()) << sync.error();
    } else {
      ASSERT_FALSE(sync.has_value());
      EXPECT_EQ(sync.error(), c.error);
    }
  }
}

TEST(WorkspaceSync, AuthenticatedPostCarriesKeyAndBearer) {
  auto sync = WorkspaceSync::create("https://workspace.example.com", "api-key-1");
  ASSERT_TRUE(sync.has_value());
  auto request = sync->authenticated_post(sync->endpoint_url(kSessionsPath), "token-123456");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://workspace.example.com/api/framewell/sessions");
  // Exactly two: the content type and body are left to the caller, and a header added in
  // `authenticated_post` would reach every request started there.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "x-api-key");
  EXPECT_EQ(request.headers[0].value, "api-key-1");
  // The bearer token is marked sensitive and the API key is not; both flags are pinned, so a
  // change to either shows up here.
  EXPECT_FALSE(request.headers[0].sensitive);
  EXPECT_EQ(request.headers[1].name, "Authorization");
  EXPECT_EQ(request.headers[1].value, "Bearer token-123456");
  EXPECT_TRUE(request.headers[1].sensitive);
}

Response reply(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(RequireSuccessResponse, MapsStatusesToTheirTexts) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* context;
    const char* error;  // nullptr: the reply passes
  };
  // The "token expired" rows differ in status: 401 gives the AUTH_EXPIRED text without the
  // context, 500 keeps context and reason. 299 is the last status that passes, 302 shows that a
  // redirect does not, and 599 shows the reason text for a status without a known name.
  const Case cases[] = {
      {"204 passes", 204, "", "Sync ingest failed", nullptr},
      {"299 passes", 299, "", "Sync ingest failed", nullptr},
      {"redirect fails with the context", 302, "moved", "Session manifest upload failed",
       "Session manifest upload failed (302 Found): moved"},
      {"401 ignores the context", 401, "token expired", "Telemetry upload failed",
       "AUTH_EXPIRED: token expired"},
      {"401 with an empty body", 401, "", "x", "AUTH_EXPIRED: <empty response>"},
      {"500 names context and reason", 500, "token expired", "Telemetry upload failed",
       "Telemetry upload failed (500 Internal Server Error): token expired"},
      {"unknown status", 599, " oops ", "Ctx", "Ctx (599 <unknown status code>): oops"},
      {"markup body", 404, "<!DOCTYPE html><p>nope</p>", "Ctx",
       "Ctx (404 Not Found): <html response \xE2\x80\x94 the endpoint may not exist on this "
       "server>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = WorkspaceSync::require_success_response(reply(c.status, c.body), c.context);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->status, c.status);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// With `body_error` set, reading the text fails and an empty string takes its place: a connection
// lost in the body must not hide that the session has expired.
TEST(RequireSuccessResponse, UnreadableBodyCountsAsEmpty) {
  Response response = reply(401, "");
  response.body_error = "connection reset";
  auto result = WorkspaceSync::require_success_response(std::move(response), "Ctx");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "AUTH_EXPIRED: <empty response>");
}

TEST(SummarizeErrorBody, ShortensTrimsAndHidesMarkup) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  std::string three_hundred_multibyte;
  // Each of these characters takes two bytes, so 300 make 600 bytes: a limit counted in bytes
  // would cut this text in half.
  for (int i = 0; i < 300; ++i) three_hundred_multibyte += e_acute;
  const std::string html_text =
      "<html response \xE2\x80\x94 the endpoint may not exist on this server>";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // At 300 characters the text is unchanged; at 301 the last one gives way to an ellipsis. The
  // second row holds an em space and a no-break space, which an ASCII-only trim would leave in
  // place.
  const Case cases[] = {
      {"blanks and line breaks", " \n\t \r\n ", "<empty response>"},
      {"Unicode white space only", "\xE2\x80\x83\xC2\xA0", "<empty response>"},
      {"trimmed", "  bad request \n", "bad request"},
      {"doctype after white space", "\n  <!DOCTYPE html><html></html>", html_text},
      {"exactly 300 characters", std::string(300, 'x'), std::string(300, 'x')},
      {"301 characters", std::string(301, 'x'), std::string(300, 'x') + ellipsis},
      {"300 multi-byte characters", three_hundred_multibyte, three_hundred_multibyte},
      {"301 multi-byte characters", three_hundred_multibyte + e_acute,
       three_hundred_multibyte + ellipsis},
  };
  // Counted in bytes: the dash takes three, so the text has 59 characters.
  EXPECT_EQ(html_text.size(), 61u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_error_body(c.body), c.expected);
  }
}

TEST(SummarizeStorageReply, NoFormOfReplyBringsTheSignatureAlong) {
  const std::string bom = "\xEF\xBB\xBF";
  // The three secrets lie outside Code and Message, in elements the summary does not copy, so the
  // text expected for this document holds no "[REDACTED]".
  const std::string s3_error =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>The request signature we calculated does not match the signature you "
      "provided.</Message><AWSAccessKeyId>AKIASECRETKEY1</AWSAccessKeyId>"
      "<SignatureProvided>5ecret5ig</SignatureProvided><CanonicalRequest>PUT /k "
      "X-Amz-Credential=AKIASECRETKEY1%2F20240101&amp;X-Amz-Security-Token=5ecretT0k"
      "</CanonicalRequest></Error>";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Rows that begin with '<' once a byte-order mark is skipped are rebuilt from their masked Code
  // and Message. The others are masked whole and keep their wording, including the one with an
  // element after "403 Forbidden", since that text does not begin with '<'. In the ExpiredToken
  // row the two parts are masked apart, so only the value after "token:" is hidden.
  const Case cases[] = {
      {"XML after a byte-order mark", bom + "\n" + s3_error,
       "SignatureDoesNotMatch: The request signature we calculated does not match the "
       "signature you provided."},
      {"plain XML", s3_error,
       "SignatureDoesNotMatch: The request signature we calculated does not match the "
       "signature you provided."},
      {"XML whose message quotes a signature",
       "<Error><Code>ExpiredToken</Code><Message>token: 5ecretT0k</Message></Error>",
       "ExpiredToken: token: [REDACTED]"},
      {"JSON",
       R"({"error":"AccessDenied","X-Amz-Signature":"5ecret5ig","GoogleAccessId":"AKIASECRETKEY1"})",
       R"({"error":"AccessDenied","X-Amz-Signature":"[REDACTED]","GoogleAccessId":"[REDACTED]"})"},
      {"plain text", "Forbidden\nX-Amz-Signature: 5ecret5ig\nx-amz-security-token: 5ecretT0k",
       "Forbidden\nX-Amz-Signature: [REDACTED]\nx-amz-security-token: [REDACTED]"},
      {"name=value",
       "denied: https://b.example/k?X-Amz-Credential=AKIASECRETKEY1%2F1&X-Amz-Signature=5ecret5ig",
       "denied: https://b.example/k?X-Amz-Credential=[REDACTED]&X-Amz-Signature=[REDACTED]"},
      {"XML elements after other text",
       "403 Forbidden <AWSAccessKeyId>AKIASECRETKEY1</AWSAccessKeyId>",
       "403 Forbidden <AWSAccessKeyId>[REDACTED]</AWSAccessKeyId>"},
      {"text after a byte-order mark", bom + "Signature=5ecret5ig", "Signature=[REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string summary = summarize_storage_reply(c.body);
    EXPECT_EQ(summary, c.expected);
    for (const char* secret : {"5ecret5ig", "5ecretT0k", "AKIASECRETKEY1"})
      EXPECT_EQ(summary.find(secret), std::string::npos) << secret;
  }
  // A secret past the 300 characters kept is cut off; one before them is masked.
  const std::string long_text = std::string(290, 'x') + " token=5ecretT0k" + std::string(50, 'y');
  EXPECT_EQ(summarize_storage_reply(long_text).find("5ecret"), std::string::npos);
}

// The search for a repeated field reads no deeper than the parse allows; what lies past a
// member nested too deep is refused by the parse that follows, with the reason.
TEST(RepeatedTopLevelField, ReadsNoDeeperThanTheNestingLimit) {
  // Balanced arrays: 2 gives "[[]]". The object around them takes one level itself, so `arrays(n)`
  // as a member reaches depth n + 1.
  const auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    const char* name;
    std::string body;
    bool repeated;
    bool parses;
  };
  // With MAX_NESTING - 2 arrays the depth peaks one below the limit and the scan goes on to the
  // second key. One more array reaches the limit, the scan stops, and the repeat behind it is not
  // seen. The 100,000 arrays are left open, yet the nesting is refused before the end of the input
  // matters. In the last row the repeat comes first, so the scan has its answer before the deep
  // member.
  const Case cases[] = {
      {"repeated after a member within the limit",
       R"({"accepted_ids":)" + arrays(json::MAX_NESTING - 2) + R"(,"accepted_ids":[]})", true,
       true},
      {"repeated after a member at the limit",
       R"({"accepted_ids":)" + arrays(json::MAX_NESTING - 1) + R"(,"accepted_ids":[]})", false,
       false},
      {"repeated after 100,000 open arrays",
       R"({"x":)" + std::string(100'000, '[') + R"(,"accepted_ids":[],"accepted_ids":[]})", false,
       false},
      {"repeated before the deep member",
       R"({"accepted_ids":[],"accepted_ids":[],"x":)" + arrays(200) + "}", true, false},
  };
  static constexpr std::array<std::string_view, 1> kFields = {"accepted_ids"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeats_top_level_field(c.body, kFields), c.repeated);
    // Each row is refused here; only the reason differs. A repeat that was seen is reported ahead
    // of the nesting, as the last row shows, where both apply.
    auto ack = parse_ack(c.body);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error(),
              c.repeated ? "duplicate field `accepted_ids`" : std::string(json::NESTING_REFUSED));
    // The plain parse accepts repeated keys, so the first row parses although `parse_ack` refuses
    // it.
    EXPECT_EQ(json::parse(c.body).has_value(), c.parses);
  }
}

TEST(ResponseIdentifier, KeepsOnlySafeValues) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string expected;
  };
  const std::string allowed_256(256, 'a');
  // A header that is present but empty gives an empty text, while a missing one gives
  // "unavailable". A single refused character discards the whole value; nothing is stripped or
  // replaced. The lookup stops at the first match, so a second header of the same name does not
  // count.
  const Case cases[] = {
      {"missing header", {}, "unavailable"},
      {"empty value", {{"x-request-id", "", false}}, ""},
      {"allowed characters", {{"x-request-id", "abc-123/X=Y", false}}, "abc-123/X=Y"},
      {"name compared without case", {{"X-Request-Id", "id.1:2_3", false}}, "id.1:2_3"},
      {"blank", {{"x-request-id", "a b", false}}, "unavailable"},
      {"semicolon", {{"x-request-id", "a;b", false}}, "unavailable"},
      {"tab", {{"x-request-id", "a\tb", false}}, "unavailable"},
      {"non-ASCII", {{"x-request-id", "caf\xC3\xA9", false}}, "unavailable"},
      {"256 characters", {{"x-request-id", allowed_256, false}}, allowed_256},
      {"257 characters", {{"x-request-id", allowed_256 + "a", false}}, "unavailable"},
      {"first of several values",
       {{"x-request-id", "first", false}, {"x-request-id", "second", false}},
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response_identifier(c.headers, "x-request-id"), c.expected);
  }
}

}  // namespace
}  // namespace framewell::sync::recording_system_client
