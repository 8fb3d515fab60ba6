#include "http/signing_secrets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

namespace framewell::http_client {
namespace {

TEST(SigningSecrets, AnAddressGivesTheValuesOfItsSigningParametersOnly) {
  const auto secrets = SigningSecrets::of_address(
      "https://b.example/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAEXAMPLE01%2F20260101%2Fauto%2Fs3%2Faws4_request"
      "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
      "&X-Amz-Security-Token=IQoJb3+token&sig=short&SIG=azure%2Bsig%3D&X-Amz-Signature="
      "0123456789ab");
  const std::vector<std::string> expected = {
      "AKIAEXAMPLE01%2F20260101%2Fauto%2Fs3%2Faws4_request",
      "AKIAEXAMPLE01/20260101/auto/s3/aws4_request",
      "azure%2Bsig%3D",
      "AKIAEXAMPLE01",
      "IQoJb3+token",
      "IQoJb3 token",
      "0123456789ab",
      "azure+sig=",
  };
  EXPECT_EQ(secrets.values(), expected);
  EXPECT_TRUE(
      SigningSecrets::of_address("not an address?X-Amz-Signature=abcdefgh12").values().empty());
}

TEST(SigningSecrets, HeadersThatAuthoriseAddTheirValues) {
  SigningSecrets secrets;
  secrets.add_header(" X-Amz-Security-Token ", "session-token-1");
  secrets.add_header("Authorization", "Bearer bearer-token-2");
  secrets.add_header("Content-Type", "application/octet-stream");
  const std::vector<std::string> expected = {"Bearer bearer-token-2", "session-token-1",
                                             "bearer-token-2"};
  EXPECT_EQ(secrets.values(), expected);
}

TEST(SigningSecrets, MasksAKnownValueInEveryFormAReplyWritesIt) {
  // "a/b+c=d" spelt in each way: the secret's "/", "+" and "=" are what encoders change.
  SigningSecrets secrets;
  secrets.add_header("X-Amz-Security-Token", "Tok3n/b+c=d");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string backslashes(100, '\\');
  std::string amps;
  for (int i = 0; i < 40; ++i) amps += "amp;";
  const Case cases[] = {
      {"as sent", "x Tok3n/b+c=d y", "x [REDACTED] y"},
      {"percent-encoded, lower-case hex", "x Tok3n%2fb%2Bc%3dd y", "x [REDACTED] y"},
      {"percent-encoded twice", "x Tok3n%252Fb%252Bc%253Dd y", "x [REDACTED] y"},
      {"JSON \\u escapes and an escaped solidus", R"(x Tok3n\/b\u002bc\u003Dd y)",
       "x [REDACTED] y"},
      {"JSON escaped twice", R"(x Tok3n\\\/b\\u002bc\\u003dd y)", "x [REDACTED] y"},
      {"character references", "x Tok3n&#47;b&#x2B;c&equals;d y", "x [REDACTED] y"},
      {"character references escaped again", "x Tok3n&amp;sol;b&amp;#43;c&amp;#61;d y",
       "x [REDACTED] y"},
      {"twice in one text", "Tok3n/b+c=dTok3n%2Fb%2Bc%3Dd", "[REDACTED][REDACTED]"},
      {"a long run of backslashes before each escape",
       "x Tok3n" + backslashes + "/b+c" + backslashes + "u003dd y", "x [REDACTED] y"},
      {"a long run of backslashes before a letter: no escape", "Tok3n/b+c" + backslashes + "d",
       "Tok3n/b+c" + backslashes + "d"},
      {"a reference escaped again many times", "x Tok3n&" + amps + "#47;b+c&" + amps + "equals;d y",
       "x [REDACTED] y"},
      {"cut short: left alone", "x Tok3n/b+c= y", "x Tok3n/b+c= y"},
      {"another character in place of one: left alone", "Tok3n/b-c=d", "Tok3n/b-c=d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.mask(c.text), c.expected);
  }
}

TEST(SigningSecrets, MaskingTheStartReadsOnlyWhatIsKeptButEachValueWhole) {
  SigningSecrets secrets;
  secrets.add_header("X-Amz-Security-Token", "Tok3n/b+c=d");
  struct Case {
    const char* name;
    std::string text;
    std::size_t keep;
    const char* expected;
    bool whole;
  };
  const Case cases[] = {
      {"shorter than kept: as mask gives it", "a Tok3n%2Fb+c=d token: ab1", 100,
       "a [REDACTED] token: [REDACTED]", true},
      {"cut after what is kept", "abcdefgh Tok3n/b+c=d", 4, "abcd", false},
      {"a value starting before the cut is masked whole", "ab Tok3n%252Fb%252Bc%253Dd yz", 4,
       "ab [REDACTED]", false},
      {"masked values count as written", "Tok3n%252Fb%252Bc%253Ddabcdefghijklmn", 20,
       "[REDACTED]abcdefghij", false},
      {"ends exactly at the cut", "abcd", 4, "abcd", true},
      {"names are masked in what is kept", "token: ab1 and more", 10, "token: [REDACTED]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto masked = secrets.mask_start(c.text, c.keep);
    EXPECT_EQ(masked.text, c.expected);
    EXPECT_EQ(masked.whole, c.whole);
  }
  std::stop_source stopped;
  stopped.request_stop();
  const auto given_up = secrets.mask_start("Tok3n/b+c=d", 100, stopped.get_token());
  EXPECT_EQ(given_up.text, "");
  EXPECT_FALSE(given_up.whole);
}

// Replies are as long as 8 MiB and may be anything: masking one must take time in proportion
// to its length whatever it holds. A mebibyte takes well under a second here even under the
// sanitizers; a scan that walks on to the end of a run or line from every place of it takes
// hours, and is stopped when the bound is past so that the failure shows at once.
TEST(SigningSecrets, MaskingTakesTimeInProportionToTheText) {
  constexpr std::size_t kBytes = 1 << 20;
  constexpr auto kBound = std::chrono::seconds(30);
  SigningSecrets secrets;
  secrets.add_header("X-Amz-Security-Token", "Tok3n/b+c=d");
  secrets.add_header("Authorization", "Bearer 0123456789abcdef0123456789abcdef");
  struct Case {
    const char* name;
    std::string_view piece;
  };
  const Case cases[] = {
      {"backslashes", "\\"},
      {"a name and a word all along one line", "token: expired "},
      {"names whose values are names", "X-Amz-Signature: "},
      {"the characters that start an escape", "%&+"},
      {"plain text", "The request signature we calculated does not match. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < kBytes) text += c.piece;
    std::stop_source stop;
    auto masking = std::async(std::launch::async, [&] {
      return secrets.mask_start(text, std::string_view::npos, stop.get_token());
    });
    if (masking.wait_for(kBound) != std::future_status::ready) {
      stop.request_stop();
      ADD_FAILURE() << "masking a mebibyte took longer than " << kBound.count() << " s";
    }
    const auto masked = masking.get();
    if (!masked.whole) continue;
    EXPECT_EQ(masked.text, text);
  }
}

TEST(MaskSigningSecrets, HidesValuesNamedAsSigningAndKeepsSentences) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // name=value
      {"S3 address",
       "put https://b.s3.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1"
       "&X-Amz-Security-Token=tok9&X-Amz-Signature=abc1 failed",
       "put https://b.s3.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=[REDACTED]"
       "&X-Amz-Security-Token=[REDACTED]&X-Amz-Signature=[REDACTED] failed"},
      {"quoted, value ends at the quote", "\"x-goog-signature=s1\"",
       "\"x-goog-signature=[REDACTED]\""},
      {"empty value: nothing to hide", "Signature=&a=1", "Signature=&a=1"},
      {"a parameter's value of letters only", "X-Goog-Signature=SECRET-SIG&a=1",
       "X-Goog-Signature=[REDACTED]&a=1"},
      {"other parameters and plain text kept", "a=1&expires=2 token bucket",
       "a=1&expires=2 token bucket"},
      {"an attribute's quoted value", "<Error token=\"a1 b\" kind='x'>",
       "<Error token=\"[REDACTED]\" kind='x'>"},
      {"blanks around the sign, a list after", "Credential = AKIA/1/s3, SignedHeaders=host",
       "Credential = [REDACTED], SignedHeaders=host"},
      {"an escaped address inside another", "next=https%3A%2F%2Fb%2Fk%3FX-Goog-Signature%3Dab12",
       "next=https%3A%2F%2Fb%2Fk%3FX-Goog-Signature%3D[REDACTED]"},
      {"GCS access id", "GoogleAccessId=svc@p.iam&Expires=9",
       "GoogleAccessId=[REDACTED]&Expires=9"},
      {"a Ruby hash", R"({"X-Amz-Signature"=>"ab12", "a"=>"b"})",
       R"({"X-Amz-Signature"=>"[REDACTED]", "a"=>"b"})"},
      {"a tab or a no-break space before the sign",
       "Signature\t= ab12 X-Amz-Credential\xc2\xa0: AK/1",
       "Signature\t= [REDACTED] X-Amz-Credential\xc2\xa0: [REDACTED]"},
      // name: value
      {"header lines", "X-Amz-Signature: abc123\r\nx-amz-security-token:  t0k en \nHost: b",
       "X-Amz-Signature: [REDACTED]\r\nx-amz-security-token:  [REDACTED] en \nHost: b"},
      {"a scheme before the token", "Token: Bearer ey.J", "Token: [REDACTED]"},
      {"a code and its sentence",
       "SignatureDoesNotMatch: The request signature we calculated does not match",
       "SignatureDoesNotMatch: The request signature we calculated does not match"},
      {"a sentence holding a time", "invalid token: expired at 2026-12-17T10:00:00Z, sign in again",
       "invalid token: expired at 2026-12-17T10:00:00Z, sign in again"},
      {"a value and the sentence after it", "token: abc123 was refused",
       "token: [REDACTED] was refused"},
      // "name": "value"
      {"JSON", R"({"X-Amz-Signature":"ab\"c1","code":"AccessDenied","n":{"sessionToken": "t-1"}})",
       R"({"X-Amz-Signature":"[REDACTED]","code":"AccessDenied","n":{"sessionToken": "[REDACTED]"}})"},
      {"JSON scalar and object values", R"({"token": 12345, "credentials": {"accessKeyId":"AK1"}})",
       R"({"token": [REDACTED], "credentials": {"accessKeyId":"[REDACTED]"}})"},
      {"JSON inside a JSON text", R"({"detail":"{\"X-Amz-Credential\":\"AKIA/1\",\"a\":1}"})",
       R"({"detail":"{\"X-Amz-Credential\":\"[REDACTED]\",\"a\":1}"})"},
      {"a quote never closed", R"({"x-goog-signature":"abc1)",
       R"({"x-goog-signature":"[REDACTED])"},
      {"a JSON sentence", R"({"token_error": "The token expired."})",
       R"({"token_error": "The token expired."})"},
      // <name>value</name>
      {"XML elements",
       "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKIA1</AWSAccessKeyId>"
       "<SignatureProvided>sig1</SignatureProvided><StringToSign>AWS4</StringToSign></Error>",
       "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>[REDACTED]</AWSAccessKeyId>"
       "<SignatureProvided>[REDACTED]</SignatureProvided><StringToSign>AWS4</StringToSign>"
       "</Error>"},
      {"prefix, attribute and CDATA", "<s3:Token a=\"1\"><![CDATA[x<y]]></s3:Token>",
       "<s3:Token a=\"1\">[REDACTED]</s3:Token>"},
      {"an element never closed", "<X-Goog-Credential>abc1", "<X-Goog-Credential>[REDACTED]"},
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
