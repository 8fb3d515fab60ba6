// The session-manifest step of a sync pass: every recording session of the signed-in user
// goes to the workspace server (/api/framewell/sessions) as its manifest, sessions that an
// earlier process left open are marked ended, and files the server no longer needs are
// deleted. The step never ends the pass: the pass logs its failure and goes on, and the
// next pass starts the step afresh.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/mirror/checkpoint.h"
#include "sync/recording_system_client/client.h"
#include "sync/session/health.h"

namespace framewell::sync::session_health {

// The whole-request limit of one manifest POST.
inline constexpr std::chrono::seconds SESSION_MANIFEST_TIMEOUT_SECS{15};

// The device block a manifest is sent under (the one input-event checkpoints carry): this
// host and the pass's machine id.
using ManifestDevice = checkpoint::CheckpointDevice;

// As the sync pass builds it: os "macos" with an empty version.
ManifestDevice manifest_device(std::string_view device_name, std::string_view machine_id);

// {"device": ..., "manifest": ...}, compact.
std::string session_manifest_body(const ManifestDevice& device, const SessionManifest& manifest);

// One POST with x-api-key and the bearer token. No reply: the HTTP client's text as it is;
// a refused reply: "AUTH_EXPIRED: ..." for 401, else "Session manifest upload failed (...)".
Result<void> submit_session_manifest(const recording_system_client::WorkspaceSync& client,
                                     std::string_view access_token, const ManifestDevice& device,
                                     const SessionManifest& manifest);

// The step itself. Stops at the first failure (the remaining files wait for the next pass);
// unreadable records and unusable file names are only warned about. The media upload state
// is loaded under `upload_state_lock` (the engine's), held for the load alone.
Result<void> sync(const recording_system_client::WorkspaceSync& client,
                  std::string_view access_token, std::string_view user_id,
                  const ManifestDevice& device, std::mutex& upload_state_lock);

}  // namespace framewell::sync::session_health
