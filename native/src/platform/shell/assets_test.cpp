/*
 * These tests hold the embedded page files, their policy hashes, the request-path rules and the
 * MIME types to fixed expectations. The fixture page's table is compared with the source files it
 * was built from, read back from the fixture directory, so a build step that stores a stale or
 * wrong stream shows up here. A small table made in place covers streams that cannot be served.
 * The path and MIME tests need no table and run through lists of cases.
 */
#include "platform/shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& fixture_page();
}

namespace framewell::platform::shell {
namespace {

// The leading "/" is cut off because joining a directory with an absolute path would discard the
// directory: "/index.html" becomes "index.html" below the fixture directory.
std::string read_source(std::string_view path) {
  std::ifstream in(std::filesystem::path(FRAMEWELL_FIXTURE_PAGE_DIR) / path.substr(1),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The 32 digest bytes encode to 44 characters and EVP_EncodeBlock adds a NUL, so 45 of the 64
  // bytes are used and the result can be returned as a C string.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<char*>(encoded);
}

TEST(EmbeddedAssetTable, EveryEntryDecodesToTheFileItWasBuiltFrom) {
  const auto& table = page::fixture_page();
  std::vector<std::string_view> paths;
  for (const auto& entry : table.iter()) paths.push_back(entry.path);
  // The expected list is in path order, which the table promises: "/assets/fixture.css" comes
  // before "/assets/fixture.js" because "c" sorts before "j".
  EXPECT_EQ(paths, (std::vector<std::string_view>{"/assets/fixture.css", "/assets/fixture.js",
                                                  "/index.html"}));
  for (const auto& entry : table.iter()) {
    SCOPED_TRACE(entry.path);
    auto decoded = table.get(entry.path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, read_source(entry.path));
    EXPECT_EQ(decoded->size(), entry.decoded_size);
    // Stored compressed, not as plain bytes.
    EXPECT_NE(entry.stored, *decoded);
  }
}

TEST(EmbeddedAssetTable, FindsOnlyExactPaths) {
  const auto& table = page::fixture_page();
  // Near misses: no leading slash, a shortened name, a directory with and without its slash. Even
  // "/" finds nothing, because turning it into "/index.html" is the work of resolve_request_path,
  // not of the lookup.
  for (std::string_view missing : {"index.html", "/index.htm", "/assets", "/assets/",
                                   "/assets/fixture-misspelt.js", "", "/"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(table.get(missing).has_value());
  }
}

TEST(EmbeddedAssetTable, ScriptHashIsTheSha256OfTheServedScript) {
  const auto& table = page::fixture_page();
  auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashKind::script);
  std::string expected = "'sha256-" + sha256_base64(*table.get("/assets/fixture.js")) + "'";
  EXPECT_EQ(hashes[0].source, expected);
  // One quote, the seven characters of "sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hashes[0].source.size(), 53u);
  // A path without hashes of its own still gets the global ones.
  EXPECT_EQ(table.csp_hashes("/other.html").size(), 1u);
}

TEST(EmbeddedAssetTable, CorruptStreamsGiveNothing) {
  // The first text is exactly 17 bytes long, the size it claims, so its refusal must come from the
  // decoding and not from a difference in length.
  static constexpr AssetEntry kEntries[] = {
      {"/garbage", "not brotli at all", 17},
      // A valid empty stream (0x06) that claims a size it does not produce.
      {"/short", "\x06", 5},
  };
  EmbeddedAssetTable table{kEntries, {}, {}};
  EXPECT_FALSE(table.get("/garbage").has_value());
  EXPECT_FALSE(table.get("/short").has_value());
}

TEST(RequestPath, ResolvesAsTheWindowAndThePageAskForIt) {
  struct Case {
    const char* request;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-1.js", "/assets/index-1.js"},
      {"/assets/my%20file.css", "/assets/my file.css"},
      {"/assets/", "/assets"},
      {"vite.svg", "/vite.svg"},
      {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/nul%00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(resolve_request_path(c.request), c.expected);
  }
}

TEST(MimeType, FollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The ".js.map" case shows that the last extension decides, not the first one found.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BIUMIX4G.js", "text/javascript"},
      {"/assets/index-BIUMIX4G.js.map", "application/json"},
      {"/assets/index.css", "text/css"},
      {"/assets/league-spartan.woff2", "font/woff2"},
      {"/vite.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/unknown.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.type);
  }
}

}  // namespace
}  // namespace framewell::platform::shell
