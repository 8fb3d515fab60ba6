#include "screenpipe/process.h"

#include "base/fs.h"

namespace framewell::screenpipe::process {

namespace {
constexpr const char* APP_DATA_FOLDER = "velto-framewell";
}  // namespace

base::FairLock RUVUZEPIPE_LAUNCH_LOCK;

Result<std::filesystem::path> app_data_dir() {
  auto config = fs::config_dir();
  if (!config) return fail(std::move(config.error()));
  return *config / APP_DATA_FOLDER;
}

base::FairLock::Guard acquire_launch_guard() {
  return RUVUZEPIPE_LAUNCH_LOCK.lock();
}

}  // namespace framewell::screenpipe::process
