// The system-configuration snapshot taken before HD capture starts, so the server learns the
// machine that records a session before its first chunk arrives. Built from the sync side;
// the application hands the result to SupervisorServices.
#pragma once

#include <functional>
#include <memory>

#include "sync/engine/mod.h"

namespace framewell::screenpipe {

// A hook that records the snapshot for the signed-in user (true when it was recorded) and
// then starts a telemetry tick unless one runs. It never fails; it gives false when nobody
// is signed in, sync has no workspace address yet, or the capture database is unreadable.
// The machine id is only vouched for when the stored owner, server and database all still
// match; otherwise the snapshot goes with an empty machine id and the pending fingerprint.
std::function<bool()> system_config_before_hd_capture(std::shared_ptr<sync::SyncManager> sync);

}  // namespace framewell::screenpipe
