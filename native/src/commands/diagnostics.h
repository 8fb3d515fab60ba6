// The page's command that sends diagnostics to support: collect the live state, build the
// archive, ask the workspace server for a signed address, upload with progress events and
// reply with the bundle id. Each step is a named phase with its own limit; the first that
// fails ends the command with a text naming the bundle and the phase.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "diagnostics/bundle.h"
#include "diagnostics/control.h"
#include "platform/events.h"
#include "runtime/dependencies.h"
#include "runtime/paths.h"
#include "screenpipe/manager.h"
#include "sync/engine/mod.h"

namespace framewell::commands::diagnostics {

using Documents = std::vector<std::pair<std::string, json::Json>>;

// The live state: "recorder-state.json", "sync-diagnostics.json", "screenpipe-health.json"
// in this order, the machine id and the two folders the archive reads.
struct CollectedState {
  std::string machine_id;
  Documents documents;
  std::filesystem::path screenpipe_dir;
  std::optional<std::filesystem::path> app_data_dir;
};

// Reads, never writes. Fails only when the home directory is unknown, or, between its
// reads, once `stop` is requested (the phase has answered; nobody reads the text).
Result<CollectedState> collect_state(sync::SyncManager& sync,
                                     const runtime::DependencyState& dependencies,
                                     const screenpipe::Manager& screenpipe,
                                     std::stop_token stop = {});

struct ArchiveInputs {
  Documents documents;
  runtime::RecorderRuntimePaths runtime_paths;
  std::filesystem::path screenpipe_dir;
  std::optional<std::filesystem::path> app_data_dir;
  std::string bundle_id;
  std::string created_at;
  std::string machine_id;
};

// "system.json": capabilities, the engine folder, the disks, the kernel, the log folder,
// this program's executable and pid.
json::Json system_document(const std::filesystem::path& screenpipe_dir,
                           const std::optional<std::filesystem::path>& app_data_dir,
                           std::stop_token stop = {});

// Adds "runtime.json" and "system.json", flushes the log so the file log is complete, and
// builds the archive. Blocking; stops with the control's text once it is called off (and
// between mounts once `stop` is requested).
Result<framewell::diagnostics::DiagnosticsBundle> collect_archive(
    ArchiveInputs inputs, const framewell::diagnostics::CollectionControl& control,
    std::stop_token stop = {});

// The limits of the command's phases, movable only so tests can reach them quickly.
struct PhaseLimits {
  std::chrono::steady_clock::duration state = std::chrono::seconds(15);
  std::chrono::steady_clock::duration collection = std::chrono::seconds(120);
  std::chrono::steady_clock::duration authentication = std::chrono::seconds(15);
};

// Arguments {"recordingSystemUrl": text, "apiKey": text}. Replies with the bundle id as a
// JSON string, or "Diagnostics bundle {} failed during {}: {}". Each phase answers at its
// limit; the shared states are held by the phases' work, which may outlive the reply.
Result<json::Json> upload_diagnostics_bundle(
    const json::Json& arguments, std::shared_ptr<sync::SyncManager> sync,
    std::shared_ptr<const screenpipe::Manager> screenpipe,
    std::shared_ptr<const runtime::DependencyState> dependencies,
    std::shared_ptr<platform::EventSink> events, PhaseLimits limits = {});

}  // namespace framewell::commands::diagnostics
