/*
 * Gathers facts about the machine, its host name and the space on the disk that holds the capture
 * folder, and puts them into one snapshot record. Reading and assembling are separate:
 * collect_system_config_snapshot does the reading, while snapshot_from_facts works on its
 * arguments alone and fills the gaps. The disk is found by resolving the folder's real path and
 * matching it against the mount points.
 */
#include "sync/telemetry/collect.h"

#include <system_error>

#include "base/files/fs.h"
#include "platform/system_info.h"

namespace framewell::sync::telemetry {

namespace {

std::size_t component_count(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Whole components: a mount point /Data is not a prefix of /DataX/file.
bool is_component_prefix(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto it = path.begin();
  for (const auto& component : prefix) {
    if (component.empty()) continue;  // a trailing separator
    // A path that ends first is shorter than the prefix, so it cannot lie below that mount point.
    if (it == path.end() || *it != component) return false;
    ++it;
  }
  return true;
}

}  // namespace

std::optional<platform::MountedDisk> disk_holding(const std::filesystem::path& path,
                                                  const std::vector<platform::MountedDisk>& disks) {
  std::optional<platform::MountedDisk> chosen;
  std::size_t chosen_depth = 0;
  for (const auto& disk : disks) {
    if (disk.mount_point.empty() || !is_component_prefix(disk.mount_point, path)) continue;
    const std::size_t depth = component_count(disk.mount_point);
    // For /home/user the mount / counts 1 component and /home counts 2, so /home wins in either
    // order. Equal depth lets the later disk replace the earlier one.
    if (!chosen || depth >= chosen_depth) {
      chosen = disk;
      chosen_depth = depth;
    }
  }
  return chosen;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> recorder_volume() {
  auto home = fs::home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path folder = *home / ".screenpipe";
  // Made owner-only whatever the umask, as every maker of the engine's folder does.
  (void)fs::create_owner_only_dirs(folder);
  std::error_code error;
  // Resolving links makes a folder that is linked to another disk count there. canonical needs an
  // existing path, so the folder is created first; if resolving fails, the plain path is matched
  // instead.
  auto canonical = std::filesystem::canonical(folder, error);
  if (!error) folder = std::move(canonical);
  auto disk = disk_holding(folder, platform::mounted_disks());
  if (!disk) return std::nullopt;
  return std::pair{disk->total_bytes, disk->available_bytes};
}

SystemConfigSnapshotData snapshot_from_facts(
    const platform::MachineFacts& facts, std::optional<std::string> host_name,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> volume, std::string machine_id,
    std::vector<ConnectedDisplayData> displays) {
  SystemConfigSnapshotData snapshot;
  snapshot.os_name = facts.os.name.value_or("Unknown");
  snapshot.os_version = facts.os.version.value_or("Unknown");
  snapshot.cpu_brand = facts.cpu_brands.empty() ? "Unknown" : facts.cpu_brands.front();
  // The list has one brand for each processor, so its length is the processor count, and 0 when
  // nothing was reported.
  snapshot.cpu_count = facts.cpu_brands.size();
  snapshot.connected_displays = std::move(displays);
  snapshot.total_memory_bytes = facts.total_memory_bytes.value_or(0);
  // Without a volume both sizes keep the defaults of the snapshot type.
  if (volume) {
    snapshot.recorder_volume_total_bytes = volume->first;
    snapshot.recorder_volume_free_bytes = volume->second;
  }
  snapshot.machine_id = std::move(machine_id);
  snapshot.device_name = host_name.value_or("unknown");
  return snapshot;
}

SystemConfigSnapshotData collect_system_config_snapshot(
    std::string machine_id, std::vector<ConnectedDisplayData> displays) {
  return snapshot_from_facts(platform::read_machine_facts(),
                             platform::make_system_info()->host_name(), recorder_volume(),
                             std::move(machine_id), std::move(displays));
}

}  // namespace framewell::sync::telemetry
