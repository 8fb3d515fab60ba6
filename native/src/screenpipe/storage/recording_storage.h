// How many bytes the local recordings take: the media the engine keeps under
// ~/.screenpipe (its "data" folder, loose chunks and images at the top) and the preview
// image folder. The storage guard pauses recording on this figure. Every call walks the
// folders again; run it off any loop that must stay responsive.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace framewell::screenpipe {

// Fails with "Could not determine home directory", or "Could not measure recording
// storage: ..." on any error but a vanished entry. A missing ~/.screenpipe counts 0.
Result<std::uint64_t> recording_disk_usage();

}  // namespace framewell::screenpipe
