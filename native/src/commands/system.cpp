/*
 * Answers the page's notification and capability commands by calling the platform layer and
 * shaping the outcome as JSON. The notification commands choose the wording, hand it to the
 * notifier and reduce its outcome to null or its error text. Capability detection goes from
 * snapshot to record to ordered JSON, and the last two steps depend only on their argument, so a
 * made-up snapshot exercises them.
 */
#include "commands/system.h"

#include <fmt/format.h>

namespace framewell::commands::system {

namespace {

constexpr double BYTES_PER_GIB = 1073741824.0;
constexpr std::string_view UNKNOWN = "Unknown";

// Success carries no value, so it becomes JSON null; a failure keeps its error text and only
// changes result type.
Result<json::Json> null_or_error(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  return json::Json();
}

}  // namespace

Result<BreakNotificationKind> read_break_kind(const json::Json& value) {
  // Must come before get_ref below, which requires the value to hold a string.
  if (!value.is_string()) {
    return fail(json::invalid_type(value, "one of `ending_soon` or `ended`"));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text == "ending_soon") return BreakNotificationKind::EndingSoon;
  if (text == "ended") return BreakNotificationKind::Ended;
  return fail("unknown variant `{}`, expected `ending_soon` or `ended`", text);
}

SystemCapabilities capabilities_from(const platform::MachineSnapshot& snapshot) {
  SystemCapabilities capabilities;
  // Floating-point division keeps the fraction: 1610612736 bytes gives 1.5.
  capabilities.total_memory_gb = static_cast<double>(snapshot.total_memory_bytes) / BYTES_PER_GIB;
  capabilities.cpu_count = snapshot.cpu_brands.size();
  // front() on an empty vector is undefined, so the empty list is handled first; the count above
  // is then 0.
  capabilities.cpu_brand =
      snapshot.cpu_brands.empty() ? std::string(UNKNOWN) : snapshot.cpu_brands.front();
  capabilities.os_name = snapshot.os_name.value_or(std::string(UNKNOWN));
  capabilities.os_version = snapshot.os_version.value_or(std::string(UNKNOWN));
  return capabilities;
}

json::OrderedJson to_json_value(const SystemCapabilities& capabilities) {
  // This object type keeps insertion order, so reordering these assignments changes the serialized
  // text.
  json::OrderedJson value = json::OrderedJson::object();
  value["total_memory_gb"] = capabilities.total_memory_gb;
  value["cpu_count"] = capabilities.cpu_count;
  value["cpu_brand"] = capabilities.cpu_brand;
  value["os_name"] = capabilities.os_name;
  value["os_version"] = capabilities.os_version;
  return value;
}

Result<json::Json> notify_break(platform::Notifier& notifier, BreakNotificationKind kind) {
  // Every kind other than EndingSoon takes the second text, so a new enumerator needs its own
  // branch here.
  if (kind == BreakNotificationKind::EndingSoon) {
    return null_or_error(
        notifier.show("Break ending soon", "Your break ends in 10 minutes or less."));
  }
  return null_or_error(
      notifier.show("Your break is up", "Open Velto Workspace to resume or end your shift."));
}

Result<json::Json> notify_app_update_available(platform::Notifier& notifier,
                                               std::string_view version) {
  return null_or_error(notifier.show(
      "Velto Workspace update required",
      fmt::format("Version {} is ready. Open Velto Workspace to install it.", version)));
}

Result<json::OrderedJson> detect_system_capabilities() {
  return to_json_value(capabilities_from(platform::read_machine_snapshot()));
}

}  // namespace framewell::commands::system
