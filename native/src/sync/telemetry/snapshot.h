// The system-configuration snapshot: what the machine that records looks like (operating
// system, processor, memory, displays, the disk of the capture folder, the application's
// version, the sync side's machine id and the host name), its JSON form as the telemetry
// queue file keeps it, and the configuration hash that tells whether it changed.
//
// The hash leaves out the free space of the disk, so a snapshot is queued again only when
// the configuration itself changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "base/version.h"
#include "sync/telemetry/unknown_members.h"

namespace framewell::sync::telemetry {

inline constexpr std::string_view APP_VERSION = PROGRAM_VERSION;

struct ConnectedDisplayData {
  std::optional<std::string> name;
  bool is_primary = false;
  std::int32_t physical_x = 0;
  std::int32_t physical_y = 0;
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  // Physical pixels per logical pixel.
  double scale_factor = 1.0;
  // The part of the display that windows may use, in physical pixels.
  std::int32_t work_area_x = 0;
  std::int32_t work_area_y = 0;
  std::uint32_t work_area_width = 0;
  std::uint32_t work_area_height = 0;

  bool operator==(const ConnectedDisplayData&) const = default;
};

struct SystemConfigSnapshotData {
  std::string os_name = "Unknown";
  std::string os_version = "Unknown";
  std::string cpu_brand = "Unknown";
  std::uint64_t cpu_count = 0;
  // Nothing fills it; kept so the record keeps its shape.
  std::vector<std::string> gpu_names;
  std::vector<ConnectedDisplayData> connected_displays;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t recorder_volume_total_bytes = 0;
  std::uint64_t recorder_volume_free_bytes = 0;
  std::string app_version = std::string(APP_VERSION);
  // Empty while the sync side's machine id is not settled.
  std::string machine_id;
  std::string device_name = "unknown";
  // Keys a newer version wrote into the queue file's snapshot, as they were written: written
  // back at a save and sent with the snapshot's own keys, but not part of its hash.
  UnknownMembers unknown_members{};

  bool operator==(const SystemConfigSnapshotData&) const = default;
};

// Every key, in field order; an absent display name and a scale factor that is not finite
// are written as null.
json::OrderedJson to_json_value(const ConnectedDisplayData& display);
json::OrderedJson to_json_value(const SystemConfigSnapshotData& snapshot);
// The snapshot's keys, in field order.
inline constexpr std::array<std::string_view, 12> SNAPSHOT_KEYS = {"os_name",
                                                                   "os_version",
                                                                   "cpu_brand",
                                                                   "cpu_count",
                                                                   "gpu_names",
                                                                   "connected_displays",
                                                                   "total_memory_bytes",
                                                                   "recorder_volume_total_bytes",
                                                                   "recorder_volume_free_bytes",
                                                                   "app_version",
                                                                   "machine_id",
                                                                   "device_name"};

// Reads the JSON form back. `gpu_names` and `connected_displays` may be missing (empty), a
// display's `name` missing or null; every other key must be present with its type and in
// its range. Keys not listed are ignored here (the queue keeps their text in
// `unknown_members`). Repeated keys are refused by the strict parse
// that read the document.
Result<ConnectedDisplayData> display_from_json(const json::Json& value);
Result<SystemConfigSnapshotData> snapshot_from_json(const json::Json& value);

// SHA-256, as 64 lower-case hex digits, of the compact JSON object of exactly these keys in
// this order: os_name, os_version, cpu_brand, cpu_count, gpu_names, connected_displays,
// total_memory_bytes, recorder_volume_total_bytes, app_version, machine_id, device_name.
std::string system_config_hash(const SystemConfigSnapshotData& snapshot);

}  // namespace framewell::sync::telemetry
