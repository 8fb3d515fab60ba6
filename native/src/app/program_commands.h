// The program's own commands as the window's page reaches them, until the full command
// dispatcher takes over: the sync, session hand-over, sign-in and work-management commands
// and the clock-in slot. take_workspace_clock_in answers at once on the GTK thread; every
// other command runs on the blocking pool and answers from there.
#pragma once

#include <memory>

#include "commands/workspace_clock_in.h"
#include "platform/events.h"
#include "platform/shell/shell.h"
#include "screenpipe/readiness.h"
#include "sync/engine/mod.h"

namespace framewell::app {

// The long-lived services the commands reach.
struct ProgramServices {
  std::shared_ptr<sync::SyncManager> sync;
  commands::workspace::WorkspaceClockIn clock_in;
  std::shared_ptr<platform::EventSink> events;
  screenpipe::NoRecordingReadinessCheck readiness;
};

platform::shell::ProgramCommands program_commands(std::shared_ptr<ProgramServices> services);

}  // namespace framewell::app
