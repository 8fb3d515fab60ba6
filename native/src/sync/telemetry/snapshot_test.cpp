/*
 * Pins the snapshot's hash, its written form and the strictness of its reader. The tests share one
 * sample machine; the hash is compared with a digest that OpenSSL makes from a text written by
 * hand, so a changed key, order or number format shows up even if writer and hash change together.
 * The reading tests go through the strict parse first, as a document read from text would, and
 * then through snapshot_from_json.
 */
#include "sync/telemetry/snapshot.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/ids.h"

namespace framewell::sync::telemetry {
namespace {

// Picks values that are easy to get wrong: quotes that need escaping, a display without a name,
// negative positions, a fractional scale and byte counts beyond 32 bits. app_version is left at
// its default, so the text expected by the hash test must follow the program's version.
SystemConfigSnapshotData sample() {
  SystemConfigSnapshotData snapshot;
  snapshot.os_name = "Debian GNU/Linux";
  snapshot.os_version = "12";
  snapshot.cpu_brand = "Test \"CPU\" 3000";
  snapshot.cpu_count = 8;
  // The values follow the member order of ConnectedDisplayData: name, primary, position and size,
  // scale, then the work area. The first work area starts 50 pixels down, which leaves 1750 of
  // 1800.
  snapshot.connected_displays = {
      {"Built-in", true, 0, 0, 2880, 1800, 2.0, 0, 50, 2880, 1750},
      {std::nullopt, false, -1920, 0, 1920, 1080, 1.25, -1920, 0, 1920, 1080},
  };
  snapshot.total_memory_bytes = 17'179'869'184;
  snapshot.recorder_volume_total_bytes = 500'000'000'000;
  snapshot.recorder_volume_free_bytes = 123'456'789;
  snapshot.machine_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  snapshot.device_name = "studio-mac";
  return snapshot;
}

// A second route to the digest, so the expected hash does not come from the function under test.
std::string openssl_sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // The length is passed because a digest may contain zero bytes, at which a plain C string would
  // end.
  return ids::to_hex(std::string(reinterpret_cast<const char*>(digest), length));
}

TEST(SystemConfigHash, IsTheSha256OfTheElevenKeysWrittenCompactly) {
  // Written by hand: the eleven keys in order, free space left out, displays whole.
  const std::string expected_text =
      R"({"os_name":"Debian GNU/Linux","os_version":"12","cpu_brand":"Test \"CPU\" 3000",)"
      R"("cpu_count":8,"gpu_names":[],"connected_displays":[)"
      R"({"name":"Built-in","is_primary":true,"physical_x":0,"physical_y":0,)"
      R"("physical_width":2880,"physical_height":1800,"scale_factor":2.0,"work_area_x":0,)"
      R"("work_area_y":50,"work_area_width":2880,"work_area_height":1750},)"
      R"({"name":null,"is_primary":false,"physical_x":-1920,"physical_y":0,)"
      R"("physical_width":1920,"physical_height":1080,"scale_factor":1.25,)"
      R"("work_area_x":-1920,"work_area_y":0,"work_area_width":1920,"work_area_height":1080}],)"
      R"("total_memory_bytes":17179869184,"recorder_volume_total_bytes":500000000000,)"
      R"("app_version":"11.4.0","machine_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
      R"("device_name":"studio-mac"})";
  const std::string hash = system_config_hash(sample());
  EXPECT_EQ(hash, openssl_sha256_hex(expected_text));
  // SHA-256 gives 32 bytes, two hex digits for each.
  EXPECT_EQ(hash.size(), 64U);
}

TEST(SystemConfigHash, ChangesWithTheConfigurationButNotWithFreeSpace) {
  struct Case {
    const char* name;
    void (*change)(SystemConfigSnapshotData&);
    bool changes_hash;
  };
  // Each row changes one thing and says whether the hash must follow. The free-space row guards
  // against queueing a snapshot again just because the disk fills up.
  const Case cases[] = {
      {"free space", [](SystemConfigSnapshotData& s) { s.recorder_volume_free_bytes = 1; }, false},
      {"machine id", [](SystemConfigSnapshotData& s) { s.machine_id = "other"; }, true},
      {"host name", [](SystemConfigSnapshotData& s) { s.device_name = "other"; }, true},
      {"work area",
       [](SystemConfigSnapshotData& s) { s.connected_displays[0].work_area_height = 1700; }, true},
      {"processor count", [](SystemConfigSnapshotData& s) { s.cpu_count = 10; }, true},
      {"no displays", [](SystemConfigSnapshotData& s) { s.connected_displays.clear(); }, true},
  };
  const std::string before = system_config_hash(sample());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each row keeps changes from adding up; otherwise a row could pass on
    // account of an earlier one.
    SystemConfigSnapshotData changed = sample();
    c.change(changed);
    // Compared with the flag in both directions, so a hash that ignores a real change fails just
    // like one that follows free space.
    EXPECT_EQ(system_config_hash(changed) != before, c.changes_hash);
  }
}

TEST(SystemConfigSnapshotJson, WritesEveryKeyAndReadsItBack) {
  const std::string text = json::dump_compact(to_json_value(sample()));
  // Checks the place as well as the value: free space stands between the total and app_version,
  // the spot that the hashed text skips.
  EXPECT_NE(text.find(R"("recorder_volume_total_bytes":500000000000,)"
                      R"("recorder_volume_free_bytes":123456789,"app_version")"),
            std::string::npos)
      << text;
  auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  auto read = snapshot_from_json(*parsed);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Compares whole structs, so a field that is written but not read back, or read into the wrong
  // member, is caught where the sample's value differs.
  EXPECT_EQ(*read, sample());

  // A scale factor that is not finite is written as null and still reads back.
  SystemConfigSnapshotData odd = sample();
  // Infinity goes out as null and comes back as NaN. The test below therefore uses isnan: the
  // structs could not compare equal, since NaN is not even equal to itself.
  odd.connected_displays[1].scale_factor = std::numeric_limits<double>::infinity();
  const std::string odd_text = json::dump_compact(to_json_value(odd));
  EXPECT_NE(odd_text.find(R"("scale_factor":null)"), std::string::npos) << odd_text;
  auto odd_read = snapshot_from_json(*json::parse_strict(odd_text));
  ASSERT_TRUE(odd_read.has_value()) << odd_read.error();
  EXPECT_TRUE(std::isnan(odd_read->connected_displays[1].scale_factor));
}

TEST(SystemConfigSnapshotJson, ReadingIsStrictAboutKeysTypesAndRanges) {
  // A display's keys except its name, without braces, so that a row can wrap them as they are.
  const std::string display_rest =
      R"("is_primary":false,"physical_x":0,"physical_y":0,"physical_width":1,)"
      R"("physical_height":1,"scale_factor":1.0,"work_area_x":0,"work_area_y":0,)"
      R"("work_area_width":1,"work_area_height":1)";
  // An object left open, with device_name and both lists still to come. Rows append what they test
  // and close the brace, so head + "}" is the record without device_name.
  const std::string head = R"({"os_name":"a","os_version":"b","cpu_brand":"c","cpu_count":1,)"
                           R"("total_memory_bytes":1,"recorder_volume_total_bytes":1,)"
                           R"("recorder_volume_free_bytes":1,"app_version":"v","machine_id":"m")";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // The cpu_count row is spelled out in full because head already holds a valid cpu_count, and the
  // strict parse refuses repeated keys. The position 2147483648 is one above the 32-bit maximum,
  // so it fails on its range and not on its type.
  const Case cases[] = {
      {"lists may be missing", head + R"(,"device_name":"d"})", true},
      {"unknown keys are ignored", head + R"(,"device_name":"d","extra":[1]})", true},
      {"display without name",
       head + R"(,"device_name":"d","connected_displays":[{)" + display_rest + "}]}", true},
      {"device_name missing", head + "}", false},
      {"cpu_count as text",
       R"({"os_name":"a","os_version":"b","cpu_brand":"c","cpu_count":"1",)"
       R"("total_memory_bytes":1,"recorder_volume_total_bytes":1,)"
       R"("recorder_volume_free_bytes":1,"app_version":"v","machine_id":"m","device_name":"d"})",
       false},
      {"display position out of range",
       head + R"(,"device_name":"d","connected_displays":[{"name":"x","is_primary":false,)"
              R"("physical_x":2147483648,"physical_y":0,"physical_width":1,)"
              R"("physical_height":1,"scale_factor":1.0,"work_area_x":0,"work_area_y":0,)"
              R"("work_area_width":1,"work_area_height":1}]})",
       false},
      {"display missing its work area",
       head + R"(,"device_name":"d","connected_displays":[{"is_primary":false,"physical_x":0,)"
              R"("physical_y":0,"physical_width":1,"physical_height":1,"scale_factor":1.0}]})",
       false},
      {"gpu_names holding a number", head + R"(,"device_name":"d","gpu_names":[1]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse_strict(c.text);
    // Each text must be valid JSON; otherwise a typo in a row could pass for the refusal that
    // snapshot_from_json is meant to give.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto read = snapshot_from_json(*parsed);
    EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error());
    // One side is made a std::string so that the texts are compared; two char pointers would
    // compare addresses.
    if (read && c.name == std::string("display without name")) {
      EXPECT_FALSE(read->connected_displays.at(0).name.has_value());
    }
  }
}

}  // namespace
}  // namespace framewell::sync::telemetry
