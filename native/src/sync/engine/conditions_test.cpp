#include "sync/engine/conditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/comma_decimal_locale.h"
#include "support/fake_clock.h"
#include "support/fake_system_info.h"
#include "support/scoped_env.h"

namespace framewell::sync::conditions {
namespace {

using Blockers = std::vector<std::string>;

struct EvaluateCase {
  const char* name;
  SyncConditionSample sample;
  std::uint8_t count;
  std::uint8_t required;
  SyncConditionDecision expected;
};

const float kNotANumber = std::numeric_limits<float>::quiet_NaN();

const EvaluateCase kEvaluateCases[] = {
    {"idle machine, scheduled, first fit sample waits",
     {10.0F, false},
     0,
     2,
     {{"waiting for 2 stable low-load samples"}, false, 1}},
    {"idle machine, scheduled, second fit sample allows", {10.0F, false}, 1, 2, {{}, true, 2}},
    {"idle machine, manual", {10.0F, false}, 0, 1, {{}, true, 1}},
    {"CPU exactly at the limit blocks", {90.0F, false}, 1, 2, {{"CPU 90% above 90%"}, false, 0}},
    {"CPU just below the limit does not", {89.99F, false}, 1, 2, {{}, true, 2}},
    {"CPU shown as the nearest whole number",
     {97.4F, false},
     0,
     1,
     {{"CPU 97% above 90%"}, false, 0}},
    {"a halfway CPU goes to the even neighbour",
     {92.5F, false},
     0,
     1,
     {{"CPU 92% above 90%"}, false, 0}},
    {"metered first, then CPU",
     {95.0F, true},
     1,
     2,
     {{"mobile or metered connection", "CPU 95% above 90%"}, false, 0}},
    {"metered alone", {1.0F, true}, 5, 1, {{"mobile or metered connection"}, false, 0}},
    {"a CPU figure that is not a number never blocks", {kNotANumber, false}, 1, 2, {{}, true, 2}},
    {"the count saturates at 255", {1.0F, false}, 255, 2, {{}, true, 255}},
};

TEST(EvaluateSyncConditions, Table) {
  for (const auto& c : kEvaluateCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_sync_conditions(c.sample, c.count, c.required), c.expected);
  }
}

TEST(MeteredInterfaceName, TrimmedLowerCasedSubstring) {
  struct Case {
    const char* name;
    bool metered;
  };
  const Case cases[] = {
      {" IPhone-USB ", true},
      {"xwwanx", true},
      {"pdp_ip0", true},
      {"rmnet_data0", true},
      {"usbmodem1421", true},
      {"Cellular", true},
      {"\u00a0wwp0s20\u3000", true},
      {"eth0", false},
      {"wlan0", false},
      {"lo", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_metered_interface_name(c.name), c.metered);
  }
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    auto [system, state] = support::make_fake_system_info();
    state_ = state;
    state_->interfaces = {"lo", "eth0"};
    monitor_.emplace(std::move(system), clock_);
  }

  base::FakeClock clock_;
  std::shared_ptr<support::FakeSystemInfoState> state_;
  std::optional<SyncConditionMonitor> monitor_;
};

TEST_F(MonitorTest, ScheduledRunsCollectThenWaitThenAllow) {
  auto first = monitor_->sample();
  EXPECT_EQ(first, (SyncConditionDecision{{"collecting sync condition sample"}, false, 0}));
  EXPECT_TRUE(monitor_->last_sample_at().has_value());
  auto second = monitor_->sample();
  EXPECT_EQ(second.blockers, Blockers{"waiting for 2 stable low-load samples"});
  EXPECT_EQ(monitor_->stable_samples(), 1);
  EXPECT_TRUE(monitor_->sample().allowed);
  EXPECT_EQ(monitor_->stable_samples(), 2);
}

TEST_F(MonitorTest, FirstScheduledSampleCollectsEvenWhenBlocked) {
  state_->interfaces = {"wwan0"};
  EXPECT_EQ(monitor_->sample().blockers, Blockers{"collecting sync condition sample"});
}

TEST_F(MonitorTest, BlockedSampleRestartsTheCount) {
  monitor_->sample();
  monitor_->sample();
  state_->cpu_usages = {99.0F, 5.0F};
  EXPECT_EQ(monitor_->sample().blockers, Blockers{"CPU 99% above 90%"});
  EXPECT_EQ(monitor_->stable_samples(), 0);
  EXPECT_FALSE(monitor_->sample().allowed);  // one fit sample again is not enough
  EXPECT_TRUE(monitor_->sample().allowed);
}

TEST_F(MonitorTest, ManualRunLeavesTheScheduledStateAlone) {
  EXPECT_TRUE(monitor_->sample_for_manual_run().allowed);
  EXPECT_FALSE(monitor_->last_sample_at().has_value());
  EXPECT_EQ(monitor_->stable_samples(), 0);
  state_->interfaces = {"lo", " IPhone-USB "};
  EXPECT_EQ(monitor_->sample_for_manual_run().blockers, Blockers{"mobile or metered connection"});
}

TEST_F(MonitorTest, EverySampleRefreshesTheCpuFigure) {
  // One refresh at construction, then one per sample of either kind.
  EXPECT_EQ(state_->cpu_refreshes, 1U);
  monitor_->sample();
  monitor_->sample_for_manual_run();
  monitor_->current_sample();
  EXPECT_EQ(state_->cpu_refreshes, 4U);
}

TEST_F(MonitorTest, CountSaturatesAfterManyFitSamples) {
  for (int i = 0; i < 300; ++i) monitor_->sample();
  EXPECT_EQ(monitor_->stable_samples(), 255);
}

TEST(CpuLimitSetting, OnlyAPositiveNumberReplacesTheLimit) {
  const std::pair<const char*, float> cases[] = {
      {nullptr, 90.0F}, {"", 90.0F},    {"101", 101.0F}, {"50.5", 50.5F}, {"0", 90.0F},
      {"-3", 90.0F},    {"abc", 90.0F}, {"80%", 90.0F},  {"inf", 90.0F},  {"nan", 90.0F},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(cpu_limit_percent(value), expected);
  }
}

TEST(CpuLimitSetting, ReadAndShownTheSameUnderACommaDecimalLocale) {
  support::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.installed());
  EXPECT_EQ(cpu_limit_percent("50.5"), 50.5F);
  EXPECT_EQ(cpu_limit_percent("50,5"), SYNC_CPU_LIMIT_PERCENT);
  const auto decision = evaluate_sync_conditions({.cpu_usage = 97.5F}, 0, 2, 50.5F);
  ASSERT_EQ(decision.blockers.size(), 1U);
  EXPECT_EQ(decision.blockers[0], "CPU 98% above 50%");
}

TEST(CpuLimitSetting, TheMonitorReadsItWhenBuiltAndAppliesItToBothKindsOfRun) {
  auto [system, state] = support::make_fake_system_info();
  state->cpu_usages = {100.0F, 100.0F, 100.0F, 100.0F};
  std::optional<SyncConditionMonitor> monitor;
  {
    support::ScopedEnv limit(std::string(SYNC_CPU_LIMIT_VARIABLE), "101");
    monitor.emplace(std::move(system));
  }
  EXPECT_TRUE(monitor->sample_for_manual_run().allowed);
  monitor->sample();
  monitor->sample();
  EXPECT_TRUE(monitor->sample().allowed) << "a fully busy machine no longer holds runs back";
  EXPECT_EQ(evaluate_sync_conditions({100.0F, false}, 0, 1, 99.0F).blockers,
            Blockers{"CPU 100% above 99%"});
}

}  // namespace
}  // namespace framewell::sync::conditions
