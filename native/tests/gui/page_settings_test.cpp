// The page's settings reach the capture engine: what the page stores through the shell's
// store component ("plugin:store|set", then "plugin:store|save") is what the engine settings
// command reads back, from the same file, with the supervisor built as the program builds it.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/supervisor_services.h"
#include "commands/dispatcher.h"
#include "platform/components/components.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifier.h"
#include "support/scripted_permissions.h"
#include "support/temp_home.h"

namespace framewell {
namespace {

// The page needs none of the shell's own operations here.
class NoShell final : public platform::components::ComponentHost {
 public:
  Result<std::uint64_t> listen(std::string_view, std::string_view) override { return 1; }
  Result<void> unlisten(std::string_view, std::uint64_t) override { return {}; }
  void exit(int) override {}
  Result<void> restart() override { return {}; }
  platform::EventSink& events() override { return events_; }
  void run_slow(SlowJob job) override { job({}); }

 private:
  support::RecordingEventSink events_;
};

class PageSettings : public support::TempHomeTest {
 protected:
  // The arguments as the page's bridge hands them over: JSON text, read as the shell reads it.
  json::Json page_call(std::string_view name, const json::Json& args) {
    auto reply = platform::components::call(name, json::Json::parse(args.dump()), "main", shell_);
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
    return reply ? *reply : json::Json();
  }

  commands::CommandResult command(std::string_view name) {
    auto permissions = std::make_shared<support::ScriptedPermissions>();
    auto notifier = std::make_shared<support::RecordingNotifier>();
    commands::CommandServices services;
    services.events = std::make_shared<support::RecordingEventSink>();
    services.notifier = notifier;
    services.permissions = permissions;
    services.manager = screenpipe::Manager::with_runtime(
        runtime::RecorderRuntimePaths::at_root("/nonexistent/screenpipe-runtime"), false,
        app::supervisor_services(notifier, permissions, [] { return nullptr; }));
    commands::Dispatcher dispatcher(services, 1);
    std::promise<commands::CommandResult> replied;
    auto reply = replied.get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, json::Json::object(), [&](commands::CommandResult r) {
      replied.set_value(std::move(r));
    }));
    return reply.get();
  }

  std::uint64_t configured_fps() {
    auto config = command("get_screenpipe_config");
    EXPECT_TRUE(config) << config.error();
    return config ? json::Json::parse(*config).at("hd_capture_fps").get<std::uint64_t>() : 0;
  }

  NoShell shell_;
};

TEST_F(PageSettings, TheCaptureRateThePageSavedIsTheOneTheEngineSettingsRead) {
  EXPECT_EQ(configured_fps(), 30u) << "the default before the page saved anything";

  json::Json rid = page_call("plugin:store|load", {{"path", "settings.json"}});
  page_call("plugin:store|set", {{"rid", rid}, {"key", "hdCaptureFps"}, {"value", 15}});
  page_call("plugin:store|save", {{"rid", rid}});
  EXPECT_EQ(configured_fps(), 15u);

  // Read afresh every time: a later change is seen too, and a value out of range is not.
  page_call("plugin:store|set", {{"rid", rid}, {"key", "hdCaptureFps"}, {"value", 5}});
  page_call("plugin:store|save", {{"rid", rid}});
  EXPECT_EQ(configured_fps(), 5u);
  page_call("plugin:store|set", {{"rid", rid}, {"key", "hdCaptureFps"}, {"value", 240}});
  page_call("plugin:store|save", {{"rid", rid}});
  EXPECT_EQ(configured_fps(), 30u);
}

}  // namespace
}  // namespace framewell
