#include "sync/telemetry/upload.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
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
  int status = 0;
};

Sent send_once(const recording_system_client::WorkspaceSync& client,
               const TelemetryUploadPayload& payload, std::string_view access_token) {
  http_client::Request request = client.authenticated_post(client.telemetry_url(), access_token);
  request.with_header("Content-Type", "application/json")
      .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(TELEMETRY_UPLOAD_TIMEOUT))
      .with_body(upload_body(payload));
  auto reply = client.client().send(request);
  if (!reply) return {fail("Network error uploading telemetry: {}", reply.error().message)};
  const int status = reply->status;
  const bool refused_whole = status == 400 || status == 413 || status == 422;
  auto accepted = recording_system_client::WorkspaceSync::require_success_response(
      std::move(*reply), "Telemetry upload failed");
  if (!accepted) return {fail(std::move(accepted.error())), refused_whole, status};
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
  bool other;  // in the payload's other items, not in its first request
  std::size_t index;
};
using Part = std::vector<Item>;

// Work left for the search: a part to send, or one known to be refused already (to halve
// without sending it); `suspects` when its items were suspected before this upload (its size
// then steers the part size).
struct Task {
  Part part;
  bool known_refused = false;
  bool suspects = false;
  // Refused, or the part it is half of was, as invalid (400, 422), not as too large (413).
  bool invalid = false;
  // Halves of one refused part share a number (0: none).
  std::size_t pair = 0;
};

class Search {
 public:
  Search(const recording_system_client::WorkspaceSync& client,
         const TelemetryUploadPayload& payload, std::string_view access_token)
      : client_(client), payload_(payload), access_token_(access_token) {}

  TelemetryUploadOutcome run(const RefusalSearch& learned) {
    outcome_.search = learned;
    counting_ = learned.noisy_uploads_left == 0;
    part_size_ =
        learned.part_size == 0 ? FIRST_PART_SIZE : std::min(learned.part_size, WIDEST_PART);

    Part first;
    for (std::size_t i = 0; i < payload_.system_config_snapshots.size(); ++i)
      first.push_back({true, false, i});
    for (std::size_t i = 0; i < payload_.events.size(); ++i) first.push_back({false, false, i});
    Part clean_left;
    Part suspects;
    Part confirm;
    const auto sort_other = [&](const Item& item) {
      (refused_alone(item) > 0 ? confirm
       : suspected(item) > 0   ? suspects
                               : clean_left)
          .push_back(item);
    };
    for (std::size_t i = 0; i < payload_.other_snapshots.size(); ++i) sort_other({true, true, i});
    for (std::size_t i = 0; i < payload_.other_events.size(); ++i) sort_other({false, true, i});
    for (const Part* pool : {&suspects, &confirm}) {
      for (const Item& item : *pool) {
        if (refused_alone(item) > 0 || refused_alone_uncounted(item) > 0)
          refused_alone_before_.insert(client_id(item));
      }
    }
    // Closest to leaving first: each refusal alone that counts brings one nearer the bound.
    std::stable_sort(confirm.begin(), confirm.end(), [&](const Item& a, const Item& b) {
      return refused_alone(a) > refused_alone(b);
    });

    if (learned.refused_uploads > 0) {
      // One request per upload until the server takes one again.
      auto probe = take_probe({&first, &clean_left, &suspects, &confirm});
      if (!probe) return finish();
      if (send({*probe}) != Answer::Taken) return finish();
    }

    // Suspected least first, the oldest among equals: each refusal of a part raises the
    // count of its items, so items the server keeps refusing step behind the others.
    std::stable_sort(suspects.begin(), suspects.end(),
                     [&](const Item& a, const Item& b) { return suspected(a) < suspected(b); });
    std::deque<Task> work;
    for (std::size_t from = 0; from < suspects.size(); from += part_size_) {
      const auto end = std::min(suspects.size(), from + part_size_);
      work.push_back({Part(suspects.begin() + static_cast<std::ptrdiff_t>(from),
                           suspects.begin() + static_cast<std::ptrdiff_t>(end)),
                      false, true});
    }
    // The first request goes first. When it is taken, the clean items that did not fit wait
    // for the next upload: an upload the server takes whole is one request. When it is
    // refused, they come next, then its parts.
    bool first_taken = false;
    if (!first.empty() && room(confirm.size())) {
      const Answer answer = send(first);
      if (answer == Answer::Failed) return finish();
      first_taken = answer == Answer::Taken;
      if (answer == Answer::Refused && first.size() > 1)
        work.push_front({std::move(first), true, false, last_refusal_invalid_});
    }
    if (!first_taken) {
      // Newest first, ahead of the refused first request's parts: a long run of items the
      // server refuses at the head of the queue costs the items behind it nothing.
      for (Part& part : in_requests(std::move(clean_left))) work.push_front({std::move(part)});
    }
    if (!resolve(work, confirm.size())) return finish();
    for (const Item& item : confirm) {
      if (!room(0) || stopped_) break;
      if (send({item}) == Answer::Failed) return finish();
    }
    resolve(work, 0);
    return finish();
  }

 private:
  enum class Answer { Taken, Refused, Failed };
  static constexpr std::size_t FIRST_PART_SIZE = 4;
  // A part never holds more of a kind than one request carries.
  static constexpr std::size_t WIDEST_PART = std::min(UPLOAD_MAX_SNAPSHOTS, UPLOAD_MAX_EVENTS);

  // Whether another request may go, keeping `reserved` for the items refused alone before.
  bool room(std::size_t waiting_alone) const {
    if (stopped_) return false;
    const std::size_t budget =
        outcome_.search.refused_uploads > 0 && !taken_ ? 0 : MAX_REQUESTS_PER_UPLOAD;
    const std::size_t reserved =
        std::min(waiting_alone, MAX_REQUESTS_PER_UPLOAD / CONFIRMING_SHARE_DIVISOR);
    return requests_ + reserved < budget;
  }

  template <typename Field>
  decltype(auto) field(const Item& item, Field field) const {
    if (item.snapshot) {
      return field(item.other ? payload_.other_snapshots[item.index]
                              : payload_.system_config_snapshots[item.index]);
    }
    return field(item.other ? payload_.other_events[item.index] : payload_.events[item.index]);
  }
  const std::string& client_id(const Item& item) const {
    return field(item, [](const auto& queued) -> const std::string& { return queued.client_id; });
  }
  std::uint32_t refused_alone(const Item& item) const {
    return field(item, [](const auto& queued) { return queued.refused_alone; });
  }
  std::uint32_t refused_alone_uncounted(const Item& item) const {
    return field(item, [](const auto& queued) { return queued.refused_alone_uncounted; });
  }
  std::uint32_t suspected(const Item& item) const {
    return field(item, [](const auto& queued) { return queued.suspected; });
  }

  // Cuts items into requests of at most 100 snapshots and 100 events.
  static std::vector<Part> in_requests(Part items) {
    std::vector<Part> parts;
    std::size_t snapshots = UPLOAD_MAX_SNAPSHOTS;
    std::size_t events = UPLOAD_MAX_EVENTS;
    for (const Item& item : items) {
      std::size_t& count = item.snapshot ? snapshots : events;
      if (count == (item.snapshot ? UPLOAD_MAX_SNAPSHOTS : UPLOAD_MAX_EVENTS)) {
        parts.emplace_back();
        snapshots = 0;
        events = 0;
      }
      parts.back().push_back(item);
      ++count;
    }
    return parts;
  }

  // Takes out of the pools the item likeliest to be taken alone: the one suspected least,
  // then refused alone least, the newest among equals. None when the pools are empty.
  std::optional<Item> take_probe(std::initializer_list<Part*> pools) const {
    Part* from = nullptr;
    Part::iterator best;
    const auto rank = [&](const Item& item) {
      return std::tuple(refused_alone(item), suspected(item));
    };
    for (Part* pool : pools) {
      for (auto it = pool->begin(); it != pool->end(); ++it) {
        if (from == nullptr || rank(*it) <= rank(*best)) {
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
      return std::tuple(!a.snapshot, a.other, a.index) < std::tuple(!b.snapshot, b.other, b.index);
    });
    TelemetryUploadPayload batch;
    for (const Item& item : part) {
      if (item.snapshot) {
        batch.system_config_snapshots.push_back(item.other
                                                    ? payload_.other_snapshots[item.index]
                                                    : payload_.system_config_snapshots[item.index]);
      } else {
        batch.events.push_back(item.other ? payload_.other_events[item.index]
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
      ++refused_;
      last_refusal_invalid_ = sent.status != 413;
      for (const Item& item : part) suspected_.insert(client_id(item));
      if (part.size() == 1) {
        outcome_.ack.rejected[client_id(part.front())] = sent.answer.error();
        refused_alone_.insert(client_id(part.front()));
      } else if (last_refusal_invalid_) {
        refused_parts_.push_back(part);
      }
      if (!taken_ && refused_ >= REFUSED_REQUESTS_BEFORE_BACKING_OFF) stopped_ = true;
      return Answer::Refused;
    }
    // No reply, or one that says nothing about the items: nothing more is sent now.
    for (const Item& item : part) outcome_.ack.rejected[client_id(item)] = sent.answer.error();
    outcome_.error = std::move(sent.answer.error());
    return Answer::Failed;
  }

  // Works through `work` while there is room, keeping `waiting_alone` requests' worth for
  // the items refused alone before; false when a request failed. A refused part is cut in
  // halves that go first, the newer half before the older (items that stayed longer are the
  // likelier to be refused), both before either is cut again.
  bool resolve(std::deque<Task>& work, std::size_t waiting_alone) {
    while (!work.empty() && room(waiting_alone)) {
      Task task = std::move(work.front());
      work.pop_front();
      const bool sibling_next = task.pair != 0 && !work.empty() && work.front().pair == task.pair;
      if (task.known_refused && task.part.size() > 1) {
        const auto middle = task.part.begin() + static_cast<std::ptrdiff_t>(task.part.size() / 2);
        const std::size_t pair = ++pairs_;
        work.push_front({Part(task.part.begin(), middle), false, false, task.invalid, pair});
        work.push_front({Part(middle, task.part.end()), false, false, task.invalid, pair});
        continue;
      }
      const Answer answer = send(task.part);
      if (answer == Answer::Failed) return false;
      if (task.suspects) {
        part_size_ = answer == Answer::Taken ? std::min(part_size_ * 2, WIDEST_PART)
                                             : std::max<std::size_t>(1, part_size_ / 2);
      }
      if (answer == Answer::Taken) {
        // The other half of a part refused as invalid holds what was refused: it is cut
        // without being sent whole (a part too large as a whole says nothing of the other).
        if (sibling_next && task.invalid) work.front().known_refused = true;
        continue;
      }
      if (task.part.size() == 1) continue;  // refused alone: counted in `send`
      // Cut once its other half had its turn.
      auto at = work.begin();
      while (task.pair != 0 && at != work.end() && at->pair == task.pair) ++at;
      work.insert(at, {std::move(task.part), true, false, last_refusal_invalid_, task.pair});
    }
    return true;
  }

  // Whether the server showed it refuses at random: it refused (400, 422) a request whose
  // items it then all took, or took an item it refused alone before.
  bool refused_at_random() const {
    const auto& accepted = outcome_.ack.accepted;
    for (const Part& part : refused_parts_) {
      if (std::ranges::all_of(part,
                              [&](const Item& item) { return accepted.contains(client_id(item)); }))
        return true;
    }
    return std::ranges::any_of(refused_alone_before_,
                               [&](const std::string& id) { return accepted.contains(id); });
  }

  TelemetryUploadOutcome finish() {
    RefusalSearch& search = outcome_.search;
    search.part_size = part_size_;
    for (const std::string& id : outcome_.ack.accepted) suspected_.erase(id);
    if (taken_) {
      const bool random = refused_at_random();
      // Refusals alone count only while the server takes requests and refuses none of them
      // at random: otherwise they may say nothing about the items.
      if (counting_ && !random) {
        outcome_.refused_alone = std::exchange(refused_alone_, {});
        for (const std::string& id : outcome_.refused_alone) suspected_.erase(id);
      }
      search.refused_uploads = 0;
      search.noisy_uploads_left =
          random ? NOISY_UPLOADS_REMEMBERED
                 : (search.noisy_uploads_left > 0 ? search.noisy_uploads_left - 1 : 0);
    } else if (refused_ > 0 && !outcome_.error) {
      if (search.refused_uploads < std::numeric_limits<std::uint32_t>::max())
        ++search.refused_uploads;
    }
    search.backed_off = search.refused_uploads > 0;
    // Refusals alone that did not count are remembered, so that taking one of these items
    // later shows the server refuses at random.
    outcome_.refused_alone_uncounted = std::exchange(refused_alone_, {});
    outcome_.suspected = std::move(suspected_);
    return std::move(outcome_);
  }

  const recording_system_client::WorkspaceSync& client_;
  const TelemetryUploadPayload& payload_;
  std::string_view access_token_;
  TelemetryUploadOutcome outcome_;
  std::unordered_set<std::string> refused_alone_;
  std::unordered_set<std::string> suspected_;
  std::unordered_set<std::string> refused_alone_before_;
  std::vector<Part> refused_parts_;
  std::size_t part_size_ = FIRST_PART_SIZE;
  std::size_t pairs_ = 0;
  std::size_t requests_ = 0;
  std::size_t refused_ = 0;
  bool counting_ = true;
  bool taken_ = false;
  bool stopped_ = false;
  bool last_refusal_invalid_ = false;
};

}  // namespace

TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token,
                                        const RefusalSearch& learned) {
  return Search(client, payload, access_token).run(learned);
}

}  // namespace framewell::sync::telemetry
