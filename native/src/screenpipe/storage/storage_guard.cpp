/*
 * Decides from two figures, the free space and the size of the recordings, whether recording may
 * go on, and reads the first of them from the volume. The decision touches no disk and keeps no
 * state: the low-disk flag belongs to the caller, who has to pass the same one to each check.
 * Showing the notification is a separate step, left to the caller.
 */
#include "screenpipe/storage/storage_guard.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <system_error>

#include "base/files/fs.h"
#include "observability/log.h"

namespace framewell::screenpipe::manager {

namespace {

constexpr std::string_view LOG_TARGET = "framewell_poc_lib::screenpipe::manager";

// GB as the worker reads it: binary gigabytes with one decimal.
std::string gigabytes(std::uint64_t bytes) {
  // Rounds to the nearest tenth, so 10 GiB less one byte also reads 10.0 and the pause text can
  // show the same figure twice.
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(GIB));
}

// The path itself when it resolves, else its nearest ancestor that does, else the path.
std::filesystem::path nearest_existing(const std::filesystem::path& path) {
  for (auto candidate = path;; candidate = candidate.parent_path()) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(candidate, error);
    if (!error) return resolved;
    // Ends the climb at the root, or at the empty path that a relative one such as a/b runs out
    // to.
    if (!candidate.has_relative_path() || candidate.parent_path() == candidate) return path;
  }
}

}  // namespace

Result<bool> check_capture_storage(std::optional<std::uint64_t> free_bytes,
                                   std::uint64_t recordings_bytes, bool& low_disk_warning) {
  if (!free_bytes) {
    return fail("Cannot check free disk space. Recording is paused to protect your disk.");
  }
  // At 15.5 GiB, a warning that is off stays off and one that is on stays on.
  const std::uint64_t limit = low_disk_warning ? WARNING_OFF_FROM_BYTES : WARNING_ON_BELOW_BYTES;
  const bool was_on = low_disk_warning;
  // Stored before the failures below, so a drop from 20 to 9 GiB already uses up the turn-on and a
  // later sample of 12 GiB answers false.
  low_disk_warning = *free_bytes < limit;
  const bool turned_on = !was_on && low_disk_warning;

  if (*free_bytes < FREE_SPACE_FLOOR_BYTES) {
    return fail(
        "Recording paused: Velto Workspace needs {} GB free; {} GB is available. Uploads will "
        "continue. Resume recording after space is available.",
        gigabytes(FREE_SPACE_FLOOR_BYTES), gigabytes(*free_bytes));
  }
  if (recordings_bytes >= RECORDINGS_BUDGET_BYTES) {
    // The text names the 20 GB budget the worker was told about; the pause comes a
    // gigabyte early so the cleanup has room to catch up.
    return fail(
        "Recording paused: local recordings reached 19.0 GB of the 20.0 GB storage budget. "
        "Uploads will continue; unconfirmed videos will be kept. Resume recording after space "
        "is available.");
  }
  return turned_on;
}

std::optional<std::uint64_t> volume_available_bytes(const std::filesystem::path& path) {
  struct statvfs volume {};
  if (::statvfs(nearest_existing(path).c_str(), &volume) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for privileged users and counts in units of f_frsize,
  // not f_bsize.
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

std::optional<std::uint64_t> capture_volume_available_bytes() {
  auto home = fs::home_dir();
  if (!home) return std::nullopt;
  return volume_available_bytes(*home / ".screenpipe");
}

void show_low_disk_notification(platform::Notifier* notifier, std::string_view body) {
  if (notifier == nullptr) {
    observability::log_warn(LOG_TARGET, "Failed to show low disk notification: {}",
                            "no notification service");
    return;
  }
  if (auto shown = notifier->show(LOW_DISK_NOTIFICATION_TITLE, body); !shown) {
    observability::log_warn(LOG_TARGET, "Failed to show low disk notification: {}", shown.error());
  }
}

}  // namespace framewell::screenpipe::manager
