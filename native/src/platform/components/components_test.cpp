#include "platform/components/components.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace framewell::platform::components {
namespace {

class RecordingHost final : public ComponentHost {
 public:
  Result<std::uint64_t> listen(std::string_view event, std::string_view window_label) override {
    calls.push_back("listen " + std::string(event) + " " + std::string(window_label));
    return next_id++;
  }
  Result<void> unlisten(std::string_view event, std::uint64_t id) override {
    calls.push_back("unlisten " + std::string(event) + " " + std::to_string(id));
    return {};
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  Result<void> restart() override {
    calls.push_back("restart");
    return {};
  }

  std::vector<std::string> calls;
  std::uint64_t next_id = 7;
};

class ComponentsTest : public support::TempHomeTest {
 protected:
  Result<json::Json> call_main(std::string_view name, json::Json args = json::Json::object()) {
    return call(name, args, "main", host_);
  }
  RecordingHost host_;
};

TEST_F(ComponentsTest, EveryCallIsCheckedAgainstThePermissionTable) {
  for (const char* window : {"main2", "Main", "settings"}) {
    SCOPED_TRACE(window);
    auto refused = call("plugin:store|load", {{"path", "settings.json"}}, window, host_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:store|load not allowed by ACL");
  }
  for (const char* name : {"plugin:notification|notify", "plugin:shell|execute",
                           "plugin:process|kill", "plugin:store"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call_main(name).error(), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(ComponentsTest, EventsAndProcessControlGoToTheShell) {
  EXPECT_EQ(call_main("plugin:event|listen", {{"event", "workspace-clock-in"}}), json::Json(7));
  EXPECT_EQ(call_main("plugin:event|unlisten", {{"event", "workspace-clock-in"}, {"id", 7}}),
            json::Json());
  EXPECT_EQ(call_main("plugin:event|unlisten", {{"event", "x"}}).error(),
            "command unlisten missing required key id");
  EXPECT_EQ(call_main("plugin:process|exit", {{"code", 3}}), json::Json());
  EXPECT_EQ(call_main("plugin:process|exit", {{"code", 4294967296}}).error(),
            "invalid args `code` for command `exit`: invalid value: integer `4294967296`, "
            "expected i32");
  EXPECT_EQ(call_main("plugin:process|restart"), json::Json());
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"listen workspace-clock-in main",
                                      "unlisten workspace-clock-in 7", "exit 3", "restart"}));
}

TEST_F(ComponentsTest, StoreOsAndResources) {
  auto rid = call_main("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(call_main("plugin:store|set", {{"rid", *rid}, {"key", "a"}, {"value", 1}}),
            json::Json());
  EXPECT_EQ(call_main("plugin:resources|close", {{"rid", *rid}}), json::Json());
  EXPECT_EQ(call_main("plugin:resources|close", {{"rid", *rid}}).error(),
            "Unknown resource id " + rid->dump());

  EXPECT_EQ(call_main("plugin:os|platform"), json::Json("linux"));
  EXPECT_EQ(os_platform(), "linux");
  EXPECT_EQ(call_main("plugin:os|family"), json::Json("unix"));
  EXPECT_EQ(call_main("plugin:os|exe_extension"), json::Json(""));
  EXPECT_FALSE(call_main("plugin:os|arch")->get<std::string>().empty());
}

TEST_F(ComponentsTest, GrantedOperationsThisBuildDoesNotServeSaySo) {
  EXPECT_EQ(call_main("plugin:window|show").error(), "plugin:window|show is not available");
  EXPECT_EQ(call_main("plugin:updater|check").error(), "plugin:updater|check is not available");
  EXPECT_EQ(call_main("plugin:event|emit", {{"event", "x"}}).error(),
            "plugin:event|emit is not available");
}

}  // namespace
}  // namespace framewell::platform::components
