#include "sync/telemetry/upload.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace framewell::sync::telemetry {

namespace {

struct Sent {
  Result<TelemetryUploadAck> answer;
  // 400, 413 or 422: the server judged something in the request invalid or too large and
  // took none of it.
  bool refused_whole = false;
};

Sent send_once(const recording_system_client::WorkspaceSync& client,
               const TelemetryUploadPayload& payload, std::string_view access_token) {
  http_client::Request request = client.authenticated_post(client.telemetry_url(), access_token);
  request.with_header("Content-Type", "application/json")
      .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(TELEMETRY_UPLOAD_TIMEOUT))
      .with_body(upload_body(payload));
  auto reply = client.client().send(request);
  if (!reply) return {fail("Network error uploading telemetry: {}", reply.error().message)};
  const bool refused_whole = reply->status == 400 || reply->status == 413 || reply->status == 422;
  auto accepted = recording_system_client::WorkspaceSync::require_success_response(
      std::move(*reply), "Telemetry upload failed");
  if (!accepted) return {fail(std::move(accepted.error())), refused_whole};
  auto bytes = accepted->bytes();
  if (!bytes) return {fail("Failed to parse telemetry response: {}", bytes.error())};
  auto document = json::parse(*bytes);
  if (!document) return {fail("Failed to parse telemetry response: {}", document.error())};
  return {recording_system_client::parse_telemetry_upload_ack(*document)};
}

void merge(TelemetryUploadAck& into, TelemetryUploadAck from) {
  into.accepted.merge(from.accepted);
  into.rejected.merge(from.rejected);
}

// One item of the payload: a snapshot or an event, by position.
struct Item {
  bool snapshot;
  std::size_t index;
};
// Items in payload order: the snapshots, then the events.
using Part = std::vector<Item>;

class Search {
 public:
  Search(const recording_system_client::WorkspaceSync& client,
         const TelemetryUploadPayload& payload, std::string_view access_token)
      : client_(client), payload_(payload), access_token_(access_token) {}

  TelemetryUploadOutcome run(const RefusalSearch& learned) {
    outcome_.search = learned;
    Part fresh;
    Part known;
    for (std::size_t i = 0; i < payload_.system_config_snapshots.size(); ++i)
      (payload_.system_config_snapshots[i].refused_alone > 0 ? known : fresh).push_back({true, i});
    for (std::size_t i = 0; i < payload_.events.size(); ++i)
      (payload_.events[i].refused_alone > 0 ? known : fresh).push_back({false, i});

    if (learned.backed_off) {
      // One request per upload until the server takes one again.
      const Answer probe = send({take_probe(fresh.empty() ? known : fresh)});
      if (probe != Answer::Taken) return finish();
      outcome_.search.backed_off = false;
    }
    if (!fresh.empty() && budget_left()) {
      const Answer whole = send(fresh);
      if (whole == Answer::Failed) return finish();
      if (whole == Answer::Taken) {
        outcome_.search.part_size = 0;
      } else {
        if (fresh.size() == 1) fresh.clear();
        if (!narrow(std::move(fresh), learned.part_size)) return finish();
        if (outcome_.search.backed_off) return finish();
      }
    }
    // Sent apart and last: they are likely refused again and must not hold back the rest.
    for (const Item& item : known) {
      if (!budget_left() || send({item}) == Answer::Failed) break;
    }
    return finish();
  }

 private:
  enum class Answer { Taken, Refused, Failed };

  bool budget_left() const { return requests_ < MAX_REQUESTS_PER_UPLOAD; }

  const std::string& client_id(const Item& item) const {
    return item.snapshot ? payload_.system_config_snapshots[item.index].client_id
                         : payload_.events[item.index].client_id;
  }
  std::uint32_t retries(const Item& item) const {
    return item.snapshot ? payload_.system_config_snapshots[item.index].retry_count
                         : payload_.events[item.index].retry_count;
  }

  // Takes out of `pool` (not empty) the item refused fewest times so far, the newest among
  // equals: the one most likely to be good.
  Item take_probe(Part& pool) const {
    auto best = pool.begin();
    for (auto it = pool.begin(); it != pool.end(); ++it)
      if (retries(*it) <= retries(*best)) best = it;
    const Item item = *best;
    pool.erase(best);
    return item;
  }

  Answer send(const Part& part) {
    ++requests_;
    TelemetryUploadPayload batch;
    for (const Item& item : part) {
      if (item.snapshot) {
        batch.system_config_snapshots.push_back(payload_.system_config_snapshots[item.index]);
      } else {
        batch.events.push_back(payload_.events[item.index]);
      }
    }
    Sent sent = send_once(client_, batch, access_token_);
    if (sent.answer) {
      merge(outcome_.ack, std::move(*sent.answer));
      taken_ = true;
      return Answer::Taken;
    }
    if (sent.refused_whole) {
      if (part.size() == 1) {
        outcome_.ack.rejected[client_id(part.front())] = sent.answer.error();
        refused_alone_.insert(client_id(part.front()));
      }
      return Answer::Refused;
    }
    // No reply, or one that says nothing about the items: nothing more is sent now.
    for (const Item& item : part) outcome_.ack.rejected[client_id(item)] = sent.answer.error();
    outcome_.error = std::move(sent.answer.error());
    return Answer::Failed;
  }

  // Looks for the refused items among `rest`, refused as a whole; false when a request
  // failed. Sets `outcome_.search`.
  bool narrow(Part rest, std::size_t learned_part_size) {
    // Nothing taken yet: the server may refuse every request, whatever it holds. Single
    // items tell.
    for (std::size_t probes = 0; !taken_; ++probes) {
      if (probes == REFUSED_PROBES_BEFORE_BACKING_OFF || rest.empty() || !budget_left()) {
        outcome_.search.backed_off = true;
        return true;
      }
      if (send({take_probe(rest)}) == Answer::Failed) return false;
    }
    std::size_t size = learned_part_size;
    if (size == 0 || size >= rest.size()) size = std::max<std::size_t>(1, rest.size() / 2);
    const std::size_t widest = UPLOAD_MAX_SNAPSHOTS + UPLOAD_MAX_EVENTS;
    while (!rest.empty() && budget_left()) {
      const auto end = rest.begin() + static_cast<std::ptrdiff_t>(std::min(size, rest.size()));
      Part group(rest.begin(), end);
      rest.erase(rest.begin(), end);
      const Answer answer = send(group);
      if (answer == Answer::Failed) return false;
      if (answer == Answer::Taken) {
        size = std::min(size * 2, widest);
        continue;
      }
      size = std::max<std::size_t>(1, size / 2);
      // Halve the refused group until one refused item stands alone; a half not sent yet
      // goes back to the rest.
      bool group_sent = true;
      while (group.size() > 1 && budget_left()) {
        const auto middle = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
        Part first(group.begin(), middle);
        Part second(middle, group.end());
        const Answer half = send(first);
        if (half == Answer::Failed) return false;
        if (half == Answer::Taken) {
          group = std::move(second);
          group_sent = false;
        } else {
          rest.insert(rest.begin(), second.begin(), second.end());
          group = std::move(first);
        }
      }
      // The refusal lies in an item not sent alone yet: only a refusal of its own counts.
      if (group.size() == 1 && !group_sent && budget_left() && send(group) == Answer::Failed)
        return false;
    }
    outcome_.search.part_size = size;
    return true;
  }

  // Items refused alone count only when the refusal was about them.
  TelemetryUploadOutcome finish() {
    if (!outcome_.search.backed_off) outcome_.refused_alone = std::move(refused_alone_);
    return std::move(outcome_);
  }

  const recording_system_client::WorkspaceSync& client_;
  const TelemetryUploadPayload& payload_;
  std::string_view access_token_;
  TelemetryUploadOutcome outcome_;
  std::unordered_set<std::string> refused_alone_;
  std::size_t requests_ = 0;
  bool taken_ = false;
};

}  // namespace

TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token,
                                        const RefusalSearch& learned) {
  return Search(client, payload, access_token).run(learned);
}

}  // namespace framewell::sync::telemetry
