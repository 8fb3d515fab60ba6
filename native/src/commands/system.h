// The page's notification and capability commands: the break timer's two reminders, the
// notice that an update waits, and a short description of the machine (also stored in the
// diagnostics bundle).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/machine.h"
#include "platform/notifications.h"

namespace framewell::commands::system {

enum class BreakNotificationKind { EndingSoon, Ended };

// "ending_soon" or "ended", exactly; anything else fails with a text naming both
// ("unknown variant `Ended`, expected `ending_soon` or `ended`").
Result<BreakNotificationKind> read_break_kind(const json::Json& value);

struct SystemCapabilities {
  double total_memory_gb = 0;
  std::uint64_t cpu_count = 0;
  std::string cpu_brand;
  std::string os_name;
  std::string os_version;

  friend bool operator==(const SystemCapabilities&, const SystemCapabilities&) = default;
};

// Memory in GiB, not rounded; the first processor's brand; "Unknown" for what is missing.
SystemCapabilities capabilities_from(const platform::MachineSnapshot& snapshot);
// The record's keys in field order.
json::OrderedJson to_json_value(const SystemCapabilities& capabilities);

// Null, or the notifier's error text.
Result<json::Json> notify_break(platform::Notifier& notifier, BreakNotificationKind kind);
// The version goes into the body as given, unchecked and untrimmed.
Result<json::Json> notify_app_update_available(platform::Notifier& notifier,
                                               std::string_view version);
// A fresh reading of the machine each call; never fails.
Result<json::OrderedJson> detect_system_capabilities();

}  // namespace framewell::commands::system
