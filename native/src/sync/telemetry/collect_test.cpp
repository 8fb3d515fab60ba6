/*
 * Checks the choice of the disk that holds a path, the fallbacks of a snapshot built from given
 * facts, and one real collection on the running machine. The first two parts use made-up input and
 * expect exact values. The last can only expect sizes and counts above zero, since they differ
 * from machine to machine.
 */
#include "sync/telemetry/collect.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace framewell::sync::telemetry {
namespace {

using platform::MountedDisk;

TEST(RecorderVolume, TheLongestWholeComponentMountPointHoldsThePath) {
  struct Case {
    const char* name;
    std::vector<MountedDisk> disks;
    // The total size doubles as the disk's label: within a case no two disks share one, so it
    // tells which entry was chosen.
    std::optional<std::uint64_t> chosen_total;
  };
  const Case cases[] = {
      {"root only", {{"/", 1, 1}}, 1},
      {"deeper mount wins", {{"/", 1, 1}, {"/home", 2, 2}, {"/proc", 3, 3}}, 2},
      {"a name prefix is not a component prefix", {{"/", 1, 1}, {"/home/us", 2, 2}}, 1},
      {"a trailing separator still matches", {{"/home", 1, 1}, {"/", 2, 2}, {"/home/", 3, 3}}, 3},
      // A mount point mounted over again: the later mount is the one the path reaches.
      {"tie: the later one", {{"/", 1, 1}, {"/home", 2, 2}, {"/home", 3, 3}, {"/", 4, 4}}, 3},
      {"empty mount points never count", {{"", 1, 1}}, std::nullopt},
      {"nothing holds it", {{"/mnt", 1, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path need not exist, because the match compares components and does not touch the file
    // system.
    auto disk = disk_holding("/home/user/.screenpipe", c.disks);
    EXPECT_EQ(disk ? std::optional(disk->total_bytes) : std::nullopt, c.chosen_total);
  }
}

TEST(SystemConfigSnapshotCollection, FallsBackForWhatTheSystemDoesNotReport) {
  const SystemConfigSnapshotData empty =
      snapshot_from_facts(platform::MachineFacts{}, std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(empty.os_name, "Unknown");
  EXPECT_EQ(empty.os_version, "Unknown");
  EXPECT_EQ(empty.cpu_brand, "Unknown");
  EXPECT_EQ(empty.cpu_count, 0U);
  EXPECT_EQ(empty.total_memory_bytes, 0U);
  EXPECT_EQ(empty.recorder_volume_total_bytes, 0U);
  EXPECT_EQ(empty.device_name, "unknown");
  // snapshot_from_facts does not set the version; it comes from the snapshot type's own default,
  // so this value has to change together with that default.
  EXPECT_EQ(empty.app_version, "11.4.0");

  platform::MachineFacts facts;
  facts.os = {"Debian GNU/Linux", "12"};
  facts.cpu_brands = {"", "Fast CPU"};
  facts.total_memory_bytes = 1024;
  const SystemConfigSnapshotData full = snapshot_from_facts(
      facts, "studio", std::pair<std::uint64_t, std::uint64_t>{100, 40}, "machine-1", {});
  // The first processor's brand as it stands, even empty.
  EXPECT_EQ(full.cpu_brand, "");
  // Both entries count as processors, including the one with an empty brand.
  EXPECT_EQ(full.cpu_count, 2U);
  EXPECT_EQ(full.recorder_volume_total_bytes, 100U);
  EXPECT_EQ(full.recorder_volume_free_bytes, 40U);
  EXPECT_EQ(full.machine_id, "machine-1");
  EXPECT_EQ(full.device_name, "studio");
}

// Collection creates a folder in the home directory, so this test runs on the fixture's home.
class CollectOnThisMachine : public support::TempHomeTest {};

TEST_F(CollectOnThisMachine, CreatesTheCaptureFolderAndMeasuresItsDisk) {
  // The folder must be absent at first, or the check after the collection would not show that
  // collecting creates it.
  ASSERT_FALSE(std::filesystem::exists(home() / ".screenpipe"));
  const SystemConfigSnapshotData snapshot = collect_system_config_snapshot("machine-1", {});
  EXPECT_TRUE(std::filesystem::is_directory(home() / ".screenpipe"));
  EXPECT_GT(snapshot.recorder_volume_total_bytes, 0U);
  EXPECT_GT(snapshot.total_memory_bytes, 0U);
  EXPECT_GT(snapshot.cpu_count, 0U);
  EXPECT_EQ(snapshot.machine_id, "machine-1");
}

}  // namespace
}  // namespace framewell::sync::telemetry
