// Taking a system-configuration snapshot of this machine. Nothing is cached: each call
// reads the system afresh, on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine_facts.h"
#include "sync/telemetry/snapshot.h"

namespace framewell::sync::telemetry {

// (total bytes, available bytes) of the disk that holds ~/.screenpipe, which is created
// when missing; nothing when the home directory is unknown or no mounted disk holds it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> recorder_volume();

// The disk among `disks` whose mount point is the longest whole-component prefix of
// `path` (the later one on a tie); nothing when none is.
std::optional<platform::MountedDisk> disk_holding(const std::filesystem::path& path,
                                                  const std::vector<platform::MountedDisk>& disks);

// The snapshot from the given facts: "Unknown" for what the system does not report, 0 for
// sizes, "unknown" for a missing host name.
SystemConfigSnapshotData snapshot_from_facts(
    const platform::MachineFacts& facts, std::optional<std::string> host_name,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> volume, std::string machine_id,
    std::vector<ConnectedDisplayData> displays);

// This machine now, with the given machine id and display list.
SystemConfigSnapshotData collect_system_config_snapshot(std::string machine_id,
                                                        std::vector<ConnectedDisplayData> displays);

}  // namespace framewell::sync::telemetry
