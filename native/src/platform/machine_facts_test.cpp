/*
 * Checks the parsers on fixed text, where each expected value can be worked out by hand, and then
 * the readers on the running machine, where only relations or a second source can be compared. The
 * live parts therefore need a Linux system with a readable /proc.
 */
#include "platform/machine_facts.h"

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

namespace framewell::platform {
namespace {

TEST(MachineFacts, OsReleaseNameAndVersionUnquoted) {
  // Covers both quote styles, escaped quotes, and two lines that must not be taken for NAME: the
  // PRETTY_NAME key and the comment.
  const OsRelease release = parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "# NAME=commented\n"
      "NAME=\"Debian \\\"GNU\\\"/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n");
  EXPECT_EQ(release.name, "Debian \"GNU\"/Linux");
  EXPECT_EQ(release.version, "12");
  const OsRelease bare = parse_os_release("NAME=Arch\n");
  EXPECT_EQ(bare.name, "Arch");
  EXPECT_EQ(bare.version, std::nullopt);
}

TEST(MachineFacts, OneBrandPerProcessorInOrder) {
  // The middle processor has no model and must still hold its place as "".
  EXPECT_EQ(parse_cpu_brands("processor\t: 0\nvendor_id\t: x\nmodel name\t: AMD EPYC 7B13\n\n"
                             "processor\t: 1\n\n"
                             "processor\t: 2\nmodel name\t: Other CPU  \n"),
            (std::vector<std::string>{"AMD EPYC 7B13", "", "Other CPU"}));
  EXPECT_TRUE(parse_cpu_brands("").empty());
}

TEST(MachineFacts, MemTotalIsKibibytesTimes1024) {
  // 16384 * 1024 = 16777216; the line before it must be passed over.
  EXPECT_EQ(parse_mem_total_bytes("MemFree: 10 kB\nMemTotal:       16384 kB\n"), 16'777'216U);
  EXPECT_EQ(parse_mem_total_bytes("MemTotal: lots\n"), std::nullopt);
  EXPECT_EQ(parse_mem_total_bytes(""), std::nullopt);
  // The key must end at the colon.
  EXPECT_EQ(parse_meminfo_bytes("MemAvailableX: 1 kB\nMemAvailable: 2 kB\n", "MemAvailable"),
            2048U);

  // Live values vary, so only their bounds are checked.
  const MemoryUse use = read_memory_use();
  EXPECT_GT(use.total_bytes, 0U);
  EXPECT_LE(use.used_bytes, use.total_bytes);

  // This machine: the kernel's own count of physical memory, read another way.
  struct sysinfo info {};
  // totalram counts in units of mem_unit bytes, hence the product below.
  ASSERT_EQ(sysinfo(&info), 0);
  EXPECT_EQ(read_machine_facts().total_memory_bytes,
            static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

TEST(MachineFacts, MountPointsWithEscapedBlanks) {
  // The second line's \040 must become a blank inside the path, and the line with too few fields
  // must vanish without disturbing the others.
  EXPECT_EQ(parse_mount_points("22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                               "40 28 8:1 / /media/My\\040Disk rw - ext4 /dev/sdb1 rw\n"
                               "broken line\n"),
            (std::vector<std::filesystem::path>{"/proc", "/media/My Disk"}));
  EXPECT_FALSE(mounted_disks().empty());
}

}  // namespace
}  // namespace framewell::platform
