#include "commands/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/arguments.h"
#include "commands/cleanup.h"
#include "commands/diagnostics.h"
#include "commands/permissions.h"
#include "commands/screenpipe.h"
#include "commands/sync.h"
#include "commands/sync_auth.h"
#include "commands/system.h"
#include "commands/updates.h"
#include "commands/workspace.h"
#include "commands/workspace_auth.h"
#include "observability/log.h"

namespace framewell::commands {

namespace {

constexpr std::string_view DISPATCHER_LOG_TARGET = "framewell_poc_lib::commands";

// The shortest and the longest of the 41 names ("init_sync", "request_required_permissions"):
// any other length is unknown without comparing text.
constexpr std::size_t SHORTEST_NAME = 9;
constexpr std::size_t LONGEST_NAME = 28;

template <typename Value>
CommandResult reply_of(Result<Value> result) {
  if (!result) return fail(std::move(result.error()));
  return json::dump_compact(*result);
}

std::string text(const json::Json& arguments, std::string_view key) {
  return arguments.at(key).get<std::string>();
}

// The engine's start reads the dependency check's latest answer, never waiting for a check
// in progress; an answer that was only a probe's time-out is checked once more first.
framewell::screenpipe::DependencyStatus dependency_status_of(const CommandServices& services) {
  if (!services.events) return services.dependencies->current();
  return runtime::recheck_if_unknown(*services.events, *services.dependencies, services.shutdown);
}

framewell::sync::AppHandle app_of(const CommandServices& services) {
  return framewell::sync::AppHandle{services.events};
}

// The handlers of the commands that are served: each reads what invoke() already checked.
CommandResult handle_init_sync(const json::Json& arguments, CommandServices& services) {
  return reply_of(
      sync::init_sync(*services.sync, arguments, framewell::sync::AppHandle{services.events}));
}

const std::vector<CommandSpec>& build_table() {
  using enum Arm;
  using enum ArgumentType;
  constexpr StateParameter kSync{ManagedState::SyncManager, "sync"};
  constexpr StateParameter kManager{ManagedState::ScreenpipeManager, "manager"};
  constexpr StateParameter kDependencies{ManagedState::DependencyState, "dependencyState"};
  // Non-capturing lambdas are plain function pointers.
  static const std::vector<CommandSpec> table{
      // Sync engine.
      {"init_sync", Worker, {{"workspaceUrl", Text}, {"apiKey", Text}}, {kSync}, handle_init_sync},
      {"pause_sync",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) { return reply_of(sync::pause_sync(*s.sync)); }},
      {"resume_sync",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) { return reply_of(sync::resume_sync(*s.sync)); }},
      {"trigger_sync_now",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::trigger_sync_now(*s.sync));
       }},
      {"retry_failed_sync_data",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::retry_failed_sync_data(*s.sync));
       }},
      {"get_sync_status",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::get_sync_status(*s.sync));
       }},
      {"get_sync_diagnostics",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::get_sync_diagnostics(*s.sync));
       }},
      // Sign-in, tokens and work management.
      {"set_sync_auth",
       Worker,
       {{"accessToken", Text}, {"userId", Text}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(sync::set_sync_auth(*s.sync, a));
       }},
      {"clear_sync_auth",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::clear_sync_auth(*s.sync));
       }},
      {"suppress_sync_auth",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(sync::suppress_sync_auth(*s.sync));
       }},
      {"workspace_sign_in",
       Worker,
       {{"baseUrl", Text}, {"apiKey", Text}, {"email", Text}, {"password", Text}},
       {},
       [](const json::Json& a, CommandServices&) {
         return reply_of(workspace_auth::workspace_sign_in(a));
       }},
      {"workspace_refresh_token",
       Worker,
       {{"baseUrl", Text}, {"apiKey", Text}, {"refreshToken", Text}},
       {},
       [](const json::Json& a, CommandServices&) {
         return reply_of(workspace_auth::workspace_refresh_token(a));
       }},
      {"workspace_bootstrap",
       Worker,
       {{"body", Json}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(workspace::workspace_bootstrap(*s.events, *s.sync, a));
       }},
      {"workspace_shift",
       Worker,
       {{"body", Json}},
       {kSync, {ManagedState::ScreenpipeManager, "recorder"}},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(workspace::workspace_shift(*s.events, *s.sync, *s.recorder, a));
       }},
      {"workspace_tasks",
       Worker,
       {{"body", Json}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(workspace::workspace_tasks(*s.events, *s.sync, a));
       }},
      {"workspace_report",
       Worker,
       {{"body", Json}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(workspace::workspace_report(*s.events, *s.sync, a));
       }},
      {"workspace_schedules",
       Worker,
       {{"body", Json}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(workspace::workspace_schedules(*s.events, *s.sync, a));
       }},
      {"take_workspace_clock_in",
       MainThread,
       {},
       {{ManagedState::WorkspaceClockIn, "pending"}},
       [](const json::Json&, CommandServices& s) {
         return reply_of(workspace::take_workspace_clock_in(*s.clock_in));
       }},
      // Media cleanup.
      {"set_cleanup_config",
       Worker,
       {{"enabled", Flag}, {"retentionDays", Count}},
       {kSync},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(cleanup::set_cleanup_config(*s.sync, a));
       }},
      {"trigger_cleanup_now",
       Worker,
       {},
       {kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(cleanup::trigger_cleanup_now(*s.sync));
       }},
      // Capture engine supervisor.
      {"screenpipe_start",
       Worker,
       {},
       {kDependencies, kManager},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::screenpipe_start(
             *s.manager, app_of(s), dependency_status_of(s), s.sync->engine->auth));
       }},
      {"screenpipe_stop",
       Worker,
       {},
       {kManager},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::screenpipe_stop(*s.manager, app_of(s)));
       }},
      {"screenpipe_status",
       Worker,
       {},
       {kManager},
       // "sequenced": true asks for the numbered answer; the argument is optional.
       [](const json::Json& arguments, CommandServices& s) {
         const bool sequenced = arguments.is_object() && arguments.contains("sequenced") &&
                                arguments.at("sequenced") == json::Json(true);
         return reply_of(screenpipe::screenpipe_status(*s.manager, sequenced));
       }},
      {"screenpipe_health_detail",
       Worker,
       {},
       {kManager},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::screenpipe_health_detail(*s.manager, app_of(s)));
       }},
      {"screenpipe_hd_state",
       Worker,
       {},
       {kManager},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::screenpipe_hd_state(*s.manager));
       }},
      {"get_screenpipe_config",
       Worker,
       {},
       {kManager},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::get_screenpipe_config(*s.manager));
       }},
      {"prepare_app_update",
       Worker,
       {},
       {kManager, kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::prepare_app_update(*s.manager, app_of(s), *s.sync));
       }},
      {"cancel_app_update",
       Worker,
       {},
       {kManager, kSync},
       [](const json::Json&, CommandServices& s) {
         return reply_of(screenpipe::cancel_app_update(*s.manager, *s.sync));
       }},
      // Diagnostics.
      {"upload_diagnostics_bundle",
       Worker,
       {{"recordingSystemUrl", Text}, {"apiKey", Text}},
       {kSync,
        {ManagedState::ScreenpipeManager, "screenpipe"},
        {ManagedState::DependencyState, "dependencies"}},
       [](const json::Json& arguments, CommandServices& s) {
         return reply_of(diagnostics::upload_diagnostics_bundle(arguments, s.sync, s.manager,
                                                                s.dependencies, s.events));
       }},
      // Start-up dependency check.
      {"dependency_status",
       Worker,
       {},
       {kDependencies},
       [](const json::Json&, CommandServices& s) {
         return reply_of(Result<json::Json>(runtime::dependency_status(*s.dependencies)));
       }},
      {"check_screenpipe_installed",
       Worker,
       {},
       {kDependencies},
       [](const json::Json&, CommandServices& s) {
         auto installed = runtime::check_screenpipe_installed(*s.dependencies);
         if (!installed) return CommandResult(fail(std::move(installed.error())));
         return CommandResult(json::dump_compact(json::Json(*installed)));
       }},
      // Permissions and installation.
      {"check_permissions",
       MainThread,
       {},
       {},
       [](const json::Json&, CommandServices& s) {
         return reply_of(permissions::check_permissions(*s.permissions));
       }},
      {"request_permission",
       MainThread,
       {{"pane", Text}},
       {},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(permissions::request_permission(*s.permissions, text(a, "pane")));
       }},
      {"request_required_permissions",
       MainThread,
       {},
       {},
       [](const json::Json&, CommandServices& s) {
         return reply_of(permissions::request_required_permissions(*s.permissions));
       }},
      {"open_system_preferences",
       MainThread,
       {{"pane", Text}},
       {},
       [](const json::Json& a, CommandServices&) {
         return reply_of(permissions::open_system_preferences(text(a, "pane")));
       }},
      {"app_install_status",
       MainThread,
       {},
       {},
       [](const json::Json&, CommandServices&) {
         return reply_of(permissions::app_install_status());
       }},
      // Notifications and capabilities.
      {"detect_system_capabilities",
       MainThread,
       {},
       {},
       [](const json::Json&, CommandServices&) {
         return reply_of(system::detect_system_capabilities());
       }},
      {"notify_break",
       MainThread,
       {{"kind", BreakKind}},
       {},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(system::notify_break(*s.notifier, *system::read_break_kind(a.at("kind"))));
       }},
      {"notify_app_update_available",
       MainThread,
       {{"version", Text}},
       {},
       [](const json::Json& a, CommandServices& s) {
         return reply_of(system::notify_app_update_available(*s.notifier, text(a, "version")));
       }},
      // Update check.
      {"check_app_update",
       Worker,
       {{"reinstall", Flag}},
       {},
       [](const json::Json& a, CommandServices& s) {
         if (!s.updater) return CommandResult(fail(s.updater.error()));
         return reply_of(updater::check_app_update(*s.updater, a.at("reinstall").get<bool>(),
                                                   platform::components::resources(), s.shutdown));
       }},
      // The workspace server's API key, a setting of the native side handed to the page.
      {"get_recording_system_api_key",
       MainThread,
       {},
       {},
       [](const json::Json&, CommandServices& s) {
         return reply_of(Result<json::Json>(json::Json(s.recording_system_api_key)));
       }},
  };
  return table;
}

bool state_present(const StateParameter& parameter, const CommandServices& services) {
  switch (parameter.state) {
    case ManagedState::SyncManager:
      return services.sync != nullptr;
    case ManagedState::WorkspaceClockIn:
      return services.clock_in != nullptr;
    case ManagedState::ScreenpipeManager:
      // The clock-in request reaches the supervisor only through its readiness check.
      return parameter.parameter == "recorder" ? services.recorder != nullptr
                                               : services.manager != nullptr;
    case ManagedState::DependencyState:
      return services.dependencies != nullptr;
  }
  return false;
}

// The services a command's handler dereferences besides its managed state.
bool services_present(const CommandServices& services) {
  return services.events != nullptr && services.notifier != nullptr &&
         services.permissions != nullptr;
}

Result<void> check_argument(const CommandSpec& command, const CommandArgument& argument,
                            const json::Json& arguments) {
  auto value = arguments::read_argument(arguments, argument.key, command.name);
  if (!value) return fail(std::move(value.error()));
  Result<void> accepted;
  switch (argument.type) {
    case ArgumentType::Text:
      if (auto read = json::read_string(*value); !read) accepted = fail(read.error());
      break;
    case ArgumentType::Json:
      break;
    case ArgumentType::Flag:
      if (auto read = json::read_bool(*value); !read) accepted = fail(read.error());
      break;
    case ArgumentType::Count:
      if (auto read = json::read_u32(*value); !read) accepted = fail(read.error());
      break;
    case ArgumentType::BreakKind:
      if (auto read = system::read_break_kind(*value); !read) accepted = fail(read.error());
      break;
  }
  if (!accepted) return fail(arguments::invalid(argument.key, command.name, accepted.error()));
  return {};
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return build_table();
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return nullptr;
  const auto& table = build_table();
  auto found = std::ranges::find(table, name, &CommandSpec::name);
  return found == table.end() ? nullptr : &*found;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

CommandResult invoke(const CommandSpec& command, const json::Json& arguments,
                     CommandServices& services) {
  for (const StateParameter& state : command.state) {
    if (!state_present(state, services)) {
      return fail("state not managed for field `{}` on command `{}`", state.parameter,
                  command.name);
    }
  }
  for (const CommandArgument& argument : command.arguments) {
    if (auto checked = check_argument(command, argument, arguments); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (!services_present(services)) {
    return fail("Command {} cannot run: the application is not set up", command.name);
  }
  return command.handler(arguments, services);
}

Dispatcher::Dispatcher(CommandServices services, std::size_t worker_count)
    : services_(std::move(services)), workers_(worker_count) {}

namespace {

// A command that throws must still answer the page, and must not take a worker down.
CommandResult invoke_guarded(const CommandSpec& command, const json::Json& arguments,
                             CommandServices& services) {
  try {
    return invoke(command, arguments, services);
  } catch (const std::exception& error) {
    observability::log_error(DISPATCHER_LOG_TARGET, "Command {} failed unexpectedly: {}",
                             command.name, error.what());
    return fail("Command {} failed unexpectedly: {}", command.name, error.what());
  } catch (...) {
    observability::log_error(DISPATCHER_LOG_TARGET, "Command {} failed unexpectedly", command.name);
    return fail("Command {} failed unexpectedly", command.name);
  }
}

}  // namespace

bool Dispatcher::dispatch(std::string_view name, json::Json arguments, Reply reply) {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) return false;
  if (command->arm == Arm::MainThread) {
    reply(invoke_guarded(*command, arguments, services_));
    return true;
  }
  workers_.submit(
      [this, command, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        reply(invoke_guarded(*command, arguments, services_));
      });
  return true;
}

}  // namespace framewell::commands
