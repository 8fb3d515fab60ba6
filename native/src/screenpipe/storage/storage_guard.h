// Keeping recording from filling the worker's disk. Before a start and on every health
// tick the supervisor samples the free space of the volume holding ~/.screenpipe and the
// size of the local recordings, and decides: go on, go on with the low-disk warning, or
// pause recording with a text that says why.
//
// The warning has a gap between turning on (below 15 GiB free) and off (16 GiB free or
// more), so a disk hovering around one figure does not flap the warning or repeat the
// notification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/notifications.h"

namespace framewell::screenpipe {

inline constexpr std::string_view LOW_DISK_WARNING =
    "Disk space is running low. Clean up unnecessary files to free up space and keep your "
    "session running.";
inline constexpr std::string_view LOW_DISK_NOTIFICATION_TITLE = "Storage needs attention";

inline constexpr std::uint64_t GIB = 1'073'741'824;
inline constexpr std::uint64_t WARNING_ON_BELOW_BYTES = 15 * GIB;
inline constexpr std::uint64_t WARNING_OFF_FROM_BYTES = 16 * GIB;
inline constexpr std::uint64_t FREE_SPACE_FLOOR_BYTES = 10 * GIB;
inline constexpr std::uint64_t RECORDINGS_BUDGET_BYTES = 19 * GIB;

namespace manager {

// The decision for one sample. Updates `low_disk_warning` (also when the check then
// fails) and answers whether the running-low notification is due now: only when the
// warning has just turned on and recording may go on. Fails with the pause text.
Result<bool> check_capture_storage(std::optional<std::uint64_t> free_bytes,
                                   std::uint64_t recordings_bytes, bool& low_disk_warning);

// The space available to the user on the volume that holds `path`; a path that does not
// exist yet is measured on the volume of its nearest existing ancestor. Absent when the
// system cannot say.
std::optional<std::uint64_t> volume_available_bytes(const std::filesystem::path& path);

// volume_available_bytes of ~/.screenpipe; absent without a home directory.
std::optional<std::uint64_t> capture_volume_available_bytes();

// Shows "Storage needs attention" with `body`; a notification that cannot be shown (or no
// notifier) is logged as a warning and otherwise ignored.
void show_low_disk_notification(platform::Notifier* notifier, std::string_view body);

}  // namespace manager
}  // namespace framewell::screenpipe
