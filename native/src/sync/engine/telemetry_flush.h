// Uploading the telemetry queue once: the items of the signed-in user and workspace, at
// most 100 snapshots and 100 events, and the server's answer applied item by item (a
// request refused whole for a bad item is sent again in parts until that item stands
// alone, so it holds back nothing else). A flush follows every sync pass, so a server that
// refuses every request is tried once per pass until it takes one again.
#pragma once

#include <stop_token>

namespace framewell::sync {

class SyncEngine;

namespace telemetry {

// Does nothing while a pass runs, nobody is signed in, no client is configured or the
// sync state does not belong to this user yet. An expired session pauses sync and tells
// the page. Never fails its caller: problems are printed with "[telemetry] " or kept as the
// items' last error. The caller holds the run lock. `stop` cancels the request in flight;
// the items sent then count a failed upload, like any other request that got no reply.
void flush_telemetry_queue_inner(SyncEngine& engine, std::stop_token stop = {});

}  // namespace telemetry

}  // namespace framewell::sync
