#include "http/url.h"

#include <gtest/gtest.h>

namespace framewell::http_client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, SplitsAndDecodesPairs) {
  struct Case {
    const char* name;
    const char* input;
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
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(parsed->query, c.query);
    }
  }
}

TEST(AbsoluteUrl, GivesSchemeHostAndPath) {
  auto parsed = parse_absolute_url("velto-recorder://auth/callback?x=1");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->scheme, "velto-recorder");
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

TEST(MaskSigningSecrets, HidesWhatSignsARequestInEveryFormAndNothingElse) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // name=value
      {"S3 address",
       "put https://b.s3.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1"
       "&X-Amz-Security-Token=tok&X-Amz-Signature=abc failed",
       "put https://b.s3.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=[REDACTED]"
       "&X-Amz-Security-Token=[REDACTED]&X-Amz-Signature=[REDACTED] failed"},
      {"quoted, value ends at the quote", "\"x-goog-signature=s1\"",
       "\"x-goog-signature=[REDACTED]\""},
      {"empty value", "Signature=&a=1", "Signature=[REDACTED]&a=1"},
      {"other parameters and plain text kept", "a=1&expires=2 token bucket",
       "a=1&expires=2 token bucket"},
      {"an attribute's quoted value", "<Error token=\"t 1\" kind='x'>",
       "<Error token=\"[REDACTED]\" kind='x'>"},
      {"blanks around the sign, a list after", "Credential = AKIA/1/s3, SignedHeaders=host",
       "Credential = [REDACTED], SignedHeaders=host"},
      {"an escaped address inside another", "next=https%3A%2F%2Fb%2Fk%3FX-Goog-Signature%3Dab12",
       "next=https%3A%2F%2Fb%2Fk%3FX-Goog-Signature%3D[REDACTED]"},
      {"GCS access id", "GoogleAccessId=svc@p.iam&Expires=9",
       "GoogleAccessId=[REDACTED]&Expires=9"},
      // name: value
      {"header lines", "X-Amz-Signature: abc123\r\nx-amz-security-token:  tok en \nHost: b",
       "X-Amz-Signature: [REDACTED]\r\nx-amz-security-token:  [REDACTED] \nHost: b"},
      {"a scheme before the token", "Token: Bearer ey.J", "Token: [REDACTED]"},
      // "name": "value"
      {"JSON", R"({"X-Amz-Signature":"ab\"c","code":"AccessDenied","n":{"sessionToken": "t"}})",
       R"({"X-Amz-Signature":"[REDACTED]","code":"AccessDenied","n":{"sessionToken": "[REDACTED]"}})"},
      {"JSON scalar and object values", R"({"token": 12345, "credentials": {"accessKeyId":"AK"}})",
       R"({"token": [REDACTED], "credentials": {"accessKeyId":"[REDACTED]"}})"},
      {"JSON inside a JSON text", R"({"detail":"{\"X-Amz-Credential\":\"AKIA/1\",\"a\":1}"})",
       R"({"detail":"{\"X-Amz-Credential\":\"[REDACTED]\",\"a\":1}"})"},
      {"a quote never closed", R"({"x-goog-signature":"abc)", R"({"x-goog-signature":"[REDACTED])"},
      // <name>value</name>
      {"XML elements",
       "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKIA1</AWSAccessKeyId>"
       "<SignatureProvided>sig</SignatureProvided><StringToSign>AWS4</StringToSign></Error>",
       "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>[REDACTED]</AWSAccessKeyId>"
       "<SignatureProvided>[REDACTED]</SignatureProvided><StringToSign>AWS4</StringToSign>"
       "</Error>"},
      {"prefix, attribute and CDATA", "<s3:Token a=\"1\"><![CDATA[x<y]]></s3:Token>",
       "<s3:Token a=\"1\">[REDACTED]</s3:Token>"},
      {"an element never closed", "<X-Goog-Credential>abc", "<X-Goog-Credential>[REDACTED]"},
      {"the words alone kept", "ExpiredToken SignatureDoesNotMatch <Token/>",
       "ExpiredToken SignatureDoesNotMatch <Token/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_signing_secrets(c.text), c.expected);
  }
}

}  // namespace
}  // namespace framewell::http_client
