/*
 * Builds a diagnostics bundle and uploads it for the page. The upload command checks its
 * arguments, then runs state collection, archive collection and authentication as phases with a
 * time limit each, and finally sends the finished archive. Collected state moves from phase to
 * phase as named JSON documents, to which the archive phase adds two before it builds the bundle.
 * One bundle id ties the phases, the upload request, the log line and the reply together. The
 * first failure ends the command with its text.
 */
#include "commands/diagnostics.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/arguments.h"
#include "base/ids.h"
#include "base/time/time.h"
#include "commands/system.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/phases.h"
#include "diagnostics/upload.h"
#include "observability/log.h"
#include "platform/machine.h"
#include "platform/machine_facts.h"
#include "screenpipe/process/process.h"
#include "sync/pass/lifecycle.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/status_records.h"

namespace framewell::commands::diagnostics {
namespace {

namespace diag = framewell::diagnostics;
using namespace std::chrono_literals;

constexpr std::string_view kCommand = "upload_diagnostics_bundle";
constexpr std::string_view kCommandTarget = "framewell_poc_lib::commands::diagnostics";

// Every object of the bundle's documents keeps its keys in byte order.
json::Json sorted(const json::OrderedJson& value) {
  // Goes through text because OrderedJson keeps the order of insertion, while parsing into Json
  // orders the keys: {"b":1,"a":2} becomes {"a":2,"b":1}.
  return json::Json::parse(value.dump());
}

json::Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json::Json(path->string()) : json::Json(nullptr);
}

// The limit counts from this call, so a timer has to be made when its phase starts and not ahead
// of time.
diag::PhaseLimit timer(std::chrono::steady_clock::duration limit) {
  return diag::deadline_limit(std::chrono::steady_clock::now() + limit);
}

}  // namespace

Result<CollectedState> collect_state(sync::SyncManager& sync,
                                     const runtime::DependencyState& dependencies,
                                     const screenpipe::Manager& screenpipe, std::stop_token stop) {
  // Each read below may wait for a cell another task holds; once the phase has answered,
  // the next one is not started.
  auto stopped = [&] { return stop.stop_requested(); };
  sync::types::SyncDiagnostics sync_diagnostics = sync::get_diagnostics(sync);
  if (stopped()) return fail(std::string(diag::kPhaseTimedOut));
  CollectedState state;
  // Kept apart from the documents because the archive and the upload request need the machine id
  // as well.
  state.machine_id = sync_diagnostics.machine_id;
  state.documents.reserve(3);

  json::Json recorder = json::Json::object();
  recorder["dependency_status"] = runtime::to_json(dependencies.current());
  if (stopped()) return fail(std::string(diag::kPhaseTimedOut));
  recorder["screenpipe"] = screenpipe.diagnostics();
  if (stopped()) return fail(std::string(diag::kPhaseTimedOut));
  state.documents.emplace_back("recorder-state.json", std::move(recorder));
  state.documents.emplace_back("sync-diagnostics.json",
                               sync::types::to_dynamic_json(sync_diagnostics));
  // Without a health reading the document is still added, holding null, so the bundle has the same
  // documents either way.
  std::optional<screenpipe::HealthDetail> health = screenpipe.last_health_detail.get();
  if (stopped()) return fail(std::string(diag::kPhaseTimedOut));
  state.documents.emplace_back(
      "screenpipe-health.json",
      health ? sorted(screenpipe::to_json_value(*health)) : json::Json(nullptr));

  // The two folders are treated differently: without the screenpipe folder the collection fails,
  // while a missing app data folder only leaves app_data_dir unset.
  auto screenpipe_dir = diag::screenpipe_data_dir();
  if (!screenpipe_dir) return fail(std::move(screenpipe_dir.error()));
  state.screenpipe_dir = std::move(*screenpipe_dir);
  if (auto app_data = screenpipe::process::app_data_dir())
    state.app_data_dir = std::move(*app_data);
  return state;
}

// Describes the machine and this process. Capabilities, kernel version, log folder and executable
// become null when they cannot be found, so the keys stay the same and one missing fact does not
// fail the document.
json::Json system_document(const std::filesystem::path& screenpipe_dir,
                           const std::optional<std::filesystem::path>& app_data_dir,
                           std::stop_token stop) {
  json::Json system = json::Json::object();
  auto capabilities = system::detect_system_capabilities();
  system["capabilities"] = capabilities ? sorted(*capabilities) : json::Json(nullptr);
  system["data_dir"] = screenpipe_dir.string();
  json::Json disks = json::Json::array();
  for (const auto& disk : platform::mounted_disks(stop)) {
    disks.push_back({{"available_bytes", disk.available_bytes},
                     {"mount_point", disk.mount_point.string()},
                     {"total_bytes", disk.total_bytes}});
  }
  system["disks"] = std::move(disks);
  auto kernel = platform::kernel_version();
  system["kernel_version"] = kernel ? json::Json(*kernel) : json::Json(nullptr);
  system["log_dir"] = path_or_null(app_data_dir);
  auto executable = runtime::current_executable();
  system["recorder_executable"] =
      executable ? json::Json(executable->string()) : json::Json(nullptr);
  // pid_t is signed; the cast stores the process id as an unsigned JSON number.
  system["recorder_pid"] = static_cast<std::uint64_t>(::getpid());
  return system;
}

// Adds runtime.json and system.json to the documents and builds the bundle from all of them. The
// control is checked between the steps, so a collection that was cancelled or ran out of time ends
// before the next slow step. `inputs` is taken by value because its members are moved into the
// request.
Result<diag::DiagnosticsBundle> collect_archive(ArchiveInputs inputs,
                                                const diag::CollectionControl& control,
                                                std::stop_token stop) {
  if (auto checked = control.check(); !checked) return fail(std::move(checked.error()));
  inputs.documents.emplace_back("runtime.json", inputs.runtime_paths.diagnostics());
  if (auto checked = control.check(); !checked) return fail(std::move(checked.error()));
  json::Json system = system_document(inputs.screenpipe_dir, inputs.app_data_dir, stop);
  if (auto checked = control.check(); !checked) return fail(std::move(checked.error()));
  inputs.documents.emplace_back("system.json", std::move(system));
  if (auto checked = control.check(); !checked) return fail(std::move(checked.error()));
  // Must come before build_bundle, so that records the logger still holds are written out before
  // the bundle is put together.
  observability::flush();

  diag::BundleRequest request;
  request.data_dir = std::move(inputs.screenpipe_dir);
  request.app_data_dir = std::move(inputs.app_data_dir);
  request.crash_report_dirs = diag::macos_crash_report_dirs();
  request.bundle_id = std::move(inputs.bundle_id);
  request.created_at = std::move(inputs.created_at);
  request.machine_id = std::move(inputs.machine_id);
  request.documents = std::move(inputs.documents);
  return diag::build_bundle(std::move(request), control);
}

Result<json::Json> upload_diagnostics_bundle(
    const json::Json& arguments, std::shared_ptr<sync::SyncManager> sync,
    std::shared_ptr<const screenpipe::Manager> screenpipe,
    std::shared_ptr<const runtime::DependencyState> dependencies,
    std::shared_ptr<platform::EventSink> events, PhaseLimits limits) {
  // Both arguments are read before anything is collected, so a bad call fails without starting a
  // phase.
  auto url = arguments::read_string_argument(arguments, "recordingSystemUrl", kCommand);
  if (!url) return fail(std::move(url.error()));
  auto api_key = arguments::read_string_argument(arguments, "apiKey", kCommand);
  if (!api_key) return fail(std::move(api_key.error()));

  const std::string bundle_id = ids::new_uuid_v4();
  const std::string created_at =
      time::format_rfc3339_shortest(time::system_now(), time::UtcSuffix::PlusZero);
  // The collection deadline starts here, before the state phase, and the archive phase ends at
  // this same deadline. If the limit were 60 seconds and the state took 5, the archive would have
  // 55 left.
  auto control = std::make_shared<diag::CollectionControl>(std::chrono::steady_clock::now() +
                                                           limits.collection);
  diag::CancelGuard guard(control);

  // The work of each phase shares what it reads: a phase that answers at its limit may
  // leave its work running past this command's reply.
  auto state = diag::run_phase<CollectedState>(
      bundle_id, "state collection",
      [sync, dependencies, screenpipe](std::stop_token stop) {
        return collect_state(*sync, *dependencies, *screenpipe, std::move(stop));
      },
      timer(limits.state));
  if (!state) return fail(std::move(state.error()));

  // The documents are moved, but the machine id is copied because the upload request below still
  // needs it.
  ArchiveInputs inputs{.documents = std::move(state->documents),
                       .runtime_paths = dependencies->paths(),
                       .screenpipe_dir = state->screenpipe_dir,
                       .app_data_dir = state->app_data_dir,
                       .bundle_id = bundle_id,
                       .created_at = created_at,
                       .machine_id = state->machine_id};
  // The lambda is mutable so that the captured inputs can be moved on to collect_archive; captured
  // as const, they would be copied.
  auto bundle = diag::run_phase<diag::DiagnosticsBundle>(
      bundle_id, "archive collection",
      [inputs = std::move(inputs),
       control](std::stop_token stop) mutable -> Result<diag::DiagnosticsBundle> {
        return collect_archive(std::move(inputs), *control, std::move(stop));
      },
      diag::deadline_limit(control->deadline()));
  if (!bundle) return fail(std::move(bundle.error()));

  platform::MachineSnapshot machine = platform::read_machine_snapshot();
  // Can only be filled once the archive is finished, since it states the archive's size and
  // SHA-256. An unknown system name or version is sent as "Unknown".
  sync::types::DiagnosticsUploadUrlRequest request{
      .bundle_id = bundle_id,
      .machine_id = std::move(state->machine_id),
      .size_bytes = bundle->length,
      .sha256 = bundle->sha256_hex,
      .content_type = "application/zip",
      .app_version = std::string(diag::kAppVersion),
      .os_name = machine.os_name.value_or("Unknown"),
      .os_version = machine.os_version.value_or("Unknown")};

  // Carries both results of the authentication phase, because a phase answers with one value.
  struct Authenticated {
    sync::recording_system_client::WorkspaceSync client;
    std::optional<std::string> access_token;
  };
  auto authenticated = diag::run_phase<Authenticated>(
      bundle_id, "upload authentication",
      [url = *url, api_key = *api_key, sync](std::stop_token) -> Result<Authenticated> {
        // The lambda holds its own copies of the URL and key, as its work may outlive this
        // command.
        auto client = sync::recording_system_client::WorkspaceSync::create(url, api_key);
        if (!client) return fail(std::move(client.error()));
        std::optional<std::string> token;
        // Having no stored tokens is not an error here: the upload then gets an empty optional
        // instead of an access token.
        if (auto tokens = sync->auth.get()) token = tokens->access_token;
        return Authenticated{std::move(*client), std::move(token)};
      },
      timer(limits.authentication));
  if (!authenticated) return fail(std::move(authenticated.error()));

  auto reporter = std::make_shared<diag::UploadProgressReporter>(std::move(events));
  // The archive is passed by its path, so `bundle` has to stay alive until this call returns.
  auto uploaded =
      diag::upload_diagnostics_bundle(authenticated->client, request, bundle->archive.path(),
                                      authenticated->access_token, reporter);
  if (!uploaded) return fail(std::move(uploaded.error()));
  // Logged only after the upload has succeeded; the page gets the same id in the reply.
  observability::log_info(kCommandTarget, "Diagnostics bundle {}: completed ({} bytes)", bundle_id,
                          bundle->length);
  return json::Json(bundle_id);
}

}  // namespace framewell::commands::diagnostics
