// Uploading the telemetry queue once: the items of the signed-in user and workspace, at
// most 100 snapshots and 100 events, and the server's answer applied item by item.
#pragma once

namespace framewell::sync {

class SyncEngine;

namespace telemetry {

// Does nothing while a pass runs, nobody is signed in, no client is configured or the
// sync state does not belong to this user yet. An expired session pauses sync and tells
// the page. Never fails its caller: problems are printed with "[telemetry] " or kept as the
// items' last error. The caller holds the run lock.
void flush_telemetry_queue_inner(SyncEngine& engine);

}  // namespace telemetry

}  // namespace framewell::sync
