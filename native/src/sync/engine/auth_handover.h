// The page owns the worker's session (sign-in, refresh, sign-out) and hands the outcome to
// the native side through these operations of the managed sync state. Every later request
// to the workspace server takes its bearer token from the token holder they fill.
//
// Which pause a new hand-over lifts: only one that an expired or withdrawn session caused
// (the engine's paused-for-auth flag). A pause the worker asked for, or the one that a
// sign-out leaves, holds until the worker resumes sync.
#pragma once

#include <string>

#include "sync/engine/mod.h"

namespace framewell::sync {

// Masks the token in every later cloud-log record (tokens under 8 bytes are not masked),
// names the user in the default log scope, stores the tokens (the sign-in id is kept for
// the same user, renewed otherwise), lifts a pause left by an expired session and starts a
// telemetry tick unless one runs. Never waits for the tick.
void set_auth(SyncManager& manager, std::string access_token, std::string user_id);

// Sign-out: forgets the user and the tokens and pauses sync, whatever its status was.
void clear_auth(SyncManager& manager);

// The page could not refresh the session, even on a retry: forgets the user and the tokens
// and pauses sync as an expired session would, so the next set_auth resumes it.
void suppress_auth_after_refresh_retry(SyncManager& manager);

}  // namespace framewell::sync
