#include <gtest/gtest.h>

#include <memory>

#include "app/context.h"
#include "app/startup_switches.h"
#include "app/supervisor_services.h"
#include "support/scripted_permissions.h"

namespace framewell {
namespace {

TEST(CloseToTraySwitch, OnlyTheThreeSpellingsOfTrueAndOneTurnItOff) {
  struct Case {
    const char* value;
    bool disabled;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},    {"1", true},      {"true", true},
      {"TRUE", true},   {"True", true}, {" true", false}, {"true ", false},
      {"tRUE", false},  {"yes", false}, {"0", false},     {"false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(app::close_to_tray_disabled(c.value), c.disabled);
  }
}

TEST(ApplicationContext, DeclaresTheOneWindowAndTheIdentity) {
  static constexpr platform::shell::EmbeddedAssetTable kNoPage{};
  ApplicationContext context = run::inner(kNoPage);
  EXPECT_EQ(context.identifier, "com.velto.velto-framewell");
  EXPECT_EQ(context.product_name, "Velto Workspace");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.url, "index.html");
  EXPECT_EQ(context.window.title, "Velto Workspace");
  EXPECT_EQ(context.window.width, 560);
  EXPECT_EQ(context.window.height, 700);
  EXPECT_TRUE(context.window.center);
  EXPECT_FALSE(context.window.resizable);
  EXPECT_EQ(context.package.version, (SemanticVersion{11, 4, 0}));
  EXPECT_EQ(context.package.package_name, "velto-framewell");
  EXPECT_EQ(context.assets, &kNoPage);
  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  EXPECT_EQ(context.external_bin.front(), "screenpipe-runtime/screenpipe");
  EXPECT_EQ(context.plugins["deep-link"]["desktop"]["schemes"][0], "velto-recorder");
}

TEST(ApplicationContext, PolicyHasItsDirectivesInOrder) {
  std::vector<std::string> names;
  std::string_view policy = CONTENT_SECURITY_POLICY;
  for (std::size_t start = 0; start < policy.size();) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = policy.substr(start, end - start);
    names.emplace_back(directive.substr(0, directive.find(' ')));
    start = end + 2;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src",
                                      "script-src", "worker-src", "frame-ancestors", "base-uri"}));
}

TEST(SemanticVersion, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parse_semantic_version("11.4.0"), (SemanticVersion{11, 4, 0}));
  for (const char* bad : {"11.4", "11.4.0.1", "a.b.c", "11..0", "", "11.4.0-"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument);
  }
}

// The supervisor's "denied screen recording" line names the agent's grants in words.
TEST(SupervisorServices, DescribeThePermissionsInTheirTextForm) {
  auto permissions = std::make_shared<support::ScriptedPermissions>();
  permissions->accessibility = true;
  auto services = app::supervisor_services(nullptr, permissions, [] { return nullptr; });
  EXPECT_EQ(services.describe_permissions(),
            "PermissionState { screen_capture: Denied, accessibility: Granted }");
}

}  // namespace
}  // namespace framewell
