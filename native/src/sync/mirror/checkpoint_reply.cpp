// The checkpoint server's reply read apart from the submission that asks for it, so that a
// reader of these outside bytes can be driven without the engine.
#include <array>
#include <span>
#include <utility>

#include "base/text/strings.h"
#include "sync/mirror/checkpoint.h"
#include "sync/types/mirror_records.h"

namespace framewell::sync::checkpoint {

Result<CheckpointResponse> read_checkpoint_response(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kFields = {"accepted", "message_id", "persisted",
                                                              "committed_local_ids"};
  for (std::string_view field : kFields) {
    if (recording_system_client::repeats_top_level_field(body, std::span(&field, 1))) {
      return fail("duplicate field `{}`", field);
    }
  }
  auto document = json::parse(body);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object())
    return fail(json::invalid_type(*document, "struct CheckpointResponse"));

  CheckpointResponse response;
  auto accepted = json::required<bool>(*document, "accepted", json::read_bool);
  if (!accepted) return fail(std::move(accepted.error()));
  response.accepted = *accepted;
  auto message_id = json::required<std::string>(*document, "message_id", json::read_string);
  if (!message_id) return fail(std::move(message_id.error()));
  response.message_id = std::move(*message_id);
  auto persisted = json::optional<bool>(*document, "persisted", json::read_bool);
  if (!persisted) return fail(std::move(persisted.error()));
  response.persisted = *persisted;
  if (auto ids = document->find("committed_local_ids"); ids != document->end()) {
    auto list = types::read_list<std::int64_t>(*ids, json::read_i64);
    if (!list) return fail(std::move(list.error()));
    response.committed_local_ids = std::move(*list);
  }
  return response;
}

Result<CheckpointSubmission> evaluate_checkpoint_response(const CheckpointResponse& response) {
  std::string message_id(strings::trim(response.message_id));
  if (message_id.empty()) return fail("Recorder checkpoint response missing message_id");
  if (!response.persisted) {
    return fail(
        "Recorder checkpoint server cannot confirm database commits; upgrade Recording System "
        "before syncing inputs");
  }
  if (*response.persisted) {
    if (!response.accepted) return fail("Recorder checkpoint was not accepted");
    return CheckpointPersisted{std::move(message_id)};
  }
  return CheckpointPending{std::move(message_id), response.committed_local_ids};
}

}  // namespace framewell::sync::checkpoint
