#include "http/signing_secrets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <random>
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
    std::string expected;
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
      {"names are masked in what is kept", "token: ab1\nand more", 10,
       "token: [REDACTED]\nand more", true},
      {"a value the names mark, cut, is judged whole", "token: abcdefgh12\nmore", 12,
       "token: [REDACTED]\nmore", true},
      {"a plain word cut is kept whole", "token: expired\nmore", 10, "token: expired\nmore", true},
      {"a quoted value the cut falls in", R"({"sessionToken": "abc1", "x": 1})", 19,
       R"({"sessionToken": "[REDACTED]", "x": 1})", true},
      {"an element's text the cut falls in", "<Signature>abc1</Signature>", 13,
       "<Signature>[REDACTED]</Signature>", true},
      {"the cut moves on only as far as a value reaches",
       "token: abc123\n" + std::string(10000, 'x'), 10,
       "token: [REDACTED]\n" + std::string(8192 - 14, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto masked = secrets.mask_start(c.text, c.keep);
    EXPECT_EQ(masked.text, c.expected);
    EXPECT_EQ(masked.whole, c.whole);
    // What is kept reads as the start of what mask() gives.
    EXPECT_TRUE(secrets.mask(c.text).starts_with(masked.text));
  }
  // Pairs all along one line: wherever the cut falls, a value it splits that is named after
  // what is kept ends the text given, so the cut does not move on to the end of the line.
  std::string pairs;
  for (int i = 0; i < 20000; ++i) pairs += "token: expired ";
  const std::string pairs_masked = secrets.mask(pairs);
  for (std::size_t keep = 100; keep < 130; ++keep) {
    SCOPED_TRACE(keep);
    const auto start = secrets.mask_start(pairs, keep);
    EXPECT_FALSE(start.whole);
    EXPECT_GE(start.text.size(), keep);
    EXPECT_LT(start.text.size(), 64U * 1024);
    EXPECT_TRUE(pairs_masked.starts_with(start.text));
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
constexpr std::size_t kBytes = 1 << 20;

// Masks `text` whole, failing when that takes longer than the bound; nullopt then.
std::optional<SigningSecrets::MaskedStart> mask_within_bound(const SigningSecrets& secrets,
                                                             const std::string& text) {
  constexpr auto kBound = std::chrono::seconds(30);
  std::stop_source stop;
  auto masking = std::async(std::launch::async, [&] {
    return secrets.mask_start(text, std::string_view::npos, stop.get_token());
  });
  if (masking.wait_for(kBound) != std::future_status::ready) {
    stop.request_stop();
    ADD_FAILURE() << "masking " << text.size() << " bytes took longer than " << kBound.count()
                  << " s";
  }
  auto masked = masking.get();
  if (!masked.whole) return std::nullopt;
  return masked;
}

TEST(SigningSecrets, MaskingTakesTimeInProportionToTheText) {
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
    if (const auto masked = mask_within_bound(secrets, text)) {
      EXPECT_EQ(masked->text, text);
    }
  }
}

// A long secret whose first character a long run of backslashes escapes, then all of it but
// its last character: every backslash of the run starts a reading that goes on as far as the
// secret does, so a search from each would cost the run's length times the secret's.
std::string escaped_prefix_runs(std::string_view secret, std::size_t run, std::size_t size) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string block(run, '\\');
  const auto first = static_cast<unsigned char>(secret.front());
  block += "u00";
  block += kHex[first >> 4];
  block += kHex[first & 15];
  block += secret.substr(1, secret.size() - 2);
  block += '!';
  std::string text;
  while (text.size() < size) text += block;
  text.resize(size);
  return text;
}

TEST(SigningSecrets, MaskingTakesTimeInProportionToTheTextWhateverTheSecretsLength) {
  std::string token;
  for (std::size_t at = 0; token.size() < 2000; ++at) {
    token +=
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(at * 37 + 11) % 64];
  }
  SigningSecrets secrets;
  secrets.add_header("Authorization", "Bearer " + token);
  const std::string text = escaped_prefix_runs(token, 8000, kBytes);
  if (const auto masked = mask_within_bound(secrets, text)) {
    EXPECT_EQ(masked->text, text);
  }
  // The secret itself, so spelled, is still found: two blocks of three backslashes, the
  // escape, the rest of the secret and "!".
  const std::string spelled = escaped_prefix_runs(token + "!", 3, 2 * (3 + 5 + token.size()));
  EXPECT_EQ(secrets.mask(spelled), "[REDACTED]![REDACTED]!");
}

// Remembering where a secret cannot be completed changes no result: the masking with and
// without it agree on texts made of the pieces that make two readings fit (escapes of
// escapes, runs of backslashes, "%25", "&amp;") around secrets of the characters they spell.
TEST(SigningSecrets, RememberingDeadEndsChangesNoResult) {
  std::mt19937 random(20261218);
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  constexpr std::string_view kCharacters = "ab%&\\+ =A/:u0";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (int round = 0; round < 3000; ++round) {
    SigningSecrets secrets;
    std::vector<std::string> values;
    for (std::size_t count = 1 + pick(3); values.size() < count;) {
      std::string value = "x";
      for (std::size_t length = 8 + pick(pick(4) == 0 ? 40 : 6); value.size() < length;) {
        value += kCharacters[pick(kCharacters.size())];
      }
      values.push_back(value + "y");
      secrets.add_header("X-Amz-Security-Token", values.back());
    }
    std::string text;
    for (std::size_t pieces = pick(30); pieces > 0; --pieces) {
      const std::string& value = values[pick(values.size())];
      switch (pick(7)) {
        case 0:
          text += value.substr(0, pick(value.size() + 1));
          break;
        case 1:
          for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            const std::string hex{kHex[byte >> 4], kHex[byte & 15]};
            const std::string spellings[] = {"%" + hex,
                                             "%25" + hex,
                                             std::string(pick(4), '\\') + "\\u00" + hex,
                                             "&#" + std::to_string(byte) + ";",
                                             "&amp;#x" + hex + ";",
                                             std::string(1, c)};
            text += spellings[pick(std::size(spellings))];
          }
          break;
        case 2:
          text += std::string(1 + pick(20), '\\');
          break;
        case 3:
          text += "%25";
          break;
        case 4:
          text += "&amp;";
          break;
        default:
          text += kCharacters[pick(kCharacters.size())];
      }
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(secrets.masked_start(text, std::string_view::npos, {}, true).text,
              secrets.masked_start(text, std::string_view::npos, {}, false).text);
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
