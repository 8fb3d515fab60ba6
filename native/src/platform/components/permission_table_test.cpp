/*
 * Pins the permission table from both ends: its exact contents, and the decisions drawn from it.
 * The first test walks every key and compares totals, counts per component and the set of doubled
 * keys, so adding or dropping an operation fails until the numbers here are updated. The others
 * put names and window labels through authorize, check the prefix test, and compare the opener's
 * scope. All of them read the one shared table and change nothing, so their order doesn't matter.
 */
#include "platform/components/permission_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace framewell::platform::components {
namespace {

// For "plugin:store|load" the prefix is 7 long and the bar sits at 12, so 5 characters from
// position 7 give "store". The key must be at least as long as the prefix, or substr throws; the
// caller asserts the prefix first.
std::string component_of(const std::string& key) {
  return key.substr(COMPONENT_PREFIX.size(), key.find('|') - COMPONENT_PREFIX.size());
}

TEST(CommandPermissionTable, HoldsTheFixedKeysAndGrants) {
  const auto& grants = CommandPermissionTable::get().grants();
  std::map<std::string, std::size_t> keys_per_component;
  std::size_t grant_count = 0;
  std::vector<std::string> doubled;
  for (const auto& [key, list] : grants) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++keys_per_component[component_of(key)];
    grant_count += list.size();
    if (list.size() == 2) doubled.push_back(key);
    for (const Grant& grant : list) {
      // Every key carries the same grant, so a wider window pattern or a Remote context on any of
      // them fails here, with the key named.
      EXPECT_EQ(grant, (Grant{GrantContext::Local, {"main"}, {}, std::nullopt})) << key;
    }
  }
  // 93 single keys and 33 doubled ones make 126 keys, and 93 + 2 * 33 = 159 grants.
  EXPECT_EQ(grants.size(), 126u);
  EXPECT_EQ(grant_count, 159u);
  const std::map<std::string, std::size_t> expected{
      {"app", 8},    {"deep-link", 1}, {"event", 4},   {"image", 5},   {"menu", 22},
      {"opener", 2}, {"os", 7},        {"path", 8},    {"process", 2}, {"resources", 1},
      {"store", 14}, {"tray", 12},     {"updater", 4}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(keys_per_component, expected);

  // The doubled keys: all of event, opener's open_url, and the window operations other
  // than the four added singly.
  ASSERT_EQ(doubled.size(), 33u);
  for (const std::string& key : doubled) {
    const std::string component = component_of(key);
    EXPECT_TRUE(component == "event" || key == "plugin:opener|open_url" ||
                (component == "window" && key != "plugin:window|close" &&
                 key != "plugin:window|hide" && key != "plugin:window|set_focus" &&
                 key != "plugin:window|show"))
        << key;
  }
}

TEST(CommandPermissionTable, DecidesByKeyAndWindowLabel) {
  struct Case {
    const char* name;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:store|load", "main", true},
      {"plugin:store|save", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:resources|close", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:window|show", "main", true},   // one grant
      {"plugin:window|title", "main", true},  // two grants
      // The pattern "main" is the whole label: longer, shorter or other-case labels fail.
      {"plugin:store|load", "main2", false},
      {"plugin:store|load", "mai", false},
      {"plugin:store|load", "Main", false},
      {"plugin:store|load", "", false},
      // Components without keys: notifications, process spawning, logging.
      {"plugin:notification|notify", "main", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:log|log", "main", false},
      // Keys are whole texts.
      {"plugin:store|load ", "main", false},
      {"plugin:Store|load", "main", false},
      {"plugin:store", "main", false},
      {"get_sync_status", "main", false},
  };
  // Window and webview share the label in authorize, so each row exercises one label only.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.window);
    auto decision = authorize(c.name, c.window);
    EXPECT_EQ(decision.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(decision.error(), "Command " + std::string(c.name) + " not allowed by ACL");
    }
  }
}

TEST(CommandPermissionTable, OwnCommandsAreNotComponentCalls) {
  EXPECT_TRUE(is_component_call("plugin:store|load"));
  EXPECT_FALSE(is_component_call("get_sync_status"));
  // The prefix is case-sensitive.
  EXPECT_FALSE(is_component_call("Plugin:store|load"));
}

TEST(CommandPermissionTable, OpenerScopeAllowsMailPhoneAndWebAddresses) {
  const ComponentScope* scope = CommandPermissionTable::get().component_scope("opener");
  // Stops the test here on null, before the pointer is followed.
  ASSERT_NE(scope, nullptr);
  const std::vector<json::Json> expected{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  // Vector equality also fixes the order and number of the patterns.
  EXPECT_EQ(scope->allowed, expected);
  EXPECT_TRUE(scope->denied.empty());
  EXPECT_EQ(CommandPermissionTable::get().component_scope("store"), nullptr);
}

}  // namespace
}  // namespace framewell::platform::components
