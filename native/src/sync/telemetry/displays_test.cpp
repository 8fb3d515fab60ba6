/*
 * Checks the order of the displays, the match that marks the primary one, the copying of the
 * values, and the registered source. Most tests pass a hand-made monitor list straight to
 * connected_displays, which needs no shared state. Only the last one goes through the process-wide
 * source, and it clears that source before and after.
 */
#include "sync/telemetry/displays.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace framewell::sync::telemetry {
namespace {

// Every monitor is 1920 by 1080 with a strip of 32 taken off the top of its work area, hence y +
// 32 and 1080 - 32 = 1048.
platform::Monitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y,
                          double scale = 1.0) {
  platform::Monitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = 1920;
  m.height = 1080;
  m.scale_factor = scale;
  m.work_area_x = x;
  m.work_area_y = y + 32;
  m.work_area_width = 1920;
  m.work_area_height = 1048;
  return m;
}

// The displays' names in order, "-" for none, "*" after the primary one.
std::string order_of(const std::vector<ConnectedDisplayData>& displays) {
  std::string order;
  for (const auto& display : displays) {
    if (!order.empty()) order += ' ';
    order += display.name.value_or("-");
    if (display.is_primary) order += '*';
  }
  return order;
}

TEST(ConnectedDisplays, PrimaryFirstThenByPositionThenByName) {
  platform::MonitorList list;
  list.monitors = {monitor("B", 0, 0),         monitor("A", 0, 0),
                   monitor("Right", 1920, 0),  monitor(std::nullopt, 0, 0),
                   monitor("Low", -1920, 600), monitor("High", -1920, -600),
                   monitor("AB", 0, 0),        monitor("Main", 3840, 0)};
  list.primary = monitor("Main", 3840, 0);
  // Main leads despite having the largest x. The two at x -1920 follow, -600 before 600, then the
  // four at the origin by name, with none first and A before AB, and Right at x 1920 comes last.
  EXPECT_EQ(order_of(connected_displays(list)), "Main* High Low - A AB B Right");

  // Equal in every key: the window system's order stands.
  platform::MonitorList twins;
  twins.monitors = {monitor("Same", 0, 0), monitor("Same", 0, 0)};
  // The work area is not a sort key, so this width tells the twins apart without affecting their
  // order.
  twins.monitors[0].work_area_width = 1;
  const auto displays = connected_displays(twins);
  ASSERT_EQ(displays.size(), 2U);
  EXPECT_EQ(displays[0].work_area_width, 1U);
  EXPECT_FALSE(displays[0].is_primary) << "no primary reported";
}

TEST(ConnectedDisplays, ThePrimaryMustMatchInNamePositionSizeAndScale) {
  struct Case {
    const char* what;
    platform::Monitor primary;
    bool flagged;
  };
  // Only the work area differs from the listed monitor, and the match ignores it, so this one must
  // still be flagged.
  platform::Monitor work_area_differs = monitor("Main", 0, 0);
  work_area_differs.work_area_height = 5;
  platform::Monitor taller = monitor("Main", 0, 0);
  taller.height = 1200;
  const Case cases[] = {
      {"the same monitor", monitor("Main", 0, 0), true},
      {"another work area", work_area_differs, true},
      {"another scale factor", monitor("Main", 0, 0, 2.0), false},
      {"another name", monitor("Other", 0, 0), false},
      {"no name", monitor(std::nullopt, 0, 0), false},
      {"another position", monitor("Main", 0, 1), false},
      {"another size", taller, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::MonitorList list;
    // The listed monitor is the same in every case; only the reported primary varies, so a changed
    // flag comes from the one field that differs.
    list.monitors = {monitor("Main", 0, 0)};
    list.primary = c.primary;
    EXPECT_EQ(connected_displays(list).at(0).is_primary, c.flagged);
  }
  platform::MonitorList unnamed;
  unnamed.monitors = {monitor(std::nullopt, 0, 0)};
  // Two absent names compare equal, so a monitor without a name can be primary too.
  unnamed.primary = monitor(std::nullopt, 0, 0);
  EXPECT_TRUE(connected_displays(unnamed).at(0).is_primary) << "both without a name";
}

TEST(ConnectedDisplays, PhysicalValuesAreCopiedUnchanged) {
  platform::MonitorList list;
  // A negative position and a fractional scale would show a conversion to unsigned or to a whole
  // number.
  list.monitors = {monitor("Main", -10, 20, 1.5)};
  const auto display = connected_displays(list).at(0);
  EXPECT_EQ(display.physical_x, -10);
  EXPECT_EQ(display.physical_y, 20);
  EXPECT_EQ(display.physical_width, 1920U);
  EXPECT_EQ(display.physical_height, 1080U);
  EXPECT_EQ(display.scale_factor, 1.5);
  EXPECT_EQ(display.work_area_x, -10);
  // 20 + 32: the helper's offset arrives as it was set.
  EXPECT_EQ(display.work_area_y, 52);
  EXPECT_EQ(display.work_area_width, 1920U);
  EXPECT_EQ(display.work_area_height, 1048U);
}

// Gives the same prepared answer to each call, be it a monitor list or a failure.
class ScriptedDisplays final : public platform::DisplaySource {
 public:
  explicit ScriptedDisplays(Result<platform::MonitorList> reply) : reply_(std::move(reply)) {}
  Result<platform::MonitorList> monitors() override { return reply_; }

 private:
  Result<platform::MonitorList> reply_;
};

TEST(ConnectedDisplays, EmptyWithoutASourceOrWhenTheWindowSystemFails) {
  // The source outlives a single test within the process, so the test clears it first rather than
  // rely on the state it finds.
  set_display_source(nullptr);
  EXPECT_TRUE(collect_connected_displays().empty());

  // A failing source gives the same empty list as no source, so a caller cannot tell the two
  // apart.
  set_display_source(std::make_shared<ScriptedDisplays>(fail("no display")));
  EXPECT_TRUE(collect_connected_displays().empty());

  platform::MonitorList list;
  list.monitors = {monitor("Main", 0, 0)};
  set_display_source(std::make_shared<ScriptedDisplays>(list));
  EXPECT_EQ(collect_connected_displays().size(), 1U);
  // Leaves no source behind for tests that run later in this process.
  set_display_source(nullptr);
}

}  // namespace
}  // namespace framewell::sync::telemetry
