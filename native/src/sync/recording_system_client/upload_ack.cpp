#include "sync/recording_system_client/upload_ack.h"

#include <array>

#include "base/text/strings.h"
#include "sync/recording_system_client/client.h"

namespace framewell::sync::recording_system_client {

namespace {

constexpr std::string_view kRejectedReason = "rejected";

constexpr std::array<std::string_view, 4> kAcceptedKeys = {
    "accepted_ids", "accepted_system_config_snapshot_ids", "accepted_snapshot_ids",
    "accepted_event_ids"};
constexpr std::array<std::string_view, 4> kRejectedIdKeys = {
    "rejected_ids", "rejected_system_config_snapshot_ids", "rejected_snapshot_ids",
    "rejected_event_ids"};

std::unexpected<std::string> not_an_array(std::string_view key) {
  return fail("Telemetry response field {} must be an array", key);
}

// The value under `key`, when the reply is an object that has it.
const json::Json* field(const json::Json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

// The trimmed text of a string value, or nothing when it is not a string or only blanks.
std::optional<std::string> trimmed_text(const json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = strings::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Hands every usable id of the array under `key` to `take`; elements that are no text or
// only blanks are skipped. Nothing when the key is absent; a failure when it holds no array.
template <typename Take>
Result<void> for_each_listed_id(const json::Json& reply, std::string_view key, Take take) {
  const json::Json* ids = field(reply, key);
  if (ids == nullptr) return {};
  if (!ids->is_array()) return not_an_array(key);
  for (const json::Json& element : *ids) {
    if (auto id = trimmed_text(element)) take(std::move(*id));
  }
  return {};
}

// The first of two keys the object has, whatever its value holds.
const json::Json* first_present(const json::Json& object, std::string_view preferred,
                                std::string_view fallback) {
  if (auto it = object.find(preferred); it != object.end()) return &*it;
  if (auto it = object.find(fallback); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

Result<void> collect_rejected_strings(const json::Json& reply, std::string_view key,
                                      std::unordered_map<std::string, std::string>& rejected) {
  return for_each_listed_id(
      reply, key, [&](std::string id) { rejected.try_emplace(std::move(id), kRejectedReason); });
}

Result<telemetry::TelemetryUploadAck> parse_telemetry_upload_ack(const json::Json& reply) {
  telemetry::TelemetryUploadAck ack;

  for (std::string_view key : kAcceptedKeys) {
    auto listed =
        for_each_listed_id(reply, key, [&](std::string id) { ack.accepted.insert(std::move(id)); });
    if (!listed) return fail(std::move(listed.error()));
  }

  if (const json::Json* items = field(reply, "rejected")) {
    if (!items->is_array()) return not_an_array("rejected");
    for (const json::Json& element : *items) {
      if (element.is_string()) {
        if (auto id = trimmed_text(element))
          ack.rejected.insert_or_assign(std::move(*id), kRejectedReason);
        continue;
      }
      if (!element.is_object()) continue;
      // No fallback across types: a present "client_id" that is no usable text skips the
      // element even when "id" would do.
      const json::Json* id_value = first_present(element, "client_id", "id");
      auto id = id_value ? trimmed_text(*id_value) : std::nullopt;
      if (!id) continue;
      const json::Json* reason_value = first_present(element, "error", "message");
      auto reason = reason_value ? trimmed_text(*reason_value) : std::nullopt;
      ack.rejected.insert_or_assign(std::move(*id),
                                    reason ? std::move(*reason) : std::string(kRejectedReason));
    }
  }

  for (std::string_view key : kRejectedIdKeys) {
    if (auto collected = collect_rejected_strings(reply, key, ack.rejected); !collected) {
      return fail(std::move(collected.error()));
    }
  }
  return ack;
}

Result<Ack> parse_ack(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kFields = {"accepted_ids"};
  if (repeats_top_level_field(body, kFields)) return fail("duplicate field `accepted_ids`");
  auto document = json::parse(body);
  if (!document) return fail(std::move(document.error()));

  const json::Json* ids = nullptr;
  if (document->is_object()) {
    auto it = document->find("accepted_ids");
    if (it == document->end()) return fail(json::missing_field("accepted_ids"));
    ids = &*it;
  } else if (document->is_array()) {
    if (document->size() != 1) {
      return fail("invalid length {}, expected struct Ack with 1 element", document->size());
    }
    ids = &(*document)[0];
  } else {
    return fail(json::invalid_type(*document, "struct Ack"));
  }

  if (!ids->is_array()) return fail(json::invalid_type(*ids, "a sequence"));
  Ack ack;
  ack.accepted_ids.reserve(ids->size());
  for (const json::Json& element : *ids) {
    auto id = json::read_string(element);
    if (!id) return fail(std::move(id.error()));
    ack.accepted_ids.push_back(std::move(*id));
  }
  return ack;
}

}  // namespace framewell::sync::recording_system_client
