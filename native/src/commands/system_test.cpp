/*
 * Checks the notification and capability commands without showing anything on a desktop.
 * Hand-written snapshots drive the conversion to a record and to JSON, while one test reads the
 * real machine. A recording notifier captures titles and bodies, or refuses with a chosen text, so
 * that both outcomes of a notification can be compared exactly.
 */
#include "commands/system.h"

#include <gtest/gtest.h>

#include "support/recording_notifier.h"

namespace framewell::commands::system {
namespace {

using support::RecordedNotification;

TEST(SystemCapabilities, ComesFromTheMachineSnapshot) {
  struct Case {
    const char* name;
    platform::MachineSnapshot snapshot;
    SystemCapabilities expected;
  };
  // 17179869184 is 16 × 1073741824, hence exactly 16.0. The second case sits one byte above 1.5
  // GiB, so any rounding in the conversion would show.
  const Case cases[] = {
      {"16 GiB, two processors",
       {17179869184ULL, {"Intel(R) Core(TM) i7", "Intel(R) Core(TM) i7"}, "Linux", "12"},
       {16.0, 2, "Intel(R) Core(TM) i7", "Linux", "12"}},
      {"memory not a whole number of GiB",
       {1610612736ULL + 1, {"cpu"}, "Linux", "12"},
       {(1610612736.0 + 1) / 1073741824.0, 1, "cpu", "Linux", "12"}},
      {"nothing known",
       {0, {}, std::nullopt, std::nullopt},
       {0.0, 0, "Unknown", "Unknown", "Unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of the doubles holds because the expected value comes from the same
    // division as the code under test.
    EXPECT_EQ(capabilities_from(c.snapshot), c.expected);
  }
  // Compares the text, not a parsed value, so key order and the "16.0" form are pinned too.
  EXPECT_EQ(json::dump_compact(to_json_value(capabilities_from(cases[0].snapshot))),
            R"({"total_memory_gb":16.0,"cpu_count":2,"cpu_brand":"Intel(R) Core(TM) i7",)"
            R"("os_name":"Linux","os_version":"12"})");
}

// Depends on the host: the values vary, so only lower bounds are checked, but the system name must
// be Linux.
TEST(SystemCapabilities, TheRealMachineHasMemoryAndProcessors) {
  auto reply = detect_system_capabilities();
  ASSERT_TRUE(reply);
  EXPECT_GT((*reply)["total_memory_gb"].get<double>(), 0.0);
  EXPECT_GT((*reply)["cpu_count"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*reply)["os_name"], "Linux");
}

TEST(Notifications, CarryTheFixedTexts) {
  support::RecordingNotifier notifier;
  ASSERT_TRUE(notify_break(notifier, BreakNotificationKind::EndingSoon));
  ASSERT_TRUE(notify_break(notifier, BreakNotificationKind::Ended));
  ASSERT_TRUE(notify_app_update_available(notifier, "11.5.0"));
  // An empty version is still sent and leaves two spaces in a row in the expected body.
  ASSERT_TRUE(notify_app_update_available(notifier, ""));
  const std::vector<RecordedNotification> expected{
      {"Break ending soon", "Your break ends in 10 minutes or less."},
      {"Your break is up", "Open Velto Workspace to resume or end your shift."},
      {"Velto Workspace update required",
       "Version 11.5.0 is ready. Open Velto Workspace to install it."},
      {"Velto Workspace update required", "Version  is ready. Open Velto Workspace to install it."},
  };
  // Comparing the whole list also checks the order and that each call showed exactly one
  // notification.
  EXPECT_EQ(notifier.shown(), expected);
}

TEST(Notifications, ARefusalIsTheCommandsFailure) {
  support::RecordingNotifier notifier;
  notifier.refuse_with("no notification server");
  auto reply = notify_app_update_available(notifier, "11.5.0");
  ASSERT_FALSE(reply);
  // The notifier's text must arrive with no prefix or rewording.
  EXPECT_EQ(reply.error(), "no notification server");
}

TEST(BreakNotificationKind, OnlyTheTwoNames) {
  EXPECT_EQ(read_break_kind("ending_soon"), BreakNotificationKind::EndingSoon);
  EXPECT_EQ(read_break_kind("ended"), BreakNotificationKind::Ended);
  EXPECT_EQ(read_break_kind("Ended").error(),
            "unknown variant `Ended`, expected `ending_soon` or `ended`");
  // A default-constructed value is null, so it fails the type check and never reaches the
  // comparison of names.
  EXPECT_EQ(read_break_kind(json::Json()).error(),
            "invalid type: null, expected one of `ending_soon` or `ended`");
}

}  // namespace
}  // namespace framewell::commands::system
