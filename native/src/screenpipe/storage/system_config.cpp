/*
 * Builds the hook that runs before HD capture: it gathers the signed-in user, the workspace
 * address and the capture database's fingerprint and highest ids, compares them with the stored
 * sync state, and records a snapshot. Missing any of the first three ends the attempt with false,
 * while unknown ids only keep the snapshot from being bound to the machine.
 */
#include "screenpipe/storage/system_config.h"

#include <exception>
#include <optional>
#include <string>

#include "cloud_logs/scope.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"
#include "sync/engine/repair.h"

namespace framewell::screenpipe {

namespace {

// Returns a view into `text`, so the string behind it must outlive the result.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool record_for_recording_start(sync::SyncEngine& engine) {
  auto tokens = engine.auth.get();
  if (!tokens) return false;
  auto workspace_url = engine.current_workspace_url();
  if (!workspace_url) return false;
  auto fingerprint = sync::db_reader::local_db_fingerprint();
  if (!fingerprint) return false;

  std::optional<sync::db_reader::LocalMaxIds> max_ids;
  try {
    // get() holds this thread until the read is done and rethrows what it threw, hence the catch.
    auto read = cloud_logs::spawn_blocking([] { return sync::db_reader::max_local_ids(); }).get();
    if (read) max_ids = std::move(*read);
  } catch (const std::exception&) {
    // The highest ids stay unknown; the snapshot then goes out unbound.
  }

  std::string machine_id;
  // Starts out as unbound, with the fingerprint pending and no machine id. Each early return below
  // leaves it that way; only passing every check changes both together.
  std::optional<std::string> pending_fingerprint = *fingerprint;
  engine.persisted.with([&](const sync::types::PersistedSyncState& state) {
    // Views into the state's own strings: a view of value_or's temporary would dangle.
    static const std::string kNone;
    const auto owner = trimmed(state.sync_user_id ? *state.sync_user_id : kNone);
    const auto server = trimmed(state.workspace_url ? *state.workspace_url : kNone);
    // Only the stored side is trimmed, so a stored " u1 " matches the signed-in "u1".
    if (owner.empty() || owner != tokens->user_id) return;
    if (server.empty() || server != *workspace_url) return;
    if (!max_ids) return;
    const auto decision = sync::engine::local_db_repair_decision(state, *max_ids, *fingerprint);
    if (decision.rewind || decision.record_fingerprint) return;
    machine_id = state.machine_id;
    pending_fingerprint.reset();
  });
  return engine.record_system_config_snapshot(std::move(pending_fingerprint), tokens->user_id,
                                              *workspace_url, machine_id);
}

}  // namespace

std::function<bool()> system_config_before_hd_capture(std::shared_ptr<sync::SyncManager> sync) {
  // The hook shares ownership of the manager, so the engine it uses lives as long as the hook
  // does.
  return [sync = std::move(sync)] {
    const bool recorded = record_for_recording_start(*sync->engine);
    // Started after the attempt and whatever its result.
    sync->engine->spawn_telemetry_tick();
    return recorded;
  };
}

}  // namespace framewell::screenpipe
