#include "sync/telemetry/snapshot.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/ids.h"

namespace framewell::sync::telemetry {

namespace {

using json::Json;
using json::OrderedJson;

OrderedJson finite_or_null(double value) {
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

Result<std::int32_t> read_i32(const Json& value) {
  auto wide = json::read_i64(value);
  if (!wide) return fail(std::move(wide.error()));
  if (*wide < std::numeric_limits<std::int32_t>::min() ||
      *wide > std::numeric_limits<std::int32_t>::max()) {
    return fail(json::invalid_value(value, "i32"));
  }
  return static_cast<std::int32_t>(*wide);
}

// A scale factor that was not finite was written as null; it reads back as such, so one
// odd display never makes the whole queue file unreadable.
Result<double> read_scale_factor(const Json& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::read_f64(value);
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  for (const Json& element : value) {
    auto text = json::read_string(element);
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<ConnectedDisplayData>> read_display_list(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<ConnectedDisplayData> displays;
  for (const Json& element : value) {
    auto display = display_from_json(element);
    if (!display) return fail(std::move(display.error()));
    displays.push_back(std::move(*display));
  }
  return displays;
}

// Reads a required field into `target`; the first failure is kept in `error`.
template <typename T>
void take(const Json& object, std::string_view name, json::FieldReader<T> reader, T& target,
          std::optional<std::string>& error) {
  if (error) return;
  auto value = json::required(object, name, reader);
  if (!value) {
    error = std::move(value.error());
    return;
  }
  target = std::move(*value);
}

// As `take`, for a list that may be missing.
template <typename T>
void take_list(const Json& object, std::string_view name, json::FieldReader<T> reader, T& target,
               std::optional<std::string>& error) {
  if (error) return;
  auto value = json::optional(object, name, reader);
  if (!value) {
    error = std::move(value.error());
    return;
  }
  if (*value) target = std::move(**value);
}

// The record's JSON form; the hash is taken over it without the free space.
OrderedJson snapshot_json(const SystemConfigSnapshotData& snapshot, bool with_free_space) {
  OrderedJson displays = OrderedJson::array();
  for (const auto& display : snapshot.connected_displays)
    displays.push_back(to_json_value(display));
  OrderedJson value = OrderedJson::object();
  value["os_name"] = snapshot.os_name;
  value["os_version"] = snapshot.os_version;
  value["cpu_brand"] = snapshot.cpu_brand;
  value["cpu_count"] = snapshot.cpu_count;
  value["gpu_names"] = snapshot.gpu_names;
  value["connected_displays"] = std::move(displays);
  value["total_memory_bytes"] = snapshot.total_memory_bytes;
  value["recorder_volume_total_bytes"] = snapshot.recorder_volume_total_bytes;
  if (with_free_space) value["recorder_volume_free_bytes"] = snapshot.recorder_volume_free_bytes;
  value["app_version"] = snapshot.app_version;
  value["machine_id"] = snapshot.machine_id;
  value["device_name"] = snapshot.device_name;
  return value;
}

}  // namespace

OrderedJson to_json_value(const ConnectedDisplayData& display) {
  OrderedJson value = OrderedJson::object();
  value["name"] = json::value_or_null(display.name);
  value["is_primary"] = display.is_primary;
  value["physical_x"] = display.physical_x;
  value["physical_y"] = display.physical_y;
  value["physical_width"] = display.physical_width;
  value["physical_height"] = display.physical_height;
  value["scale_factor"] = finite_or_null(display.scale_factor);
  value["work_area_x"] = display.work_area_x;
  value["work_area_y"] = display.work_area_y;
  value["work_area_width"] = display.work_area_width;
  value["work_area_height"] = display.work_area_height;
  return value;
}

OrderedJson to_json_value(const SystemConfigSnapshotData& snapshot) {
  return snapshot_json(snapshot, true);
}

Result<ConnectedDisplayData> display_from_json(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ConnectedDisplayData"));
  ConnectedDisplayData display;
  std::optional<std::string> error;
  auto name = json::optional(value, "name", json::read_string);
  if (!name) return fail(std::move(name.error()));
  display.name = std::move(*name);
  take(value, "is_primary", json::read_bool, display.is_primary, error);
  take(value, "physical_x", read_i32, display.physical_x, error);
  take(value, "physical_y", read_i32, display.physical_y, error);
  take(value, "physical_width", json::read_u32, display.physical_width, error);
  take(value, "physical_height", json::read_u32, display.physical_height, error);
  take(value, "scale_factor", read_scale_factor, display.scale_factor, error);
  take(value, "work_area_x", read_i32, display.work_area_x, error);
  take(value, "work_area_y", read_i32, display.work_area_y, error);
  take(value, "work_area_width", json::read_u32, display.work_area_width, error);
  take(value, "work_area_height", json::read_u32, display.work_area_height, error);
  if (error) return fail(std::move(*error));
  return display;
}

Result<SystemConfigSnapshotData> snapshot_from_json(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct SystemConfigSnapshotData"));
  SystemConfigSnapshotData snapshot;
  std::optional<std::string> error;
  take(value, "os_name", json::read_string, snapshot.os_name, error);
  take(value, "os_version", json::read_string, snapshot.os_version, error);
  take(value, "cpu_brand", json::read_string, snapshot.cpu_brand, error);
  take(value, "cpu_count", json::read_u64, snapshot.cpu_count, error);
  take_list(value, "gpu_names", read_string_list, snapshot.gpu_names, error);
  take_list(value, "connected_displays", read_display_list, snapshot.connected_displays, error);
  take(value, "total_memory_bytes", json::read_u64, snapshot.total_memory_bytes, error);
  take(value, "recorder_volume_total_bytes", json::read_u64, snapshot.recorder_volume_total_bytes,
       error);
  take(value, "recorder_volume_free_bytes", json::read_u64, snapshot.recorder_volume_free_bytes,
       error);
  take(value, "app_version", json::read_string, snapshot.app_version, error);
  take(value, "machine_id", json::read_string, snapshot.machine_id, error);
  take(value, "device_name", json::read_string, snapshot.device_name, error);
  if (error) return fail(std::move(*error));
  return snapshot;
}

std::string system_config_hash(const SystemConfigSnapshotData& snapshot) {
  return ids::sha256_hex(json::dump_compact(snapshot_json(snapshot, false)));
}

}  // namespace framewell::sync::telemetry
