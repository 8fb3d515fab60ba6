// The ".sb-" files the capture engine writes next to the videos of a recording session.
// When the cleanup deletes such a video it marks the row evicted, but the siblings stay;
// this sweep removes those that are not newer than the eviction (a newer one may belong to
// a recording that started after it).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "sqlite/connection.h"

namespace framewell::sync::cleanup {

struct SiblingSweep {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Runs outside any transaction; a database or folder-listing failure ends it.
Result<SiblingSweep> delete_evicted_video_siblings(const sqlite::Connection& connection);

}  // namespace framewell::sync::cleanup
