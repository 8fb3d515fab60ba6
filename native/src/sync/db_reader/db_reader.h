// Module sync::db_reader: every read of the capture engine's database. Include this for
// the whole module, or one of the headers below for a part of it.
#pragma once

#include "sync/db_reader/access.h"   // path, open, schema probes, fingerprint
#include "sync/db_reader/counts.h"   // pending counts, highest ids, session inventory
#include "sync/db_reader/jobs.h"     // the reads as blocking-pool jobs
#include "sync/db_reader/media.h"    // chunk files that may be uploaded
#include "sync/db_reader/pending.h"  // the pending batch
#include "sync/db_reader/sql.h"      // schema-adaptive SQL pieces
