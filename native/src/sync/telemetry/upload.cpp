#include "sync/telemetry/upload.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <tuple>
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

// One item of the payload: a snapshot or an event, by position in its list.
struct Item {
  bool snapshot;
  bool beside;  // one of the newest left out of the first request
  std::size_t index;
};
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
      (payload_.system_config_snapshots[i].refused_alone > 0 ? known : fresh)
          .push_back({true, false, i});
    for (std::size_t i = 0; i < payload_.events.size(); ++i)
      (payload_.events[i].refused_alone > 0 ? known : fresh).push_back({false, false, i});
    // Newest first: when old items are refused, the newest are the likeliest to be taken.
    Part beside;
    for (std::size_t i = payload_.newest_events_beside.size(); i-- > 0;)
      beside.push_back({false, true, i});
    for (std::size_t i = payload_.newest_snapshots_beside.size(); i-- > 0;)
      beside.push_back({true, true, i});
    // The first request holds the items never refused alone, which the others would only
    // hold back. With none, it holds those refused alone before: a server refusing every
    // request is found and backed off from just the same, and nothing counts against them.
    Part first;
    Part later;
    if (fresh.empty()) {
      first = std::move(known);
    } else {
      first = std::move(fresh);
      later = std::move(known);
    }

    if (learned.backed_off) {
      // One request per upload until the server takes one again.
      auto probe = take_probe({&beside, &first, &later});
      if (!probe || send({*probe}) != Answer::Taken) return finish();
      outcome_.search.backed_off = false;
    }
    bool first_refused = false;
    if (!first.empty() && budget_left()) {
      const Answer whole = send(first);
      if (whole == Answer::Failed) return finish();
      if (whole == Answer::Taken) {
        outcome_.search.part_size = 0;
        first.clear();
      } else {
        first_refused = true;
        if (first.size() == 1) first.clear();  // refused alone already
      }
    }
    // Nothing taken yet: the server may refuse every request, whatever it holds. Single
    // items, the likeliest to be taken first, tell.
    for (std::size_t probes = 0; !taken_; ++probes) {
      if (probes == REFUSED_PROBES_BEFORE_BACKING_OFF || !budget_left()) {
        outcome_.search.backed_off = true;
        return finish();
      }
      auto probe = take_probe({&beside, &first, &later});
      if (!probe) {
        outcome_.search.backed_off = true;
        return finish();
      }
      if (send({*probe}) == Answer::Failed) return finish();
    }
    // The server takes requests: from here on a refusal is about the items.
    if (first_refused) {
      std::size_t unused = 0;
      if (!beside.empty() && !search(std::move(beside), unused)) return finish();
      std::size_t size = learned.part_size;
      if (!first.empty() && !narrow(std::move(first), size)) return finish();
      outcome_.search.part_size = size;
    }
    // Sent apart and last: they are likely refused again and must not hold back the rest.
    for (const Item& item : later) {
      if (!budget_left() || send({item}) == Answer::Failed) break;
    }
    return finish();
  }

 private:
  enum class Answer { Taken, Refused, Failed };

  bool budget_left() const { return requests_ < MAX_REQUESTS_PER_UPLOAD; }

  template <typename Field>
  decltype(auto) field(const Item& item, Field field) const {
    if (item.snapshot) {
      return field(item.beside ? payload_.newest_snapshots_beside[item.index]
                               : payload_.system_config_snapshots[item.index]);
    }
    return field(item.beside ? payload_.newest_events_beside[item.index]
                             : payload_.events[item.index]);
  }
  const std::string& client_id(const Item& item) const {
    return field(item, [](const auto& queued) -> const std::string& { return queued.client_id; });
  }
  std::uint32_t retries(const Item& item) const {
    return field(item, [](const auto& queued) { return queued.retry_count; });
  }
  bool refused_alone_before(const Item& item) const {
    return field(item, [](const auto& queued) { return queued.refused_alone > 0; });
  }

  // Takes out of the pools the item likeliest to be taken: one never refused alone before
  // one that was, one of the newest left out before the others, then the fewest retries,
  // the newest among equals. None when the pools are empty.
  std::optional<Item> take_probe(std::initializer_list<Part*> pools) const {
    Part* from = nullptr;
    Part::iterator best;
    const auto rank = [&](const Item& item) {
      return std::tuple(refused_alone_before(item), !item.beside, retries(item));
    };
    for (Part* pool : pools) {
      for (auto it = pool->begin(); it != pool->end(); ++it) {
        // Pools list the newest last, but for the newest left out, which list it first.
        if (from == nullptr || (it->beside ? rank(*it) < rank(*best) : rank(*it) <= rank(*best))) {
          from = pool;
          best = it;
        }
      }
    }
    if (from == nullptr) return std::nullopt;
    const Item item = *best;
    from->erase(best);
    return item;
  }

  Answer send(Part part) {
    ++requests_;
    // The body lists its items in queue order, whatever order the search took them in.
    std::sort(part.begin(), part.end(), [](const Item& a, const Item& b) {
      return std::tuple(!a.snapshot, a.beside, a.index) <
             std::tuple(!b.snapshot, b.beside, b.index);
    });
    TelemetryUploadPayload batch;
    for (const Item& item : part) {
      if (item.snapshot) {
        batch.system_config_snapshots.push_back(item.beside
                                                    ? payload_.newest_snapshots_beside[item.index]
                                                    : payload_.system_config_snapshots[item.index]);
      } else {
        batch.events.push_back(item.beside ? payload_.newest_events_beside[item.index]
                                           : payload_.events[item.index]);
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

  // Sends `rest` whole, then, when it is refused, looks for the refused items in it.
  bool search(Part rest, std::size_t& size) {
    if (rest.empty() || !budget_left()) return true;
    const Answer whole = send(rest);
    if (whole == Answer::Failed) return false;
    if (whole == Answer::Taken || rest.size() == 1) return true;
    return narrow(std::move(rest), size);
  }

  // Looks for the refused items among `rest`, refused as a whole, in parts of `size` items
  // (halves when 0), the size halving after a refused part and doubling after a taken one;
  // false when a request failed. Each item is sent alone at most once.
  bool narrow(Part rest, std::size_t& size) {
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
      // goes back to the rest. `group_sent`: the group in hand was itself sent and refused.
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
          group_sent = true;
        }
      }
      // The refusal lies in an item not sent alone yet: only a refusal of its own counts.
      if (group.size() == 1 && !group_sent && budget_left() && send(group) == Answer::Failed)
        return false;
    }
    return true;
  }

  // Refusals alone count only in an upload the server took a request in: otherwise they
  // may say nothing about the items.
  TelemetryUploadOutcome finish() {
    if (taken_) outcome_.refused_alone = std::move(refused_alone_);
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
