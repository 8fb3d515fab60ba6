#include "commands/permissions.h"

#include <gtest/gtest.h>

#include "support/scripted_permissions.h"

namespace framewell::commands::permissions {
namespace {

using platform::PermissionState;
using platform::PermissionStatus;

TEST(PermissionCommands, CheckReadsBothGrantsWithoutAsking) {
  support::ScriptedPermissions provider;
  provider.accessibility = true;
  EXPECT_EQ(check_permissions(provider),
            json::OrderedJson::parse(R"({"screen_capture":"denied","accessibility":"granted"})"));
  EXPECT_EQ(provider.screen_capture_requests + provider.accessibility_requests, 0);
  EXPECT_EQ(platform::to_text(platform::read_permission_state(provider)),
            "PermissionState { screen_capture: Denied, accessibility: Granted }");
}

TEST(PermissionCommands, RequestPermissionAsksForOnePaneThenReadsAgain) {
  struct Case {
    const char* pane;
    bool user_accepts;
    int screen_requests;
    int accessibility_requests;
    const char* reply;  // nullptr: refused
  };
  const Case cases[] = {
      // The user has not changed the setting yet: still denied, the page keeps polling.
      {"screen_capture", false, 1, 0, R"({"screen_capture":"denied","accessibility":"denied"})"},
      {"screen_capture", true, 1, 0, R"({"screen_capture":"granted","accessibility":"denied"})"},
      {"accessibility", true, 0, 1, R"({"screen_capture":"denied","accessibility":"granted"})"},
      {"Accessibility", true, 0, 0, nullptr},
      {"screen", true, 0, 0, nullptr},
      {"", true, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane);
    support::ScriptedPermissions provider;
    provider.requests_grant = c.user_accepts;
    auto reply = request_permission(provider, c.pane);
    EXPECT_EQ(provider.screen_capture_requests, c.screen_requests);
    EXPECT_EQ(provider.accessibility_requests, c.accessibility_requests);
    if (c.reply == nullptr) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), std::string("Unknown permission: ") + c.pane);
    } else {
      EXPECT_EQ(reply, json::OrderedJson::parse(c.reply));
    }
  }
}

TEST(PermissionCommands, RequestRequiredAsksOnlyForWhatIsMissing) {
  struct Case {
    const char* name;
    bool screen;
    bool accessibility;
    int screen_requests;
    int accessibility_requests;
  };
  const Case cases[] = {
      {"both granted: nothing asked", true, true, 0, 0},
      {"screen missing", false, true, 1, 0},
      {"accessibility missing", true, false, 0, 1},
      {"both missing", false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScriptedPermissions provider;
    provider.screen_capture = c.screen;
    provider.accessibility = c.accessibility;
    provider.requests_grant = true;
    auto reply = request_required_permissions(provider);
    EXPECT_EQ(provider.screen_capture_requests, c.screen_requests);
    EXPECT_EQ(provider.accessibility_requests, c.accessibility_requests);
    EXPECT_EQ(reply, json::OrderedJson::parse(
                         R"({"screen_capture":"granted","accessibility":"granted"})"));
  }
}

TEST(PermissionCommands, TheLinuxProviderGrantsBoth) {
  auto provider = platform::make_permission_provider();
  EXPECT_EQ(platform::read_permission_state(*provider),
            (PermissionState{PermissionStatus::Granted, PermissionStatus::Granted}));
  EXPECT_EQ(request_required_permissions(*provider),
            json::OrderedJson::parse(R"({"screen_capture":"granted","accessibility":"granted"})"));
}

TEST(PermissionCommands, OpenSystemPreferencesKnowsTwoPanes) {
  EXPECT_EQ(open_system_preferences("accessibility"), json::Json());
  EXPECT_EQ(open_system_preferences("screen_capture"), json::Json());
  for (const char* pane : {"Accessibility", "screen_capture ", "privacy"}) {
    auto opened = open_system_preferences(pane);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::string("Unknown preference pane: ") + pane);
  }
  EXPECT_EQ(preference_pane_address("screen_capture"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_RuvuzeCapture");
}

TEST(AppInstallStatus, FollowsTheExecutablePath) {
  struct Case {
    const char* path;
    AppInstallStatus expected;
  };
  const Case cases[] = {
      {"/Applications/Velto Workspace.app/Contents/MacOS/velto_framewell", {false, true}},
      {"/private/var/folders/x/AppTranslocation/1234/d/Velto Workspace.app/Contents/MacOS/v",
       {true, false}},
      {"/Users/sam/Applications/Velto Workspace.app/Contents/MacOS/velto_framewell",
       {false, false}},
      {"/applications/Velto.app/Contents/MacOS/v", {false, false}},
      {"/Applications", {false, false}},
      {"/Applications/\xff/AppTranslocation/x", {true, true}},
      {"/opt/velto/velto-recorder", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(install_status_for_path(c.path), c.expected);
  }
  EXPECT_EQ(app_install_status(),
            json::OrderedJson::parse(R"({"translocated":false,"in_applications":false})"));
}

}  // namespace
}  // namespace framewell::commands::permissions
