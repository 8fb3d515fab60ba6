/*
 * Checks the CPU arithmetic on fixed text and fixed tick pairs, then the stateful class against a
 * temporary stat file that is rewritten between refreshes. The last test reads the real machine,
 * so it only checks ranges and presence.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_home.h"

namespace framewell::platform {
namespace {

TEST(ParseProcStat, ReadsPerCoreLinesOnly) {
  const char* content =
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 10 2 8 70 10 0 0 0 5 0\n"
      "cpu1 1 0 1 8\n"
      "cpux 1 2 3 4\n"
      "cpu2 1 2\n"
      "intr 12345\n";
  // Pairs are {busy, total}. "cpux" fails the digit check and "cpu2" has too few counters.
  const std::vector<CoreTicks> expected = {{20, 100}, {2, 10}};
  EXPECT_EQ(parse_proc_stat(content), expected);
}

TEST(CpuUsageBetween, MeanOfPerCoreBusyShares) {
  struct Case {
    const char* name;
    std::vector<CoreTicks> previous;
    std::vector<CoreTicks> current;
    float expected;  // NaN: nothing to compare
  };
  // In the second case the shares are 100% and 0%, so the mean is 50; pooling the ticks would give
  // 10 / 1010, about 1%.
  const Case cases[] = {
      {"one busy and one idle core", {{0, 0}, {0, 0}}, {{100, 100}, {0, 100}}, 50.0F},
      {"shares, not pooled ticks", {{0, 0}, {0, 0}}, {{10, 10}, {0, 1000}}, 50.0F},
      {"a core whose counters did not move counts as idle",
       {{5, 10}, {5, 10}},
       {{15, 20}, {5, 10}},
       50.0F},
      {"counters that went backwards count as idle", {{50, 100}}, {{10, 20}}, 0.0F},
      {"no cores", {}, {}, std::nanf("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float usage = cpu_usage_between(c.previous, c.current);
    // NaN compares unequal even to itself, so it needs its own branch.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(usage));
    } else {
      EXPECT_FLOAT_EQ(usage, c.expected);
    }
  }
}

TEST(LinuxSystemInfo, MeasuresSinceThePreviousRefresh) {
  support::TempHome home;
  const auto path = home.path() / "stat";
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // read sees the whole new text.
  auto write = [&](const char* text) { std::ofstream(path) << text; };
  write("cpu0 0 0 0 100\ncpu1 0 0 0 100\n");
  LinuxSystemInfo info(path);
  // Since construction cpu0 gained 100 busy ticks and cpu1 100 idle ones: (100 + 0) / 2.
  write("cpu0 100 0 0 100\ncpu1 0 0 0 200\n");
  EXPECT_FLOAT_EQ(info.refresh_cpu_usage(), 50.0F);
  write("cpu0 100 0 0 200\ncpu1 100 0 0 200\n");
  EXPECT_FLOAT_EQ(info.refresh_cpu_usage(), 50.0F);
  std::filesystem::remove(path);
  EXPECT_TRUE(std::isnan(info.refresh_cpu_usage()));
}

TEST(LinuxSystemInfo, ReadsTheMachine) {
  LinuxSystemInfo info;
  const float usage = info.refresh_cpu_usage();
  EXPECT_TRUE(std::isnan(usage) || (usage >= 0.0F && usage <= 100.0F));
  const auto names = info.network_interface_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
  EXPECT_TRUE(info.host_name().has_value());
}

}  // namespace
}  // namespace framewell::platform
