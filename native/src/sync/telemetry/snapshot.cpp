/*
 * Writes snapshots and their displays as JSON with a fixed key order, reads them back strictly,
 * and hashes them. The stored form and the hashed text come from the same builder, so a change to
 * a key's name, place or number format there also changes the hash. Reading runs the fields
 * through a RecordFields, which skips the rest after a failure and is asked once at the end.
 * Members the snapshot keeps as unknown are neither written, hashed nor filled here; that is left
 * to the caller.
 */
#include "sync/telemetry/snapshot.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/ids.h"
#include "sync/telemetry/record_fields.h"

namespace framewell::sync::telemetry {

namespace {

using json::Json;
using json::OrderedJson;

// JSON has no number for infinity or NaN. Both become null and read back as NaN, which is written
// as null again, so a save and reload leaves the hash as it was.
OrderedJson finite_or_null(double value) {
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

// Reads 64 bits wide first so that the range can be checked before narrowing: 2147483648 is one
// above the maximum and is refused instead of turning into a negative position.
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

// One element that is not a string refuses the whole list; a shortened list is not returned.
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

// Stops at the first display that cannot be read and passes its error on unchanged, so the message
// does not say which display it was.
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

// The record's JSON form; the hash is taken over it without the free space.
OrderedJson snapshot_json(const SystemConfigSnapshotData& snapshot, bool with_free_space) {
  OrderedJson displays = OrderedJson::array();
  for (const auto& display : snapshot.connected_displays)
    displays.push_back(to_json_value(display));
  OrderedJson value = OrderedJson::object();
  // The order of these assignments is the order of the keys in the text, and so part of what is
  // hashed.
  value["os_name"] = snapshot.os_name;
  value["os_version"] = snapshot.os_version;
  value["cpu_brand"] = snapshot.cpu_brand;
  value["cpu_count"] = snapshot.cpu_count;
  value["gpu_names"] = snapshot.gpu_names;
  value["connected_displays"] = std::move(displays);
  value["total_memory_bytes"] = snapshot.total_memory_bytes;
  value["recorder_volume_total_bytes"] = snapshot.recorder_volume_total_bytes;
  // Written in the middle, not appended, so that the stored form follows the field order; without
  // it app_version comes directly after the volume's total.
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
  // Holds a reference to `value`, which must outlive it.
  RecordFields fields(value);
  // With several bad keys, the error reported is that of the first one in the order of these
  // calls.
  fields.optional("name", json::read_string, display.name);
  fields.required("is_primary", json::read_bool, display.is_primary);
  fields.required("physical_x", read_i32, display.physical_x);
  fields.required("physical_y", read_i32, display.physical_y);
  fields.required("physical_width", json::read_u32, display.physical_width);
  fields.required("physical_height", json::read_u32, display.physical_height);
  // The key itself must be present; null is accepted because the reader, not the presence check,
  // decides about it.
  fields.required("scale_factor", read_scale_factor, display.scale_factor);
  fields.required("work_area_x", read_i32, display.work_area_x);
  fields.required("work_area_y", read_i32, display.work_area_y);
  fields.required("work_area_width", json::read_u32, display.work_area_width);
  fields.required("work_area_height", json::read_u32, display.work_area_height);
  // Has to come before the return: after a failure the remaining fields still hold their defaults,
  // and nothing else would tell.
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  return display;
}

Result<SystemConfigSnapshotData> snapshot_from_json(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct SystemConfigSnapshotData"));
  SystemConfigSnapshotData snapshot;
  RecordFields fields(value);
  fields.required("os_name", json::read_string, snapshot.os_name);
  fields.required("os_version", json::read_string, snapshot.os_version);
  fields.required("cpu_brand", json::read_string, snapshot.cpu_brand);
  fields.required("cpu_count", json::read_u64, snapshot.cpu_count);
  // A record without these two lists keeps the empty ones, so it hashes the same as a record that
  // holds [] for both.
  fields.defaulted("gpu_names", read_string_list, snapshot.gpu_names);
  fields.defaulted("connected_displays", read_display_list, snapshot.connected_displays);
  fields.required("total_memory_bytes", json::read_u64, snapshot.total_memory_bytes);
  fields.required("recorder_volume_total_bytes", json::read_u64,
                  snapshot.recorder_volume_total_bytes);
  fields.required("recorder_volume_free_bytes", json::read_u64,
                  snapshot.recorder_volume_free_bytes);
  fields.required("app_version", json::read_string, snapshot.app_version);
  fields.required("machine_id", json::read_string, snapshot.machine_id);
  fields.required("device_name", json::read_string, snapshot.device_name);
  // The "Unknown" texts the struct starts with do not stand in for missing keys: a record without
  // os_name ends here as a failure.
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  return snapshot;
}

// Hashes the exact bytes of the compact text, so even a space would give another digest. Free
// space falling from 123456789 to 1 leaves the hash alone, while another host name changes it.
std::string system_config_hash(const SystemConfigSnapshotData& snapshot) {
  return ids::sha256_hex(json::dump_compact(snapshot_json(snapshot, false)));
}

}  // namespace framewell::sync::telemetry
