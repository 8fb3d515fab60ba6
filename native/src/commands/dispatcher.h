// The one door of the page's own commands: 41 names, each with its arguments (key and JSON
// type), the managed state it takes and where it runs. The shell calls `dispatch` on the
// main thread for every name that is not a component call ("plugin:...").
//
// Ten commands run at once on the main thread and have replied when dispatch returns; the
// other 31 run on the dispatcher's own workers and reply later, from a worker thread, in any
// order. Arguments are checked before any work, in the table's order, with the texts the
// page knows:
//   "command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <what the JSON reader says>"
// A failure of one command never affects another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.h"
#include "base/result.h"
#include "base/text/json.h"
#include "commands/workspace_clock_in.h"
#include "platform/components/updater.h"
#include "platform/events.h"
#include "platform/notifications.h"
#include "platform/permissions.h"
#include "runtime/dependencies.h"
#include "screenpipe/manager.h"
#include "screenpipe/readiness.h"
#include "sync/engine/mod.h"

namespace framewell::commands {

// Where a command runs: inside the main loop (it replies before dispatch returns), or as a
// job on a worker.
enum class Arm { MainThread, Worker };

// The JSON an argument must hold: text (a string), JSON (anything, null included), flag (a
// boolean), count (a whole number from 0 to 4,294,967,295), or a break kind ("ending_soon"
// or "ended").
enum class ArgumentType { Text, Json, Flag, Count, BreakKind };

// Long-lived services registered at start-up, which commands receive by type.
enum class ManagedState { SyncManager, ScreenpipeManager, DependencyState, WorkspaceClockIn };

struct CommandArgument {
  std::string_view key;
  ArgumentType type;
};

struct StateParameter {
  ManagedState state;
  // The handler's name for it, used in the text when it is missing ("sync", "manager").
  std::string_view parameter;
};

// What the commands are served with. Every member is set by the setup hook; a command whose
// state is missing fails with "state not managed for field `<parameter>` on command `<name>`".
struct CommandServices {
  std::shared_ptr<sync::SyncManager> sync;
  std::shared_ptr<workspace::WorkspaceClockIn> clock_in;
  std::shared_ptr<platform::EventSink> events;
  // The part of the capture engine supervisor the clock-in request needs (the application
  // passes the supervisor itself).
  std::shared_ptr<framewell::screenpipe::RecordingReadiness> recorder;
  std::shared_ptr<framewell::screenpipe::Manager> manager;
  std::shared_ptr<runtime::DependencyState> dependencies;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::PermissionProvider> permissions;
  // Settings read at start: the self-update component's (or why updates are off) and the
  // workspace server's API key, which the page asks for instead of carrying it.
  Result<platform::components::updater::Config> updater =
      fail("Updates are not configured in this build");
  std::string recording_system_api_key;
  // Requested at shutdown: a running update check stops instead of being waited for.
  std::stop_token shutdown;
};

// A command's reply: the value as JSON text, or the failure text.
using CommandResult = Result<std::string>;
using CommandHandler = CommandResult (*)(const json::Json& arguments, CommandServices& services);

struct CommandSpec {
  std::string_view name;
  Arm arm;
  std::vector<CommandArgument> arguments;
  std::vector<StateParameter> state;
  CommandHandler handler;
};

// All 41 commands.
std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// "Command <name> not found": what the shell answers for a name dispatch did not take.
std::string unknown_command_text(std::string_view name);

// The state and the arguments in the table's order, then the handler; every failure is a
// text. Runs on the calling thread.
CommandResult invoke(const CommandSpec& command, const json::Json& arguments,
                     CommandServices& services);

class Dispatcher {
 public:
  // Called exactly once per taken command, on the main thread before dispatch returns for a
  // main-thread command, on a worker otherwise.
  using Reply = std::move_only_function<void(CommandResult)>;

  explicit Dispatcher(CommandServices services, std::size_t worker_count = DEFAULT_WORKERS);
  // Waits for the commands already running or queued.
  ~Dispatcher() = default;

  // False (and `reply` untouched) for a name that is not one of the 41; true otherwise.
  bool dispatch(std::string_view name, json::Json arguments, Reply reply);

  static constexpr std::size_t DEFAULT_WORKERS = 8;

 private:
  CommandServices services_;
  // Declared last: its threads stop (after their queued jobs) before the services go.
  base::BlockingPool workers_;
};

}  // namespace framewell::commands
