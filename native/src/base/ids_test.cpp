/*
 * Checks random identifiers by their shape and spread, and hashes by published digests. As random
 * text has no fixed expected value, those tests draw many samples and set limits that chance
 * practically never crosses. The in-memory and file tests share the digest of a million 'a's, so
 * both ways of hashing must agree on it. The file tests work under the home() folder of their
 * fixture.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/files/fs.h"
#include "support/temp_home.h"

namespace framewell::ids {
namespace {

TEST(NewUuidV4, HasTheVersionVariantAndShape) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_uuid_v4();
    SCOPED_TRACE(id);
    // Stops the test here if the text is short, as the fixed indexes below would read past its
    // end.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(id[at], '-');
      } else {
        EXPECT_TRUE((id[at] >= '0' && id[at] <= '9') || (id[at] >= 'a' && id[at] <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    // With four equally likely values, 500 draws practically never miss one.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  // The two free variant bits are still random.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(RandomAlphanumeric, LengthAndAlphabet) {
  // 0 needs no random bytes at all, while 200 needs at least four batches of 64.
  for (std::size_t length : {0u, 1u, 32u, 200u}) {
    SCOPED_TRACE(length);
    const std::string text = random_alphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    })) << text;
  }
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
}

TEST(RandomAlphanumeric, EveryCharacterEquallyLikely) {
  // Taking a byte modulo 62 would make eight characters 25% more likely than the rest;
  // with 10,000 expected per character that is about 25 standard deviations.
  const std::string text = random_alphanumeric(620'000);
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  // A character that never occurred has no entry, so the minimum below would overlook it.
  ASSERT_EQ(counts.size(), 62u);
  const auto [lowest, highest] = std::minmax_element(
      counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
  // Plain modulo would give about 12,109 against 9,687, over the limit of 10,655; an even spread
  // stays near 10,000.
  EXPECT_LT(highest->second, lowest->second * 11 / 10)
      << "'" << highest->first << "' " << highest->second << " vs '" << lowest->first << "' "
      << lowest->second;
}

constexpr const char* kMillionAsDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), kMillionAsDigest},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that a failure does not print the million-character input.
    SCOPED_TRACE(c.input.substr(0, 60));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    // The view points into a temporary array, which lives until to_hex has returned its own
    // string.
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(sha256(c.input).data()), 32)),
              c.hex);
  }
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(to_hex(""), "");
}

class Sha256FileTest : public support::TempHomeTest {};

// With pieces of 65,536 bytes, the million-byte file fills 15 (983,040 bytes) and leaves 16,960
// for the last; the empty file meets end of file on its first read.
TEST_F(Sha256FileTest, HashesFilesSmallerAndLargerThanOnePiece) {
  struct Case {
    std::string name;
    std::string content;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Fifteen pieces and a partial one.
      {"million", std::string(1'000'000, 'a'), kMillionAsDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home() / c.name;
    ASSERT_TRUE(fs::write_owner_only(path, c.content).has_value());
    auto hex = sha256_file_hex(path);
    // Must hold before `*hex` is read, since dereferencing a failed Result is undefined.
    ASSERT_TRUE(hex.has_value()) << hex.error();
    EXPECT_EQ(*hex, c.hex);
  }
}

TEST_F(Sha256FileTest, MissingFileFailsWithPathAndCause) {
  const auto path = home() / "absent.bin";
  auto hex = sha256_file_hex(path);
  ASSERT_FALSE(hex.has_value());
  // Compares the whole text: failed_to's wording, the action with its path, then the system's
  // cause.
  EXPECT_EQ(hex.error(), "Failed to hash " + path.string() + ": No such file or directory");
}

}  // namespace
}  // namespace framewell::ids
