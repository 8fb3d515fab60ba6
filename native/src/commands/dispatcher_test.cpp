/*
 * Checks the command table and the dispatcher end to end: placement, argument checks, managed
 * state, replies and worker concurrency. The table is compared with a second list written out by
 * hand, so a change to a command has to be made in both places. The other tests go through a
 * fixture that builds real sync, engine and dependency objects around recording or scripted
 * platform parts, sends a command by name and waits for its reply. The fixture's dispatcher works
 * on its own copy of the services: a test can change a shared object behind it at any time, but
 * needs a new dispatcher for a changed plain setting.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "platform/components/resources.h"
#include "run_deep_link.h"
#include "support/fake_update_server.h"
#include "support/recording_event_sink.h"
#include "support/recording_notifier.h"
#include "support/scripted_permissions.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"

namespace framewell::commands {
namespace {

using namespace std::chrono_literals;

// The 41 commands as the page knows them: placement, arguments in order, managed state in
// order (type and the handler's name for it).
struct ExpectedCommand {
  const char* name;
  Arm arm;
  // Owned strings rather than views, so that these lists can be compared by value, order included,
  // with lists built from the table.
  std::vector<std::pair<std::string, ArgumentType>> arguments;
  std::vector<std::pair<ManagedState, std::string>> state;
};

std::vector<ExpectedCommand> expected_commands() {
  using enum Arm;
  using enum ArgumentType;
  // The three most frequent state entries. The text belongs to the handler, not to the state: the
  // same ScreenpipeManager is "manager" here, "recorder" for workspace_shift and "screenpipe" for
  // upload_diagnostics_bundle, so those two write their pair out.
  const std::pair<ManagedState, std::string> sync{ManagedState::SyncManager, "sync"};
  const std::pair<ManagedState, std::string> manager{ManagedState::ScreenpipeManager, "manager"};
  const std::pair<ManagedState, std::string> dependencies{ManagedState::DependencyState,
                                                          "dependencyState"};
  // The order of the rows is free, because the test looks each one up by name. The order inside a
  // row's two lists counts: screenpipe_start takes dependencies before manager, and swapping them
  // fails the comparison.
  return {
      {"init_sync", Worker, {{"workspaceUrl", Text}, {"apiKey", Text}}, {sync}},
      {"pause_sync", Worker, {}, {sync}},
      {"resume_sync", Worker, {}, {sync}},
      {"trigger_sync_now", Worker, {}, {sync}},
      {"retry_failed_sync_data", Worker, {}, {sync}},
      {"get_sync_status", Worker, {}, {sync}},
      {"get_sync_diagnostics", Worker, {}, {sync}},
      {"set_sync_auth", Worker, {{"accessToken", Text}, {"userId", Text}}, {sync}},
      {"clear_sync_auth", Worker, {}, {sync}},
      {"suppress_sync_auth", Worker, {}, {sync}},
      {"workspace_sign_in",
       Worker,
       {{"baseUrl", Text}, {"apiKey", Text}, {"email", Text}, {"password", Text}},
       {}},
      {"workspace_refresh_token",
       Worker,
       {{"baseUrl", Text}, {"apiKey", Text}, {"refreshToken", Text}},
       {}},
      {"workspace_bootstrap", Worker, {{"body", Json}}, {sync}},
      {"workspace_shift",
       Worker,
       {{"body", Json}},
       {sync, {ManagedState::ScreenpipeManager, "recorder"}}},
      {"workspace_tasks", Worker, {{"body", Json}}, {sync}},
      {"workspace_report", Worker, {{"body", Json}}, {sync}},
      {"workspace_schedules", Worker, {{"body", Json}}, {sync}},
      {"take_workspace_clock_in", MainThread, {}, {{ManagedState::WorkspaceClockIn, "pending"}}},
      {"set_cleanup_config", Worker, {{"enabled", Flag}, {"retentionDays", Count}}, {sync}},
      {"trigger_cleanup_now", Worker, {}, {sync}},
      {"screenpipe_start", Worker, {}, {dependencies, manager}},
      {"screenpipe_stop", Worker, {}, {manager}},
      {"screenpipe_status", Worker, {}, {manager}},
      {"screenpipe_health_detail", Worker, {}, {manager}},
      {"screenpipe_hd_state", Worker, {}, {manager}},
      {"get_screenpipe_config", Worker, {}, {manager}},
      {"prepare_app_update", Worker, {}, {manager, sync}},
      {"cancel_app_update", Worker, {}, {manager, sync}},
      {"upload_diagnostics_bundle",
       Worker,
       {{"recordingSystemUrl", Text}, {"apiKey", Text}},
       {sync,
        {ManagedState::ScreenpipeManager, "screenpipe"},
        {ManagedState::DependencyState, "dependencies"}}},
      {"dependency_status", Worker, {}, {dependencies}},
      {"check_screenpipe_installed", Worker, {}, {dependencies}},
      {"check_permissions", MainThread, {}, {}},
      {"request_permission", MainThread, {{"pane", Text}}, {}},
      {"request_required_permissions", MainThread, {}, {}},
      {"open_system_preferences", MainThread, {{"pane", Text}}, {}},
      {"app_install_status", MainThread, {}, {}},
      {"detect_system_capabilities", MainThread, {}, {}},
      {"notify_break", MainThread, {{"kind", BreakKind}}, {}},
      {"notify_app_update_available", MainThread, {{"version", Text}}, {}},
      {"check_app_update", Worker, {{"reinstall", Flag}}, {}},
      {"get_recording_system_api_key", MainThread, {}, {}},
  };
}

// Equal sizes and a lookup of each expected name work together: the 41 names here are distinct, so
// once all are found in a table of 41 there is no room for an extra or doubled command.
TEST(CommandTable, HoldsTheFortyOneCommandsWithTheirArgumentsStateAndPlacement) {
  const auto expected = expected_commands();
  const auto table = command_table();
  ASSERT_EQ(table.size(), 41u);
  ASSERT_EQ(expected.size(), 41u);
  std::size_t main_thread = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ExpectedCommand& want = expected[i];
    SCOPED_TRACE(want.name);
    // Looked up by name instead of by index, which exercises find_command as well. The assertion
    // after it has to end the test, since a null result is dereferenced next.
    const CommandSpec* got = find_command(want.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->arm, want.arm);
    // The table's string views are copied into strings to give both sides the same type; the
    // vector comparison then covers key, type, count and order at once.
    std::vector<std::pair<std::string, ArgumentType>> arguments;
    for (const auto& argument : got->arguments) {
      arguments.emplace_back(std::string(argument.key), argument.type);
    }
    EXPECT_EQ(arguments, want.arguments);
    std::vector<std::pair<ManagedState, std::string>> state;
    for (const auto& parameter : got->state) {
      state.emplace_back(parameter.state, std::string(parameter.parameter));
    }
    EXPECT_EQ(state, want.state);
    main_thread += got->arm == Arm::MainThread ? 1 : 0;
  }
  // With 41 rows in total, 10 on the main thread leaves 31 for the workers.
  EXPECT_EQ(main_thread, 10u);
}

class DispatcherTest : public support::TempHomeTest {
 protected:
  // Runs as the initializer of `services_`, so it may use only members declared above that one:
  // `parts_`, `events_`, `notifier_` and `permissions_`.
  CommandServices make_services() {
    CommandServices services;
    services.sync =
        sync::SyncManager::with_runtime(sync::types::PersistedSyncState{}, {}, parts_.services());
    services.clock_in = std::make_shared<workspace::WorkspaceClockIn>();
    services.events = events_;
    services.recorder = std::make_shared<screenpipe::NoRecordingReadinessCheck>();
    // The variable hides the namespace of the same name for ordinary use, but a name before `::`
    // is looked up among namespaces and types only, so `runtime::DependencyState` below still
    // compiles. The same paths go to the manager and to the dependency state.
    auto runtime = runtime::RecorderRuntimePaths::at_root("/nonexistent/screenpipe-runtime");
    services.manager = screenpipe::Manager::with_runtime(runtime, false);
    services.dependencies = std::make_shared<runtime::DependencyState>(runtime);
    // A finished check, so that check_screenpipe_installed answers at once.
    services.dependencies->set_status(*events_,
                                      runtime::DependencyStatus::failed("engine missing"));
    services.notifier = notifier_;
    services.permissions = permissions_;
    return services;
  }

  // Dispatches and waits for the reply; nullopt when the name was not taken.
  std::optional<CommandResult> call(Dispatcher& dispatcher, std::string_view name,
                                    json::Json arguments = json::Json::object()) {
    // The callback holds this local promise by reference, so the function must not return before
    // the reply once a command is taken. For a name that is not taken the callback is never
    // called, and leaving early is fine.
    std::promise<CommandResult> replied;
    auto reply = replied.get_future();
    if (!dispatcher.dispatch(name, std::move(arguments), [&replied](CommandResult result) {
          replied.set_value(std::move(result));
        })) {
      return std::nullopt;
    }
    // A main-thread command is ready here already. A reply later than 30 seconds marks the test as
    // failed but does not end the call: get() goes on waiting, which keeps the promise alive for
    // the callback.
    EXPECT_EQ(reply.wait_for(30s), std::future_status::ready);
    return reply.get();
  }

  // The result has two layers: the optional says whether the name was taken, the CommandResult
  // inside whether the command succeeded. Comparing it directly with a CommandResult also fails
  // for an untaken name, since an empty optional equals no value.
  std::optional<CommandResult> call(std::string_view name,
                                    json::Json arguments = json::Json::object()) {
    return call(dispatcher_, name, std::move(arguments));
  }

  // Declaration order matters from here on: members are built from top to bottom, and `services_`
  // and `dispatcher_` use the ones above them.
  support::TestEngineParts parts_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<support::RecordingNotifier> notifier_ =
      std::make_shared<support::RecordingNotifier>();
  std::shared_ptr<support::ScriptedPermissions> permissions_ =
      std::make_shared<support::ScriptedPermissions>();
  // Kept beside the dispatcher so that tests can reach the shared objects behind it, such as the
  // sync engine. A later assignment to a plain member, such as `updater`, changes only this copy.
  CommandServices services_ = make_services();
  // Last, so it is destroyed first and waits for its jobs while the parts they use still exist.
  // WorkerCommandsRunSideBySide needs at least the two workers given here.
  Dispatcher dispatcher_{services_, 2};
};

// Near misses of real names: other case, a space before or after, a shortened or lengthened name.
// Each would be taken if the lookup trimmed, folded case or matched prefixes.
TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
  for (const char* name :
       {"", "Init_sync", "INIT_SYNC", "init_sync ", " init_sync", "init_syn", "init",
        "get_sync_status2", "plugin:store|load", "request_required_permissions_", "notify"}) {
    SCOPED_TRACE(name);
    bool replied = false;
    EXPECT_FALSE(dispatcher_.dispatch(name, json::Json::object(),
                                      [&replied](CommandResult) { replied = true; }));
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(unknown_command_text("Init_sync"), "Command Init_sync not found");
}

// Every argument of every command: left out, and given a value of the wrong type. The
// other arguments are valid, so the text names exactly the broken one.
TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKey) {
  // One wrong value per type, with the reader's text for it. The kinds of error differ: 5 is the
  // wrong JSON type for a text, -1 is an integer outside the range, and "Ended" is a string but
  // differs in case from the accepted `ended`. Json has no entry.
  const std::map<ArgumentType, std::pair<json::Json, std::string>> wrong{
      {ArgumentType::Text, {5, "invalid type: integer `5`, expected a string"}},
      {ArgumentType::Flag, {"yes", "invalid type: string \"yes\", expected a boolean"}},
      {ArgumentType::Count, {-1, "invalid value: integer `-1`, expected u32"}},
      {ArgumentType::BreakKind,
       {"Ended", "unknown variant `Ended`, expected `ending_soon` or `ended`"}},
  };
  const std::map<ArgumentType, json::Json> valid{{ArgumentType::Text, "text"},
                                                 {ArgumentType::Json, json::Json::object()},
                                                 {ArgumentType::Flag, true},
                                                 {ArgumentType::Count, 7},
                                                 {ArgumentType::BreakKind, "ended"}};
  // Counts the arguments visited, so that an empty or shortened table cannot let the loops pass
  // without checking anything.
  std::size_t checked = 0;
  for (const CommandSpec& command : command_table()) {
    json::Json arguments = json::Json::object();
    for (const auto& argument : command.arguments) {
      arguments[std::string(argument.key)] = valid.at(argument.type);
    }
    for (const auto& argument : command.arguments) {
      SCOPED_TRACE(std::string(command.name) + " " + std::string(argument.key));
      // Starts from the full valid set each time, so one key is broken per call. The fixture
      // supplies every managed state, so a missing state cannot answer first, and the broken
      // argument stops the command before its handler does any work, sign-in and update check
      // included.
      json::Json missing = arguments;
      missing.erase(std::string(argument.key));
      auto result = call(command.name, missing);
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(),
                fmt::format("command {} missing required key {}", command.name, argument.key));
      ++checked;

      // Five of the 25 arguments are `body` values of type Json and stop here; the other 20 get a
      // second call with the wrong value.
      auto bad = wrong.find(argument.type);
      if (bad == wrong.end()) continue;  // any JSON is a valid body
      json::Json mistyped = arguments;
      mistyped[std::string(argument.key)] = bad->second.first;
      result = call(command.name, mistyped);
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), fmt::format("invalid args `{}` for command `{}`: {}", argument.key,
                                             command.name, bad->second.second));
    }
  }
  EXPECT_EQ(checked, 25u);  // every argument of the table
  // notify_break and notify_app_update_available were both called above with broken arguments; an
  // empty list shows that their handlers did not run.
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(DispatcherTest, RetentionDaysMustBeAWholeNumberThatFitsThirtyTwoBits) {
  struct Case {
    json::Json days;
    // Empty when the value must be accepted.
    std::optional<std::string> problem;
  };
  // The kind of JSON number decides before its size: 2.0 is refused as floating point although it
  // is whole. The bounds are tried on both sides: 0 and 4294967295 pass, while -1 and 4294967296,
  // one past the largest 32-bit value, fail.
  const Case cases[] = {
      {-1, "invalid value: integer `-1`, expected u32"},
      {1.5, "invalid type: floating point `1.5`, expected u32"},
      {2.0, "invalid type: floating point `2.0`, expected u32"},
      {4294967296, "invalid value: integer `4294967296`, expected u32"},
      {"7", "invalid type: string \"7\", expected u32"},
      {0, std::nullopt},
      {4294967295, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days.dump());
    auto result = call("set_cleanup_config", {{"enabled", true}, {"retentionDays", c.days}});
    ASSERT_TRUE(result.has_value());
    if (c.problem) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(),
                "invalid args `retentionDays` for command `set_cleanup_config`: " + *c.problem);
    } else {
      // `*result` opens only the optional; the command's own value is the JSON text null, not an
      // empty reply.
      EXPECT_EQ(*result, CommandResult("null"));
    }
  }
  // Only the accepted values were stored, the last one last.
  EXPECT_EQ(services_.sync->engine->persisted.get().cleanup_retention_days, 4294967295u);
}

// The update check reaches the configured manifest; without a configuration, or without a
// public key, it is refused with a text that says why.
TEST_F(DispatcherTest, UpdateCheckUsesTheConfiguredComponentAndRefusesWithoutAKey) {
  test_support::FakeUpdateServer server;
  // The platform key has to match the `target` set below, and 11.5.0 has to be newer than its
  // `current_version` of 11.4.0, for the check to offer an update.
  server.set_manifest(
      {{"version", "11.5.0"},
       {"pub_date", "2026-03-01T10:30:00Z"},
       {"platforms", {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", "c2ln"}}}}}});
  // The fixture never sets `updater`, so this is the default failure text of CommandServices,
  // passed on as the command's reply.
  EXPECT_EQ(
      call("check_app_update", {{"reinstall", false}}),
      CommandResult(std::unexpected(std::string("Updates are not configured in this build"))));

  platform::components::updater::Config config;
  config.endpoint = server.manifest_url();
  config.current_version = "11.4.0";
  config.target = "linux-x86_64";
  services_.updater = config;
  // `dispatcher_` copied the services before the configuration was set, so a new one is needed to
  // see it; the same goes for `keyed` below.
  Dispatcher unkeyed(services_, 1);
  auto refused = call(unkeyed, "check_app_update", {{"reinstall", false}});
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error(),
            "Updates are turned off: no public key is configured to verify them (set "
            "VELTO_UPDATER_PUBKEY)");
  EXPECT_EQ(server.last_cache_control(), "") << "nothing is asked without a key";

  // The key is the only difference from the refused attempt, so the new outcome can be put down to
  // it.
  config.pubkey = test_support::make_signing_key().pubkey;
  services_.updater = config;
  Dispatcher keyed(services_, 1);
  auto offered = call(keyed, "check_app_update", {{"reinstall", false}});
  ASSERT_TRUE(offered && offered->has_value()) << offered->error();
  auto reply = json::parse(offered->value());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["version"], "11.5.0");
  // The manifest's `Z` comes back as the offset `+00:00`: the date is rewritten, not copied
  // through.
  EXPECT_EQ((*reply)["date"], "2026-03-01T10:30:00+00:00");
  // Compared on the raw text because the order of the keys is checked too, which the lookups by
  // key above cannot show.
  EXPECT_TRUE(offered->value().starts_with(R"({"body":null,"currentVersion":"11.4.0",)"));
  // `rid` is a handle into the resource table. That close succeeds shows the reply gave out a live
  // entry, and it also removes that entry again.
  auto rid = (*reply)["rid"].get<std::uint32_t>();
  EXPECT_TRUE(platform::components::resources().close(rid));
}

TEST_F(DispatcherTest, TheApiKeySettingIsHandedToThePage) {
  EXPECT_EQ(call("get_recording_system_api_key"), CommandResult(R"("")"));
  // Needs a fresh dispatcher, as the key is a plain string in the copied services. The reply is
  // JSON text, so the key comes back with its quotes.
  services_.recording_system_api_key = "0123456789abcdef";
  Dispatcher configured(services_, 1);
  EXPECT_EQ(call(configured, "get_recording_system_api_key"),
            CommandResult(R"("0123456789abcdef")"));
}

TEST_F(DispatcherTest, MainThreadCommandsReplyBeforeDispatchReturns) {
  // Stored through `services_`, yet visible to `dispatcher_`, because both copies point to the
  // same WorkspaceClockIn.
  ASSERT_TRUE(store_clock_in(*services_.clock_in,
                             "velto-recorder://clock-in?token=t&user_id="
                             "3f2504e0-4f89-11d3-9a0c-0305e82c3301&team_id="
                             "3f2504e0-4f89-11d3-9a0c-0305e82c3302"));
  // Needs no lock: a main-thread command calls back on this thread, inside dispatch.
  std::vector<CommandResult> replies;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(dispatcher_.dispatch("take_workspace_clock_in", json::Json::object(),
                                     [&replies](CommandResult r) { replies.push_back(r); }));
    // Checked straight after dispatch with no wait, so a command moved to a worker would be caught
    // here: the first pass expects one reply, the second two.
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(i + 1));
  }
  ASSERT_TRUE(replies[0].has_value());
  EXPECT_EQ(*replies[0], R"({"token":"t","user_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                         R"("team_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3302"})");
  // Taking the request also clears it, so the second command finds nothing and answers null.
  EXPECT_EQ(replies[1], CommandResult("null"));
}

TEST_F(DispatcherTest, RepliesCarryTheRecordsInFieldOrderAndIgnoreExtraKeys) {
  // Changes the object that `dispatcher_` already shares, so no new dispatcher is needed.
  permissions_->accessibility = true;
  EXPECT_EQ(call("check_permissions", {{"extra", 1}}),
            CommandResult(R"({"screen_capture":"denied","accessibility":"granted"})"));
  EXPECT_EQ(call("app_install_status"),
            CommandResult(R"({"translocated":false,"in_applications":false})"));
  EXPECT_EQ(call("open_system_preferences", {{"pane", "accessibility"}}), CommandResult("null"));
  auto status = call("get_sync_status");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE(status->value().starts_with(R"({"status":"Disabled","sync_blockers":[])"));
  // The engine status is plain unless the page asks for it numbered (and only a true asks).
  EXPECT_EQ(call("screenpipe_status"), CommandResult(R"("Stopped")"));
  // `sequenced` is not in the command's argument table, so a string here is no error, unlike a
  // wrong type for a listed argument; it just counts as not asked.
  EXPECT_EQ(call("screenpipe_status", {{"sequenced", "yes"}}), CommandResult(R"("Stopped")"));
  EXPECT_EQ(call("screenpipe_status", {{"sequenced", true}}),
            CommandResult(R"({"sequence":0,"status":"Stopped"})"));
}

TEST_F(DispatcherTest, AFailingCommandAnswersItsTextAndTheNextOneRuns) {
  notifier_->refuse_with("The name org.freedesktop.Notifications was not provided");
  EXPECT_EQ(call("notify_break", {{"kind", "ended"}}),
            CommandResult(std::unexpected(
                std::string("The name org.freedesktop.Notifications was not provided"))));
  // Pane names are compared exactly, so the capital letter alone makes this one unknown.
  EXPECT_EQ(call("request_permission", {{"pane", "Accessibility"}}),
            CommandResult(std::unexpected(std::string("Unknown permission: Accessibility"))));
  EXPECT_EQ(call("pause_sync"), CommandResult("null"));
  // Any JSON is accepted as a body, so this text comes from the handler and not from the argument
  // check; no test step has set sync credentials.
  EXPECT_EQ(call("workspace_bootstrap", {{"body", {{"timezone", "UTC"}}}}),
            CommandResult(std::unexpected(std::string("Missing recorder authentication"))));
  EXPECT_EQ(call("get_sync_diagnostics")->has_value(), true);
}

TEST_F(DispatcherTest, MissingManagedStateIsReportedNotDereferenced) {
  // Every shared pointer in it is null.
  CommandServices bare;
  Dispatcher dispatcher(bare, 1);
  EXPECT_EQ(call(dispatcher, "get_sync_status"),
            CommandResult(std::unexpected(
                std::string("state not managed for field `sync` on command `get_sync_status`"))));
  EXPECT_EQ(call(dispatcher, "take_workspace_clock_in"),
            CommandResult(std::unexpected(std::string(
                "state not managed for field `pending` on command `take_workspace_clock_in`"))));
  // This command lists no managed state in the table, so the state check has nothing to report;
  // the absent permission provider is answered with a different text.
  EXPECT_EQ(call(dispatcher, "check_permissions"),
            CommandResult(std::unexpected(std::string(
                "Command check_permissions cannot run: the application is not set up"))));
}

TEST_F(DispatcherTest, WorkerCommandsRunSideBySide) {
  // Two workers: a command that waits does not hold up the next one.
  std::promise<void> release;
  // A shared future can be copied into the callback, which then does not depend on this local
  // variable.
  std::shared_future<void> released = release.get_future().share();
  std::promise<CommandResult> slow;
  auto slow_reply = slow.get_future();
  // get_sync_status itself is quick; the reply callback is what waits, on its worker.
  ASSERT_TRUE(dispatcher_.dispatch("get_sync_status", json::Json::object(),
                                   [&slow, released](CommandResult r) {
                                     // The reply runs on the worker that ran the command, so
                                     // waiting here keeps one of the two workers busy.
                                     released.wait();
                                     slow.set_value(std::move(r));
                                   }));
  // Can finish only on the other worker, since the first is released further down. With a single
  // worker this call would fail after 30 seconds and then block for good in get().
  EXPECT_EQ(call("pause_sync"), CommandResult("null"));
  // Shows that the first reply was still held back when the second command finished, so the two
  // did overlap.
  EXPECT_EQ(slow_reply.wait_for(0s), std::future_status::timeout);
  // Has to come before the test ends: the dispatcher's destructor waits for its jobs. The get()
  // that follows keeps `slow` in place until the callback has set it.
  release.set_value();
  EXPECT_TRUE(slow_reply.get().has_value());
}

}  // namespace
}  // namespace framewell::commands
