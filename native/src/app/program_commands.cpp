#include "app/program_commands.h"

#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "base/blocking_pool.h"
#include "commands/sync.h"
#include "commands/sync_auth.h"
#include "commands/workspace.h"
#include "commands/workspace_auth.h"

namespace framewell::app {

namespace {

using Handler =
    std::function<Result<json::OrderedJson>(ProgramServices&, const json::Json& arguments)>;

struct Command {
  bool on_main_thread = false;
  Handler handler;
};

template <typename Value>
Result<json::OrderedJson> ordered(Result<Value> result) {
  if (!result) return fail(std::move(result.error()));
  return json::OrderedJson(std::move(*result));
}

const std::map<std::string_view, Command, std::less<>>& command_table() {
  namespace sync_commands = commands::sync;
  namespace workspace = commands::workspace;
  static const std::map<std::string_view, Command, std::less<>> table = {
      {"init_sync",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(sync_commands::init_sync(*s.sync, a, sync::AppHandle{s.events}));
        }}},
      {"pause_sync",
       {false, [](ProgramServices& s,
                  const json::Json&) { return ordered(sync_commands::pause_sync(*s.sync)); }}},
      {"resume_sync",
       {false, [](ProgramServices& s,
                  const json::Json&) { return ordered(sync_commands::resume_sync(*s.sync)); }}},
      {"trigger_sync_now",
       {false,
        [](ProgramServices& s, const json::Json&) {
          return ordered(sync_commands::trigger_sync_now(*s.sync));
        }}},
      {"retry_failed_sync_data",
       {false,
        [](ProgramServices& s, const json::Json&) {
          return ordered(sync_commands::retry_failed_sync_data(*s.sync));
        }}},
      {"get_sync_status",
       {false, [](ProgramServices& s,
                  const json::Json&) { return sync_commands::get_sync_status(*s.sync); }}},
      {"get_sync_diagnostics",
       {false, [](ProgramServices& s,
                  const json::Json&) { return sync_commands::get_sync_diagnostics(*s.sync); }}},
      {"set_sync_auth",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(sync_commands::set_sync_auth(*s.sync, a));
        }}},
      {"clear_sync_auth",
       {false, [](ProgramServices& s,
                  const json::Json&) { return ordered(sync_commands::clear_sync_auth(*s.sync)); }}},
      {"suppress_sync_auth",
       {false,
        [](ProgramServices& s, const json::Json&) {
          return ordered(sync_commands::suppress_sync_auth(*s.sync));
        }}},
      {"workspace_sign_in",
       {false, [](ProgramServices&,
                  const json::Json& a) { return commands::workspace_auth::workspace_sign_in(a); }}},
      {"workspace_refresh_token",
       {false,
        [](ProgramServices&, const json::Json& a) {
          return commands::workspace_auth::workspace_refresh_token(a);
        }}},
      {"workspace_bootstrap",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(workspace::workspace_bootstrap(*s.events, *s.sync, a));
        }}},
      {"workspace_shift",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(workspace::workspace_shift(*s.events, *s.sync, s.readiness, a));
        }}},
      {"workspace_tasks",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(workspace::workspace_tasks(*s.events, *s.sync, a));
        }}},
      {"workspace_report",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(workspace::workspace_report(*s.events, *s.sync, a));
        }}},
      {"workspace_schedules",
       {false,
        [](ProgramServices& s, const json::Json& a) {
          return ordered(workspace::workspace_schedules(*s.events, *s.sync, a));
        }}},
      {"take_workspace_clock_in",
       {true, [](ProgramServices& s,
                 const json::Json&) { return workspace::take_workspace_clock_in(s.clock_in); }}},
  };
  return table;
}

// A command must answer even when its handler throws.
void answer(const Command& command, ProgramServices& services, platform::shell::Invocation& call) {
  try {
    call.reply(command.handler(services, call.args));
  } catch (const std::exception& error) {
    call.reply(fail("{}", error.what()));
  }
}

}  // namespace

platform::shell::ProgramCommands program_commands(std::shared_ptr<ProgramServices> services) {
  return [services = std::move(services)](platform::shell::Invocation& call) {
    const auto& table = command_table();
    auto found = table.find(call.name);
    if (found == table.end()) return false;
    const Command& command = found->second;
    if (command.on_main_thread) {
      answer(command, *services, call);
    } else {
      base::blocking_pool().submit([services, &command, call = std::move(call)]() mutable {
        answer(command, *services, call);
      });
    }
    return true;
  };
}

}  // namespace framewell::app
