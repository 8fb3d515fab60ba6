/*
 * Pins down what a caller sees when a file is uploaded to a signed address: which handed-out
 * headers go out, what progress is reported and how each failure reads. The choice of headers is
 * checked directly on WorkspaceSync::signed_upload_headers. The upload tests share a fixture with
 * a temporary directory, a fake storage server and a client pointed at it. Such a test writes a
 * file, queues a scripted reply if it needs one, uploads, and compares the result with what the
 * server recorded. A reply has to be queued under the object's /storage/ path before the upload
 * starts. Refusal texts are compared whole, so rewording one in the client means changing it here.
 */
#include "sync/recording_system_client/signed_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "base/ids.h"
#include "support/fake_workspace_server.h"

namespace framewell::sync::recording_system_client {
namespace {

using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;
using Headers = std::map<std::string, std::string>;
using Chosen = std::vector<std::pair<std::string, std::string>>;

// Flattened into a vector so that EXPECT_EQ checks the order too. The expected lists follow the
// byte order of the map's keys: a name with a leading blank comes first, and "X-Amz-Meta-Chunk"
// stands before "x-amz-acl".
Chosen choose(std::string_view url, const Headers& headers) {
  Chosen chosen;
  for (const auto& [name, value] : WorkspaceSync::signed_upload_headers(url, headers)) {
    chosen.emplace_back(name, value);
  }
  return chosen;
}

TEST(SignedUploadHeaders, SendsWhatTheSignatureCovers) {
  // The checksum name carries blanks and capitals on purpose: it must be matched trimmed and
  // without regard to case, yet come back exactly as handed out.
  const Headers handed_out = {
      {"Content-Type", "video/mp4"},       {"x-amz-acl", "private"},
      {"X-Amz-Meta-Chunk", "7"},           {"x-amz-sdk-checksum-algorithm", "SHA256"},
      {" X-Amz-Checksum-Sha256 ", "abc="},
  };
  struct Case {
    const char* name;
    std::string url;
    Chosen expected;
  };
  // Content-Type is expected in each case although no list of signed names mentions it: only x-amz
  // names are held back. In the third address %3B decodes to ";" and "+" to a blank, giving
  // "host;x-amz-acl; x-amz-meta-chunk", so the names in the list have to be trimmed as well.
  const Case cases[] = {
      {"no query: all but the checksum headers",
       "https://storage.example.com/bucket/key",
       {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Chunk", "7"}, {"x-amz-acl", "private"}}},
      {"query without the parameter: all but the checksum headers",
       "https://storage.example.com/bucket/key?X-Amz-Expires=900",
       {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Chunk", "7"}, {"x-amz-acl", "private"}}},
      {"parameter in capitals, encoded separator: only the named x-amz headers",
       "https://storage.example.com/k?X-AMZ-SIGNEDHEADERS=host%3Bx-amz-acl%3B+x-amz-meta-chunk",
       {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Chunk", "7"}, {"x-amz-acl", "private"}}},
      {"named checksum header is sent",
       "https://storage.example.com/k?x-amz-signedheaders=x-amz-checksum-sha256",
       {{" X-Amz-Checksum-Sha256 ", "abc="}, {"Content-Type", "video/mp4"}}},
      {"empty value: no x-amz header at all",
       "https://storage.example.com/k?X-Amz-SignedHeaders=",
       {{"Content-Type", "video/mp4"}}},
      {"only the first parameter counts",
       "https://storage.example.com/k?X-Amz-SignedHeaders=host&X-Amz-SignedHeaders=x-amz-acl",
       {{"Content-Type", "video/mp4"}}},
      {"address that does not parse: all but the checksum headers",
       "not a url?X-Amz-SignedHeaders=",
       {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Chunk", "7"}, {"x-amz-acl", "private"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.url, handed_out), c.expected);
  }
}

// GoogleTest builds a new fixture for each test, so recorded requests and queued replies do not
// carry over. Members are destroyed in reverse order, which ends the client before the server it
// talks to.
class SignedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh id keeps test processes running at the same time out of each other's directory.
    directory = std::filesystem::temp_directory_path() / ("signed-upload-" + ids::new_uuid_v4());
    std::filesystem::create_directories(directory);
    auto made = WorkspaceSync::create(server.base_url(), "api-key");
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // `client` without checking that it is set.
    ASSERT_TRUE(made.has_value()) << made.error();
    client.emplace(std::move(*made));
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto path = directory / name;
    // The stream is a temporary that flushes and closes at the end of this statement, so the bytes
    // are on disk before the path is returned. Binary mode keeps line ends unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string random_bytes(std::size_t count) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast
    // keeps the low eight bits of each number.
    std::mt19937 generator(42);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
  }

  std::filesystem::path directory;
  FakeWorkspaceServer server;
  // Optional because the client comes from a factory that can fail, called in SetUp once the
  // server has an address.
  std::optional<WorkspaceSync> client;
};

TEST_F(SignedUploadTest, OneMebibyteArrivesWholeWithOnlyTheSignedHeaders) {
  const std::string bytes = random_bytes(1 << 20);
  auto path = write_file("chunk.mp4", bytes);
  // The signed list leaves out x-amz-meta-unsigned and x-amz-checksum-sha256, so both must be held
  // back below.
  auto url = server.signed_upload_url("chunks/1.mp4", "host;x-amz-acl;content-type");
  const Headers handed_out = {{"x-amz-acl", "private"},
                              {"x-amz-meta-unsigned", "1"},
                              {"x-amz-checksum-sha256", "abc="},
                              {"content-type", "video/mp4"}};

  auto result = client->upload_file_to_signed_url(url, path, "application/octet-stream",
                                                  "Recording", handed_out);
  ASSERT_TRUE(result.has_value()) << result.error();

  auto stored = server.stored_object("chunks/1.mp4");
  ASSERT_TRUE(stored.has_value());
  // Comparing digests keeps a failure readable: it prints two short texts instead of a mebibyte of
  // random bytes.
  EXPECT_EQ(ids::sha256_hex(*stored), *ids::sha256_file_hex(path));
  auto sent = server.requests_to("/storage/chunks/1.mp4").at(0);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Content-Length"), "1048576");
  EXPECT_EQ(sent.header("x-amz-acl"), "private");
  EXPECT_FALSE(sent.header("x-amz-meta-unsigned").has_value());
  EXPECT_FALSE(sent.header("x-amz-checksum-sha256").has_value());
  // The handed-out content type replaces the caller's.
  EXPECT_EQ(sent.header_count("Content-Type"), 1u);
  EXPECT_EQ(sent.header("Content-Type"), "video/mp4");
  // The signature in the address is what admits the upload; the API key given in SetUp is for the
  // workspace server and must not reach the storage host.
  EXPECT_FALSE(sent.header("Authorization").has_value());
  EXPECT_FALSE(sent.header("x-api-key").has_value());
}

TEST_F(SignedUploadTest, CallersContentTypeIsSentWhenNoneIsHandedOut) {
  auto path = write_file("a.m4a", "audio");
  // Only "host" is signed here, and the content type must still go out: the signed list does not
  // restrict it.
  auto url = server.signed_upload_url("a.m4a", "host");
  ASSERT_TRUE(
      client->upload_file_to_signed_url(url, path, "audio/mp4", "Recording", {}).has_value());
  EXPECT_EQ(server.requests_to("/storage/a.m4a").at(0).header("Content-Type"), "audio/mp4");
}

TEST_F(SignedUploadTest, ProgressReportsEveryReadUpToTheTotal) {
  // 786,437 bytes: three full pieces of 262,144 and a rest of 5, so the last report covers a short
  // read.
  const std::size_t size = 3 * 262'144 + 5;
  auto path = write_file("bundle.zip", random_bytes(size));
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  UploadProgress progress = [&](std::uint64_t done, std::uint64_t total) {
    // The lock allows the callback to run on a thread other than the test's. The comparison below
    // reads without it and so relies on no report arriving after the upload has returned.
    std::lock_guard lock(mutex);
    reports.emplace_back(done, total);
  };
  auto result = client->upload_file_to_signed_url_reporting(
      server.signed_upload_url("bundle.zip"), path, "application/zip", "Diagnostics", {}, progress);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Four reports, not five: the read that meets the end of the file yields no bytes and reports
  // nothing.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {262'144, size}, {524'288, size}, {786'432, size}, {size, size}};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(server.stored_object("bundle.zip")->size(), size);
}

// The first read already meets the end, so the callback stays silent, but the request must still
// be made and leave an empty object behind.
TEST_F(SignedUploadTest, EmptyFileIsSentWithZeroLengthAndNoProgress) {
  auto path = write_file("empty.mp4", "");
  int calls = 0;
  auto result = client->upload_file_to_signed_url_reporting(
      server.signed_upload_url("empty.mp4"), path, std::nullopt, "Recording", {},
      UploadProgress([&](std::uint64_t, std::uint64_t) { ++calls; }));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(server.requests_to("/storage/empty.mp4").at(0).header("Content-Length"), "0");
  // An object that was never stored would compare unequal to "", so this also proves that it
  // exists.
  EXPECT_EQ(server.stored_object("empty.mp4"), "");
}

// In these cases 401, 403 and a 400 with the code ExpiredToken get the SIGNED_UPLOAD_EXPIRED
// prefix, while another 400 and a 500 read as plain upload failures.
TEST_F(SignedUploadTest, RefusalsAreClassified) {
  const char* expired_xml = "<Error><Code>ExpiredToken</Code></Error>";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
  };
  // The second id holds a blank and a semicolon, and is expected to be shown as "unavailable",
  // just like an absent one.
  auto with_ids = [](ScriptedReply reply) {
    reply.headers = {{"x-guploader-uploadid", "upload-1"}, {"x-goog-request-id", "bad id;"}};
    return reply;
  };
  // What an S3-style store answers to a bad signature: it echoes the signed request.
  const std::string signature_mismatch =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>The request signature we calculated does not match the signature you provided."
      "</Message><AWSAccessKeyId>ASIAEXAMPLEKEY</AWSAccessKeyId>"
      "<StringToSign>AWS4-HMAC-SHA256 SECRET-STRING-TO-SIGN</StringToSign>"
      "<SignatureProvided>SECRET-SIGNATURE-abc123</SignatureProvided>"
      "<CanonicalRequest>PUT /c.mp4 X-Amz-Credential=ASIAEXAMPLEKEY%2F20260101"
      "&amp;X-Amz-Security-Token=SECRET-SESSION-TOKEN</CanonicalRequest></Error>";
  // The address's signature (64 "f") as UTF-16LE.
  std::string utf16_signature;
  // The length 2 is needed: without it the text would stop at the zero byte. The body below is 14
  // + 128 + 1 = 143 bytes, and its last byte, half a unit, decodes to the replacement character.
  for (int i = 0; i < 64; ++i) utf16_signature += std::string("f\0", 2);
  // A summary is cut to 300 characters after masking, not before. With 295 "x" in front of the
  // signature, the first five characters of "[REDACTED]" fill the rest, giving "[REDA" and the
  // ellipsis; cutting first would leave five "f" that no longer match the signature. Blanks at the
  // cut are kept: "denied" and 294 of them make 300.
  const Case cases[] = {
      {"401", ScriptedReply::text(401, "no"),
       "SIGNED_UPLOAD_EXPIRED (Recording, 401 Unauthorized): no (gcs_upload_id=unavailable, "
       "gcs_request_id=unavailable)"},
      {"403 with storage ids", with_ids(ScriptedReply::text(403, " denied ")),
       "SIGNED_UPLOAD_EXPIRED (Recording, 403 Forbidden): denied (gcs_upload_id=upload-1, "
       "gcs_request_id=unavailable)"},
      {"403 echoing the signed request: code and message only",
       ScriptedReply::text(403, signature_mismatch, "application/xml"),
       "SIGNED_UPLOAD_EXPIRED (Recording, 403 Forbidden): SignatureDoesNotMatch: The request "
       "signature we calculated does not match the signature you provided. "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"400 with an expired token", ScriptedReply::text(400, expired_xml, "application/xml"),
       "SIGNED_UPLOAD_EXPIRED (Recording, 400 Bad Request): ExpiredToken "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"400 otherwise", ScriptedReply::text(400, "<Error><Code>BadDigest</Code></Error>"),
       "Recording upload failed (400 Bad Request): BadDigest "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"500", ScriptedReply::text(500, ""),
       "Recording upload failed (500 Internal Server Error): <empty response> "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"an odd-length UTF-16 body without a mark or label: decoded, then masked",
       ScriptedReply::text(403, std::string("d\0e\0n\0i\0e\0d\0 \0", 14) + utf16_signature + "!"),
       "SIGNED_UPLOAD_EXPIRED (Recording, 403 Forbidden): denied [REDACTED]\xEF\xBF\xBD "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"a secret across the summary's edge: masked whole",
       ScriptedReply::text(500,
                           std::string(295, 'x') + std::string(64, 'f') + std::string(9000, 'y')),
       "Recording upload failed (500 Internal Server Error): " + std::string(295, 'x') +
           "[REDA\xE2\x80\xA6 (gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"blanks past the part masked, then more text",
       ScriptedReply::text(500, "denied" + std::string(10'000, ' ') + "."),
       "Recording upload failed (500 Internal Server Error): denied" + std::string(294, ' ') +
           "\xE2\x80\xA6 (gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"code and message after a long detail",
       ScriptedReply::text(400, "<Error><Detail>" + std::string(20'000, 'd') +
                                    "</Detail><Code>BadDigest</Code><Message>token: ab1</Message>"
                                    "</Error>" +
                                    std::string(100'000, ' ') + "."),
       "Recording upload failed (400 Bad Request): BadDigest: token: [REDACTED] "
       "(gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
      {"a message quoting a signed address",
       ScriptedReply::text(500,
                           "<Error><Code>InternalError</Code><Message>retry https://s.example/"
                           "c.mp4?X-Goog-Signature=SECRET-SIG&amp;x-goog-credential=SECRET-CRED"
                           "&amp;X-Goog-Date=20260101</Message></Error>"),
       "Recording upload failed (500 Internal Server Error): InternalError: retry "
       "https://s.example/c.mp4?X-Goog-Signature=[REDACTED]&amp;x-goog-credential=[REDACTED]"
       "&amp;X-Goog-Date=20260101 (gcs_upload_id=unavailable, gcs_request_id=unavailable)"},
  };
  auto path = write_file("c.mp4", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue_reply("/storage/c.mp4", c.reply);
    // The masking cases depend on this address, whose signature is the run of "f" that their
    // bodies repeat.
    auto result = client->upload_file_to_signed_url(server.signed_upload_url("c.mp4"), path,
                                                    "video/mp4", "Recording", {});
    // Fatal, because reading error() from a result that holds a value is not allowed.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// A storage endpoint, proxy or captive portal may answer with anything up to the 8 MiB reply
// cap; only the start of it makes the failure text, and only that is masked. The bound is
// hundreds of times what these take here under the sanitizers; masking the whole of the
// last body (most of a long token at every place) takes hours, and is stopped at the bound.
TEST_F(SignedUploadTest, LongRefusalsAreSummarisedFromTheirStart) {
  constexpr std::size_t kBytes = 8 << 20;
  constexpr auto kBound = std::chrono::seconds(60);
  // Overshoots and then cuts, so the last copy may be partial; the extra room reserved avoids a
  // reallocation at the overshoot.
  auto repeated = [&](std::string_view piece) {
    std::string body;
    body.reserve(kBytes + piece.size());
    while (body.size() < kBytes) body += piece;
    body.resize(kBytes);
    return body;
  };
  // Fits only bodies of single-byte characters in which nothing is masked, since it counts bytes
  // and copies them unchanged.
  auto summary_of = [](const std::string& body) { return body.substr(0, 300) + "\xE2\x80\xA6"; };
  // A body of "g" matches the first 4096 characters at nearly each place and fails at the "Z".
  // Nothing gets masked, yet a plain search over the whole body would need about 8.4 million times
  // 4096 comparisons.
  const std::string long_token = std::string(4096, 'g') + "Z";
  // Expected to come through unmasked, unlike "token: ab1" in RefusalsAreClassified.
  const std::string token_expired = repeated("token: expired ");
  const std::string plain = repeated("The request signature we calculated does not match. ");
  struct Case {
    const char* name;
    std::string body;
    std::string summary;
  };
  // In the signature case each 64 "f" become the ten characters of "[REDACTED]", so the 300
  // characters shown are exactly thirty masks.
  const Case cases[] = {
      {"backslashes", std::string(kBytes, '\\'), std::string(300, '\\') + "\xE2\x80\xA6"},
      {"a name and a word all along one line", token_expired, summary_of(token_expired)},
      {"plain text", plain, summary_of(plain)},
      {"the address's signature again and again", std::string(kBytes, 'f'),
       repeated("[REDACTED]").substr(0, 300) + "\xE2\x80\xA6"},
      {"most of a long token at every place", std::string(kBytes, 'g'),
       std::string(300, 'g') + "\xE2\x80\xA6"},
  };
  auto path = write_file("r.mp4", "data");
  // Carried as a query parameter, the token becomes one of the values to look for in the reply.
  const std::string url = server.signed_upload_url("r.mp4") + "&X-Amz-Security-Token=" + long_token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue_reply("/storage/r.mp4", ScriptedReply::text(500, c.body));
    std::stop_source stop;
    // Run on its own thread so that the wait below can be bounded. Capturing by reference holds
    // because get() returns before the locals of this round go away.
    auto upload = std::async(std::launch::async, [&] {
      return client->upload_file_to_signed_url_reporting(url, path, std::nullopt, "Recording", {},
                                                         std::nullopt, stop.get_token());
    });
    // On a timeout the upload is asked to stop and get() still waits for it to end, so no thread
    // outlives the round. The checks after it then run on the stopped upload's result.
    if (upload.wait_for(kBound) != std::future_status::ready) {
      stop.request_stop();
      ADD_FAILURE() << "a refusal of 8 MiB took longer than " << kBound.count() << " s";
    }
    auto result = upload.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Recording upload failed (500 Internal Server Error): " + c.summary +
                                  " (gcs_upload_id=unavailable, gcs_request_id=unavailable)");
  }
}

TEST_F(SignedUploadTest, FileAndNetworkFailures) {
  auto missing = directory / "missing \"one\".mp4";
  auto result = client->upload_file_to_signed_url(server.signed_upload_url("m.mp4"), missing,
                                                  std::nullopt, "Recording", {});
  ASSERT_FALSE(result.has_value());
  // The directory is inserted as it is, so this holds as long as the temporary path has no
  // characters that quoted_path would escape.
  EXPECT_EQ(result.error(), "Failed to open Recording file \"" + directory.string() +
                                "/missing \\\"one\\\".mp4\": No such file or directory");

  auto path = write_file("n.mp4", "data");
  // Relies on nothing listening on this loopback port. Being loopback, the address passes the
  // HTTPS rule and the failure comes from the connection.
  std::string url = "http://127.0.0.1:9/storage/n.mp4?X-Amz-Signature=secret-signature-value";
  result = client->upload_file_to_signed_url(url, path, std::nullopt, "Recording", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Network error uploading Recording file: "))
      << result.error();
  // The text of a connection error may quote the address, so its signature must not show up there.
  EXPECT_EQ(result.error().find("secret-signature-value"), std::string::npos);

  // A lost reply reads like a failed connection, so the prefix does not tell a caller whether the
  // object was stored.
  server.enqueue_reply("/storage/lost.mp4", ScriptedReply::applied_but_reply_lost());
  result = client->upload_file_to_signed_url(server.signed_upload_url("lost.mp4"), path,
                                             std::nullopt, "Recording", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Network error uploading Recording file: "))
      << result.error();
}

TEST_F(SignedUploadTest, HandedOutAddressesMustBeHttpsUnlessLoopback) {
  // The file exists, so a refusal below comes from the address and not from opening it.
  auto path = write_file("a.mp4", "data");
  struct Case {
    std::string url;
    const char* error;  // nullptr: sent
  };
  const Case cases[] = {
      {"http://storage.example.com/bucket/a.mp4?X-Amz-Signature=s",
       "Video upload address must use HTTPS"},
      {"ftp://storage.example.com/a.mp4", "Video upload address must use HTTPS"},
      {"http://10.0.0.5:9000/a.mp4", "Video upload address must use HTTPS"},
      {"http://127.0.0.1.evil.example/a.mp4", "Video upload address must use HTTPS"},
      {"not an address", "Video upload address is not a valid address"},
      {"https://", "Video upload address is not a valid address"},
      {"", "Video upload address is not a valid address"},
      {server.signed_upload_url("a.mp4"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = client->upload_file_to_signed_url(c.url, path, std::nullopt, "Video", {});
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // The last case accounts for the only request, which also shows that creating the client in
  // SetUp sends none.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(QuotedPath, EscapesLikeAFailureTextShowsIt) {
  EXPECT_EQ(quoted_path("/a/b c.mp4"), "\"/a/b c.mp4\"");
  EXPECT_EQ(quoted_path("/a\"b\\c\n\x01"), "\"/a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace framewell::sync::recording_system_client
