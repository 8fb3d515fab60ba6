/*
 * Plays the server side of the workspace protocol: install() hangs responders on the fake server,
 * and each request handled there updates one mutex-guarded record that tests read through
 * delivered(). Sign-in issues a token pair and makes the new access token the current one. Every
 * other responder except the diagnostics one calls refuse_unless_current() first and goes on only
 * when that returns nothing. Rows from checkpoints and sync batches also gather in pass_rows_,
 * which a normally answered batch with frames empties. A test arms a hold, waits for it, inspects
 * the rows and then releases it, in that order.
 */
#include "road/workspace_model.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_workspace_server_workday.h"

namespace framewell::road {

namespace {

using test_support::RecordedRequest;
using test_support::ScriptedReply;
using Json = nlohmann::json;

// The collections sync() looks for in a batch. Each one appears in processed_collections of the
// reply, with 0 when the batch left it out; a collection not listed here is neither counted nor
// confirmed.
constexpr const char* kCollections[] = {
    "frames",   "ocr_results", "transcriptions", "video_chunk_metadata", "frame_useful_text",
    "speakers", "meetings"};

// Gives an empty string when the header is missing or uses another scheme, so callers must not
// treat two empty strings as a match. The 7 is the length of "Bearer ".
std::string bearer(const RecordedRequest& request) {
  auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

// The identity of a capture row: its local id, or the frame it belongs to.
std::int64_t local_id(const Json& row) {
  // The order decides which key wins: a row with local_frame_id 12 and id 90 is counted as 12. A
  // key holding something other than an integer is passed over for the next one.
  for (const char* key : {"local_id", "local_frame_id", "local_chunk_id", "id"}) {
    if (row.contains(key) && row[key].is_number_integer()) return row[key].get<std::int64_t>();
  }
  // Rows without a usable key all share the entry -1, so their counts add up there.
  return -1;
}

// The identity of a mirrored row within its table.
std::string mirror_key(const std::string& table, const Json& row) {
  // Rows of ocr_text are identified by their frame, those of other tables by their own id. The key
  // is the JSON text of the value, so local_id 7 becomes "7" and a string id keeps its quotes.
  const auto keys = table == "ocr_text" ? std::vector<const char*>{"local_frame_id", "frame_id"}
                                        : std::vector<const char*>{"local_id", "id"};
  for (const char* key : keys) {
    if (row.contains(key)) return row[key].dump();
  }
  // With no key present the whole row is its identity, so an identical row sent twice still counts
  // as a repeat.
  return row.dump();
}

// The seeded task belongs to the first team; the other team has no task.
constexpr const char* kTeamId = "3f2b1c4d-0000-4000-8000-0000000000a1";
constexpr const char* kOtherTeamId = "3f2b1c4d-0000-4000-8000-0000000000a2";
constexpr const char* kTaskId = "3f2b1c4d-0000-4000-8000-0000000000b1";

// Walks the value to any depth and appends each string client_id in the order met, repeats
// included. For {"events":[{"client_id":"a"},{"client_id":"b"}]} it gathers "a" and "b". A body
// that did not parse is neither object nor array, so it yields nothing.
void collect_client_ids(const Json& value, Json& ids) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key == "client_id" && item.is_string()) ids.push_back(item);
      collect_client_ids(item, ids);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_client_ids(item, ids);
  }
}

}  // namespace

// The responders capture this, so the model must stay alive and in place for as long as the server
// may call them.
void WorkspaceModel::install(test_support::FakeWorkspaceServer& server) {
  server_ = &server;
  server.set_responder("/api/framewell/auth/signin",
                       [this](const RecordedRequest& request) { return sign_in(request, false); });
  server.set_responder("/api/framewell/auth/refresh",
                       [this](const RecordedRequest& request) { return sign_in(request, true); });
  server.set_responder("/api/framewell/sync",
                       [this](const RecordedRequest& request) { return sync(request); });
  server.set_responder("/api/framewell/checkpoint-v2",
                       [this](const RecordedRequest& request) { return checkpoint(request); });
  server.set_responder("/api/framewell/recordings/upload-url", [this](const RecordedRequest& r) {
    // The check takes mutex_ itself, and the mutex is not recursive, so it has to come before the
    // lock below. The other responders follow the same order.
    if (auto refused = refuse_unless_current(r)) return *refused;
    std::string key;
    {
      std::lock_guard lock(mutex_);
      // The counter is raised before use, so the first key ends in chunk-1.mp4 and no two uploads
      // share a key.
      key = fmt::format("recordings/{}/chunk-{}.mp4", kWorkerId, ++uploads_);
    }
    return ScriptedReply::json(200, Json{{"upload_url", server_->signed_upload_url(key)},
                                         {"object_key", key},
                                         {"upload_headers", Json::object()}}
                                        .dump());
  });
  server.set_responder("/api/framewell/recordings/complete", [this](const RecordedRequest& r) {
    if (auto refused = refuse_unless_current(r)) return *refused;
    std::lock_guard lock(mutex_);
    // The body is kept unparsed, so a test sees exactly what was sent, in order of arrival.
    delivered_.completed_recordings.push_back(r.body);
    return ScriptedReply::json(200, "{}");
  });
  server.set_responder("/api/framewell/sessions", [this](const RecordedRequest& r) {
    if (auto refused = refuse_unless_current(r)) return *refused;
    std::lock_guard lock(mutex_);
    delivered_.session_manifests.push_back(r.body);
    return ScriptedReply::json(200, "{}");
  });
  server.set_responder("/api/framewell/telemetry", [this](const RecordedRequest& r) {
    if (auto refused = refuse_unless_current(r)) return *refused;
    Json ids = Json::array();
    // Parsing with exceptions off lets a malformed body through as a discarded value, which is
    // answered with an empty accepted_ids.
    collect_client_ids(Json::parse(r.body, nullptr, false), ids);
    return ScriptedReply::json(200, Json{{"accepted_ids", ids}}.dump());
  });
  // The workday (teams, tasks, the shift with its clocks, the report) is the fake server's
  // own; this model adds what a real server checks first: the current access token.
  auto team = [](const char* id, const char* name) {
    return Json{{"id", id},
                {"name", name},
                {"organization_name", nullptr},
                {"eod_report_required", true},
                {"schedule_status", "OPEN"},
                {"next_schedule_transition_at", nullptr},
                {"can_clock_in", true},
                {"disallowed_reason", nullptr}};
  };
  // Two teams, so the worker chooses one.
  server.workday().seed(
      {{"user_first_name", "Robin"},
       {"teams", Json::array({team(kTeamId, kTeamLabel), team(kOtherTeamId, "Billing")})},
       {"tasks", Json::array({{{"id", kTaskId},
                               {"team_id", kTeamId},
                               {"title", kTaskTitle},
                               {"status", "PENDING"},
                               {"can_edit", true},
                               {"due_date", nullptr},
                               {"recurrence_pattern", nullptr}}})},
       {"time_scale", 1.0}});
  // One handler serves all four endpoints, since workspace() passes the request path on to the
  // workday.
  for (const char* endpoint : {"bootstrap", "shift", "tasks", "report"}) {
    server.set_responder(fmt::format("/api/framewell/workspace/{}", endpoint),
                         [this](const RecordedRequest& r) { return workspace(r); });
  }
  // This responder checks neither the token nor the failing status, so a diagnostics address can
  // be had while deliveries fail or the session has expired. The key is the same for each request.
  server.set_responder("/api/framewell/diagnostics/upload-url", [this](const RecordedRequest&) {
    const std::string key = fmt::format("diagnostics/{}/bundle.zip", kWorkerId);
    return ScriptedReply::json(200, Json{{"upload_url", server_->signed_upload_url(key)},
                                         {"object_key", key},
                                         {"upload_headers", Json::object()}}
                                        .dump());
  });
}

ScriptedReply WorkspaceModel::sign_in(const RecordedRequest& request, bool refresh) {
  auto body = Json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  if (refresh) {
    // Only the newest refresh token is accepted: after a second sign-in the first one's token gets
    // 401. The empty test must come first, because back() on an empty vector is undefined.
    if (delivered_.refresh_tokens.empty() ||
        body.value("refresh_token", "") != delivered_.refresh_tokens.back()) {
      return ScriptedReply::json(401, R"({"error":"invalid_refresh_token"})");
    }
  } else if (body.value("email", "") != kWorkerEmail ||
             body.value("password", "") != kWorkerPassword) {
    return ScriptedReply::json(400, R"({"error":"invalid_credentials"})");
  }
  // Numbering by the tokens handed out so far makes each pair distinct: the first sign-in gets 1,
  // a refresh after it 2. Replacing current_access_ ends the earlier access token at once.
  const std::size_t serial = delivered_.access_tokens.size() + 1;
  current_access_ = fmt::format("road-access-token-{}-9f2c47d1e8", serial);
  delivered_.access_tokens.push_back(current_access_);
  delivered_.refresh_tokens.push_back(fmt::format("road-refresh-token-{}-3b8e51a6c0", serial));
  // Expiry is sent as Unix seconds one hour ahead. The model does not enforce it; a token stops
  // working through expire_access_token() or a newer sign-in.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3600;
  return ScriptedReply::json(200, Json{{"access_token", current_access_},
                                       {"refresh_token", delivered_.refresh_tokens.back()},
                                       {"expires_at", expires},
                                       {"user_id", kWorkerId},
                                       {"email", kWorkerEmail}}
                                      .dump());
}

void WorkspaceModel::fail_deliveries_with(int status) {
  std::lock_guard lock(mutex_);
  failing_status_ = status;
}

void WorkspaceModel::recover() {
  std::lock_guard lock(mutex_);
  // Zero stands for no failure, so it cannot be used as a status to fail with.
  failing_status_ = 0;
}

void WorkspaceModel::hold_next_batch() {
  std::lock_guard lock(mutex_);
  hold_ = Hold::armed;
}

WorkspaceModel::RowIds WorkspaceModel::wait_for_held_batch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a batch held before this call is found at once and
  // a spurious wake-up is ignored.
  held_changed_.wait_for(lock, timeout, [&] { return hold_ == Hold::holding; });
  return hold_ == Hold::holding ? held_rows_ : RowIds{};
}

void WorkspaceModel::release_held_batch() {
  {
    std::lock_guard lock(mutex_);
    // Setting released also disarms a hold that no batch has reached yet. sync() waits without a
    // time limit, so a test that saw a batch held must call this to let that request finish.
    hold_ = Hold::released;
  }
  held_changed_.notify_all();
}

void WorkspaceModel::expire_access_token() {
  std::lock_guard lock(mutex_);
  // Only the access token is cleared. The last refresh token still works, which is how the program
  // gets a new session.
  current_access_.clear();
}

std::optional<ScriptedReply> WorkspaceModel::refuse_unless_current(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Workspace requests are not deliveries, so they keep working while deliveries fail.
  const bool delivery = !request.path.starts_with("/api/framewell/workspace/");
  // The failure is tested before the token, so during an outage a request with a stale token
  // counts as a failed delivery and not as a 401.
  if (delivery && failing_status_ != 0) {
    ++delivered_.failed_deliveries;
    return ScriptedReply::text(failing_status_, "<html><body>Internal Server Error</body></html>",
                               "text/html");
  }
  // The empty test matters after expiry: without it a request with no token would compare empty
  // with empty and be let in.
  if (!current_access_.empty() && bearer(request) == current_access_) return std::nullopt;
  ++delivered_.refused_with_401;
  return ScriptedReply::json(401, R"({"error":"invalid_token","message":"JWT expired"})");
}

ScriptedReply WorkspaceModel::sync(const RecordedRequest& request) {
  if (auto refused = refuse_unless_current(request)) return *refused;
  auto body = Json::parse(request.body, nullptr, false);
  // A body that failed to parse is not an object either, so both cases end here before anything is
  // counted.
  if (!body.is_object()) return ScriptedReply::json(400, R"({"error":"invalid_json"})");
  Json processed = Json::object();
  Json tables = Json::object();
  std::unique_lock lock(mutex_);
  for (const char* collection : kCollections) {
    const Json rows = body.value(collection, Json::array());
    processed[collection] = rows.size();
    for (const auto& row : rows) {
      // Counts each arrival, while pass_rows_ is a set that keeps an id once: id 5 sent twice
      // gives a count of 2 and one entry in the pass.
      ++delivered_.collections[collection][local_id(row)];
      pass_rows_[collection].insert(local_id(row));
    }
  }

  if (body.contains("tables") && body["tables"].is_object()) {
    for (const auto& [table, rows] : body["tables"].items()) {
      tables[table] = Json{{"accepted", rows.size()}};
      for (const auto& row : rows) {
        const std::string key = mirror_key(table, row);
        ++delivered_.tables[table][key];
        // The prefix keeps a mirrored table apart from a capture collection of the same name. The
        // key text is turned back into a number, "42" into 42.
        pass_rows_["table:" + table].insert(std::strtoll(key.c_str(), nullptr, 10));
      }
    }
  }
  const Json frames = body.value("frames", Json::array());
  // A batch without frames leaves the hold armed for a later one.
  if (hold_ == Hold::armed && !frames.empty()) {
    // Applied, then held: the program never learns that it was.
    held_rows_ = pass_rows_;
    hold_ = Hold::holding;
    held_changed_.notify_all();
    // Waiting gives up mutex_, so the test and other requests can use the model while this reply
    // is held.
    held_changed_.wait(lock, [&] { return hold_ == Hold::released; });
    return ScriptedReply::applied_but_reply_lost();
  }
  // Only an answered batch with frames ends a pass. The held path returns above without clearing,
  // so its rows stay in the pass until a later batch is confirmed.
  if (!frames.empty()) pass_rows_.clear();
  return ScriptedReply::json(200, Json{{"device_id", "road-device-1"},
                                       {"mirror_support", true},
                                       {"processed_collections", processed},
                                       {"processed_tables", tables}}
                                      .dump());
}

ScriptedReply WorkspaceModel::checkpoint(const RecordedRequest& request) {
  if (auto refused = refuse_unless_current(request)) return *refused;
  auto body = Json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  for (const auto& event : body.value("ui_events", Json::array())) {
    ++delivered_.input_events[local_id(event)];
    // Events join the same pass as the rows of the next capture batch, so a batch held later
    // reports them too.
    pass_rows_["input_events"].insert(local_id(event));
  }
  return ScriptedReply::json(202, Json{{"accepted", true},
                                       {"message_id", fmt::format("msg-{}", ++messages_)},
                                       {"persisted", true}}
                                      .dump());
}

ScriptedReply WorkspaceModel::workspace(const RecordedRequest& request) {
  if (auto refused = refuse_unless_current(request)) return *refused;
  if (request.path.ends_with("/shift")) {
    std::lock_guard lock(mutex_);
    // Recorded once the token is accepted but before the workday answers, so shift requests the
    // workday turns down are listed as well.
    delivered_.shift_requests.push_back(request.body);
  }
  auto reply = server_->workday().answer(request.path, request.body);
  if (!reply) return ScriptedReply::json(404, R"({"error":"not found"})");
  return ScriptedReply::json(reply->status, std::move(reply->body));
}

WorkspaceModel::Delivered WorkspaceModel::delivered() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a test can read it while requests keep arriving; later
  // arrivals need a new call.
  return delivered_;
}

std::set<std::string> WorkspaceModel::secrets() const {
  std::lock_guard lock(mutex_);
  // Built from the full lists, so tokens that have expired or been replaced are included.
  std::set<std::string> secrets(delivered_.access_tokens.begin(), delivered_.access_tokens.end());
  secrets.insert(delivered_.refresh_tokens.begin(), delivered_.refresh_tokens.end());
  return secrets;
}

}  // namespace framewell::road
