// Where the cloud-log delivery uploads and as whom: the workspace-server client of the last
// `configure` and the signed-in user's token cell it shares with the sync side. This is the
// one part of cloud_logs that uses the sync side's server client.
#pragma once

#include "cloud_logs/cloud_logs.h"
#include "sync/recording_system_client/auth.h"
#include "sync/recording_system_client/client.h"

namespace framewell::cloud_logs {

struct UploadTarget {
  sync::recording_system_client::WorkspaceSync client;
  sync::auth::SyncAuthState auth;
};

// Names the workspace server the records belong to (the default scope's endpoint) and
// where the delivery task uploads them. Each step takes its own lock, never both at once.
// No effect before the cloud logger exists.
void configure(sync::recording_system_client::WorkspaceSync client, sync::auth::SyncAuthState auth);

}  // namespace framewell::cloud_logs
