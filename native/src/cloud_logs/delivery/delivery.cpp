/*
 * Runs the delivery loop: sleep, run one cycle, and let its outcome choose the next sleep. A cycle
 * takes the current upload target and repeats one exchange: ask the queue thread for a batch, post
 * it, compare the returned ids with the events sent, and ask the queue thread to mark them.
 * Commands to that thread carry a promise, and the caller waits on the matching future. Failures
 * travel up as error texts and are logged once, by the cycle. The stop token is handed down to
 * each wait and to the request.
 */
#include "cloud_logs/delivery/delivery.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "cloud_logs/delivery/upload_target.h"
#include "http/client.h"
#include "observability/log.h"

namespace framewell::cloud_logs {

using sync::recording_system_client::WorkspaceSync;

namespace {

constexpr std::string_view kQueueUnavailable = "Log queue unavailable";
constexpr std::string_view kInvalidAcknowledgement = "Invalid log acknowledgement";
constexpr std::string_view kIncompleteAcknowledgement = "Incomplete log acknowledgement";
// How often a wait for the queue thread looks at its stop token.
constexpr std::chrono::milliseconds kReplyPoll{100};

// One entry that is not a string fails the whole list. An empty list is a valid answer with no
// ids.
Result<std::vector<std::string>> read_id_list(const json::Json& list) {
  if (!list.is_array()) return fail(std::string(kInvalidAcknowledgement));
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& id : list) {
    if (!id.is_string()) return fail(std::string(kInvalidAcknowledgement));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Sends a command that expects an answer and waits for it, waiting for room in the channel
// (unlike the sink). A queue thread that is gone, or that drops the command, breaks the
// promise: "Log queue unavailable".
template <typename Value>
Result<Value> ask_queue(CloudLogs& logs, QueueCommand command, std::future<Result<Value>> reply,
                        std::stop_token stop) {
  if (!logs.commands->send(std::move(command), stop)) return fail(std::string(kQueueUnavailable));
  // A future cannot be woken by a stop token, so the wait is cut into slices of 100 ms and a stop
  // is noticed within about one slice.
  while (reply.wait_for(kReplyPoll) != std::future_status::ready) {
    // The command has already been handed over at this point, so the queue thread may still carry
    // it out although the caller sees a failure.
    if (stop.stop_requested()) return fail(std::string(kQueueUnavailable));
  }
  // Destroying a promise without a value also makes the future ready; get() then throws, which is
  // how a dropped command ends the loop above instead of hanging it.
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return fail(std::string(kQueueUnavailable));
  }
}

// Copies the pointer and lets go of the lock, so no request runs under it. The copy keeps the
// target alive for the whole cycle, and a target set meanwhile is used from the next cycle on.
std::shared_ptr<const UploadTarget> current_target(CloudLogs& logs) {
  std::lock_guard lock(logs.upload_target.mutex);
  return logs.upload_target.value;
}

}  // namespace

Result<std::vector<std::string>> parse_log_acknowledgement(std::string_view body) {
  auto document = json::parse_strict(body);
  if (!document) return fail(std::string(kInvalidAcknowledgement));
  if (document->is_object()) {
    auto ids = document->find("accepted_ids");
    if (ids == document->end()) return fail(std::string(kInvalidAcknowledgement));
    return read_id_list(*ids);
  }
  // [["a"]] is read as the list ["a"]. A bare ["a"] also gets here, but its only element is a
  // string and read_id_list refuses it.
  if (document->is_array() && document->size() == 1) return read_id_list((*document)[0]);
  return fail(std::string(kInvalidAcknowledgement));
}

Result<std::vector<std::string>> upload_logs(const WorkspaceSync& client, const json::Json& batch,
                                             std::string_view access_token,
                                             std::stop_token cancel) {
  auto request = client.authenticated_post(
      client.endpoint_url(sync::recording_system_client::kLogsPath), access_token);
  request.with_header("Content-Type", "application/json")
      .with_body(json::dump_compact(batch))
      .with_timeout(kLogUploadTimeout)
      .with_cancel(std::move(cancel));
  auto reply = client.client().send(request);
  if (!reply) return fail("Log request failed: {}", reply.error().message);
  // Checked before the body is read, so an error page is reported by its status and not as a bad
  // acknowledgement.
  if (reply->status < 200 || reply->status > 299)
    return fail("Log upload HTTP {}", http_client::status_with_reason(reply->status));
  auto body = reply->bytes();
  if (!body) return fail(std::string(kInvalidAcknowledgement));
  return parse_log_acknowledgement(*body);
}

Result<json::Json> request_batch(CloudLogs& logs, std::string_view owner, std::string_view endpoint,
                                 std::stop_token stop) {
  std::promise<Result<json::Json>> reply;
  // The future must be taken before the promise moves into the command.
  auto answer = reply.get_future();
  QueueCommand command{
      QueueCommand::Batch{std::string(owner), std::string(endpoint), std::move(reply)}};
  return ask_queue(logs, std::move(command), std::move(answer), std::move(stop));
}

Result<bool> upload_batch(CloudLogs& logs, const WorkspaceSync& client,
                          const sync::auth::AuthTokens& tokens, std::stop_token stop) {
  auto batch = request_batch(logs, tokens.user_id, client.workspace_url(), stop);
  if (!batch) return fail(std::move(batch.error()));
  // This iterator points into the batch, which therefore must not be moved until the completeness
  // check is done.
  auto events = batch->find("events");
  if (events == batch->end() || !events->is_array() || events->empty()) return false;

  auto accepted = upload_logs(client, *batch, tokens.access_token, stop);
  if (!accepted) return fail(std::move(accepted.error()));

  // All or nothing: a partial acknowledgement marks nothing, so no event is ever marked
  // delivered that the server did not take.
  const std::unordered_set<std::string> accepted_set(accepted->begin(), accepted->end());
  // Sent events a and b with accepted ids [a] fail; [a, b, c] pass, since extra ids do no harm. An
  // event without a string "event_id" can never be matched and fails the batch.
  bool complete = std::all_of(events->begin(), events->end(), [&](const json::Json& event) {
    auto id = event.is_object() ? event.find("event_id") : event.end();
    return id != event.end() && id->is_string() &&
           accepted_set.contains(id->get_ref<const std::string&>());
  });
  if (!complete) return fail(std::string(kIncompleteAcknowledgement));

  std::promise<Result<void>> reply;
  auto answer = reply.get_future();
  QueueCommand command{
      QueueCommand::Acknowledge{std::move(*batch), std::move(*accepted), std::move(reply)}};
  // If this step fails the server already has the events, but they may not be marked here, so the
  // same ids can be posted again later.
  auto acknowledged = ask_queue(logs, std::move(command), std::move(answer), std::move(stop));
  if (!acknowledged) return fail(std::move(acknowledged.error()));
  return true;
}

CycleOutcome run_delivery_cycle(CloudLogs& logs, std::stop_token stop) {
  auto target = current_target(logs);
  if (!target) return CycleOutcome::NoTarget;
  for (int upload = 0; upload < kUploadsPerCycle && !stop.stop_requested(); ++upload) {
    // Read again for every upload, so a new token or a sign-out takes effect between two batches.
    // Being signed out ends the cycle as Delivered, which keeps the pause at its shortest.
    auto tokens = target->auth.get();
    if (!tokens) break;
    auto delivered = upload_batch(logs, target->client, *tokens, stop);
    if (!delivered) {
      observability::log_warn(kDeliveryLogTarget, "Cloud logs pending: {}", delivered.error());
      return CycleOutcome::Failed;
    }
    if (!*delivered) break;
  }
  return CycleOutcome::Delivered;
}

std::chrono::seconds next_delivery_pause(std::chrono::seconds last, CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::NoTarget:
      return last;
    case CycleOutcome::Delivered:
      return kDeliveryPause;
    case CycleOutcome::Failed:
      break;
  }
  // Repeated failures give 60, 120 and 240 s; the next doubling, 480, is cut to 300 and stays
  // there.
  return std::min(last * 2, kLongestDeliveryPause);
}

threads::Loop start_delivery(std::shared_ptr<CloudLogs> logs, base::Clock& clock) {
  // The lambda is mutable because it carries the pause from one round to the next. The clock is
  // held by reference and must outlive the returned loop.
  return threads::Loop::repeat(
      std::string(kDeliveryThreadName),
      [logs = std::move(logs), &clock, pause = kDeliveryPause](std::stop_token stop) mutable {
        // Sleeping comes first, which delays the first cycle by 30 s. When the sleep reports
        // false, no further cycle is run.
        if (!clock.sleep_for(stop, pause)) return false;
        pause = next_delivery_pause(pause, run_delivery_cycle(*logs, stop));
        return true;
      });
}

}  // namespace framewell::cloud_logs
