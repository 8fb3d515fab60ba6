/*
 * Answers workspace requests from in-memory state and records what arrived, so a test can compare
 * what was sent with what was received. answer() routes by path: sign-in, sync() and workspace()
 * lock mutex_ themselves, while the small handlers run under the lock answer() took. refuse()
 * comes before the recording and turns a request away with the configured failure or a 401.
 * Accepted rows go into delivered_ as arrival counts and into pass_rows_ as the ids of the current
 * pass. To catch a batch mid-request, call hold_next_batch(), wait_for_held_batch() and
 * release_held_batch() in that order, from a thread other than the one being answered.
 */
#include "support/workspace_model.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ids.h"
#include "http/url.h"
#include "support/fake_workspace_server_login.h"

namespace framewell::test_support {

namespace {

using Json = nlohmann::json;

// The arrays of a sync body that count as capture rows. summary() walks the same list, so a
// collection that received nothing still shows up with 0.
constexpr const char* kCollections[] = {
    "frames",   "ocr_results", "transcriptions", "video_chunk_metadata", "frame_useful_text",
    "speakers", "meetings"};

// Paths below this prefix go to workspace(), which checks the token but is not subject to the
// delivery failure.
constexpr std::string_view kWorkspacePrefix = "/api/framewell/workspace/";

// Empty when the header is missing or uses another scheme, so callers must not read an empty
// result as a match.
std::string bearer(const RecordedRequest& request) {
  auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  // Skips the 7 characters of "Bearer ", space included.
  return value->substr(7);
}

// The identity of a capture row: its local id, or the frame it belongs to.
std::int64_t local_id(const Json& row) {
  // The first key holding an integer wins, so a row's own id goes before the frame or chunk it
  // refers to. {"kind": "video", "local_chunk_id": 4} gives 4.
  for (const char* key : {"local_id", "local_frame_id", "local_chunk_id", "id"}) {
    if (row.contains(key) && row[key].is_number_integer()) return row[key].get<std::int64_t>();
  }
  // Rows without an integer id all share -1: their arrivals are still counted, but as one row.
  return -1;
}

// The identity of a mirrored row within its table.
std::string mirror_key(const std::string& table, const Json& row) {
  // Rows of ocr_text are told apart by their frame, those of other tables by their own id.
  const auto keys = table == "ocr_text" ? std::vector<const char*>{"local_frame_id", "frame_id"}
                                        : std::vector<const char*>{"local_id", "id"};
  for (const char* key : keys) {
    // The key is the JSON text of the value: the number 7 becomes 7 without quotes, while a text
    // id keeps its quotes.
    if (row.contains(key)) return row[key].dump();
  }
  // With no id at all the whole row is its key, so only rows with equal content count as repeats.
  return row.dump();
}

// The text ids of a list of items under `key`.
std::vector<std::string> ids_of(const Json& items, const char* key) {
  std::vector<std::string> ids;
  if (!items.is_array()) return ids;
  for (const auto& item : items) {
    // Items without a text id are skipped, so they are neither recorded nor acknowledged to the
    // sender.
    if (item.is_object() && item.contains(key) && item[key].is_string())
      ids.push_back(item[key].get<std::string>());
  }
  return ids;
}

ScriptedReply error(int status, std::string_view code) {
  return ScriptedReply::json(status, Json{{"error", code}}.dump());
}

template <typename Map>
std::size_t distinct(const Map& map, const std::string& name) {
  // Looks the name up without inserting it; the map is const here, and a name never received
  // counts as 0.
  auto found = map.find(name);
  return found == map.end() ? 0 : found->second.size();
}

}  // namespace

// The callbacks are kept for the model's whole life, so whatever they refer to must still exist
// whenever a request or summary() uses them.
WorkspaceModel::WorkspaceModel(Storage storage) : storage_(std::move(storage)) {}

// Duplicates are not rejected. With two matching entries a password sign-in takes the later one,
// while the demo sign-in takes the first account of the list.
void WorkspaceModel::add_account(WorkspaceAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

bool WorkspaceModel::seed(const Json& seed) {
  if (!seed.is_object()) return false;
  // Accounts are gathered here first and added only after the shape of the workday has been
  // checked too, so a refused seed leaves no half of itself behind.
  std::vector<WorkspaceAccount> accounts;
  for (const auto& account : seed.value("accounts", Json::array())) {
    if (!account.is_object()) return false;
    accounts.push_back(
        {account.value("email", ""), account.value("password", ""), account.value("user_id", "")});
  }
  if (seed.contains("workday") && !seed["workday"].is_object()) return false;
  // add_account() takes the lock on each call, so seed() must not hold it here.
  for (auto& account : accounts) add_account(std::move(account));
  if (seed.contains("workday")) workday_.seed(seed["workday"]);
  return true;
}

void WorkspaceModel::reset() {
  // The workday is guarded by its own lock, so it is cleared before this model's lock is taken.
  workday_.reset();
  std::lock_guard lock(mutex_);
  accounts_.clear();
  // Emptying the token lists also returns the model to its first state, in which refuse() lets a
  // request through whatever token it carries.
  delivered_ = {};
  current_access_.clear();
  current_user_.clear();
  uploads_ = 0;
  messages_ = 0;
  failing_status_ = 0;
  withheld_log_ids_ = 0;
  hold_ = Hold::none;
  held_rows_.clear();
  pass_rows_.clear();
  verified_objects_.clear();
  schedules_.clear();
}

Json WorkspaceModel::team_schedules(std::string_view team_id) const {
  std::lock_guard lock(mutex_);
  return schedules_.team(team_id);
}

bool WorkspaceModel::set_team_schedules(std::string_view team_id, const Json& schedules) {
  std::lock_guard lock(mutex_);
  return schedules_.replace(team_id, schedules);
}

void WorkspaceModel::withhold_log_acknowledgements(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Stays in force for each later batch until it is set again or reset() runs; 0 turns it off.
  withheld_log_ids_ = count;
}

void WorkspaceModel::fail_deliveries_with(int status) {
  std::lock_guard lock(mutex_);
  // 0 means no failure, so passing 0 has the same effect as recover().
  failing_status_ = status;
}

void WorkspaceModel::recover() {
  std::lock_guard lock(mutex_);
  failing_status_ = 0;
}

void WorkspaceModel::hold_next_batch() {
  std::lock_guard lock(mutex_);
  // Arming also replaces the released state of an earlier hold, so batches can be held one after
  // another.
  hold_ = Hold::armed;
}

WorkspaceModel::RowIds WorkspaceModel::wait_for_held_batch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, which lets sync() apply the batch and report it. The condition
  // also covers a batch that was already held before this call.
  held_changed_.wait_for(lock, timeout, [&] { return hold_ == Hold::holding; });
  // The state is read again because the wait also ends on time-out. The rows are copied under the
  // lock.
  return hold_ == Hold::holding ? held_rows_ : RowIds{};
}

void WorkspaceModel::release_held_batch() {
  {
    std::lock_guard lock(mutex_);
    // A hold that was armed but never reached is cancelled by this as well: the next batch with
    // frames is then answered normally.
    if (hold_ != Hold::none) hold_ = Hold::released;
  }
  // Notifies all, since a held sync() and a test in wait_for_held_batch() sleep on the same
  // condition variable, and waking just one could pick the wrong one.
  held_changed_.notify_all();
}

void WorkspaceModel::expire_access_token() {
  std::lock_guard lock(mutex_);
  // The user and the refresh token are left alone, so the client can still refresh its way back
  // in.
  current_access_.clear();
}

std::optional<ScriptedReply> WorkspaceModel::answer(const RecordedRequest& request) {
  const std::string& path = request.path;
  // Comes before the method check because the sign-in page is also fetched with GET.
  if (path == kBrowserSignInPath) return browser_sign_in(request);
  if (request.method != "POST" ||
      std::ranges::find(kWorkspaceEndpoints, path) == std::end(kWorkspaceEndpoints)) {
    return std::nullopt;
  }
  // The routes from here to sync() lock the mutex themselves. It is not recursive, so they have to
  // be dispatched before the lock below is taken.
  if (path == "/api/framewell/auth/signin") return sign_in(request, false);
  if (path == "/api/framewell/auth/refresh") return sign_in(request, true);
  if (path.starts_with(kWorkspacePrefix)) return workspace(request);
  if (path == "/api/framewell/sync") return sync(request);

  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so gets the 400 below.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error(400, "invalid_json");
  // The diagnostics upload goes out with a token only when there is one.
  const bool diagnostics = path == "/api/framewell/diagnostics/upload-url";
  std::unique_lock lock(mutex_);
  // A diagnostics upload passes even while deliveries are set to fail, but it meets the same token
  // check as the rest.
  if (auto refused = refuse(request, !diagnostics)) return refused;
  if (path == "/api/framewell/checkpoint-v2") return checkpoint(body);
  if (path == "/api/framewell/telemetry") return telemetry(body);
  if (path == "/api/framewell/logs") return logs(body);
  if (path == "/api/framewell/sessions") {
    delivered_.session_manifests.push_back(request.body);
    return ScriptedReply::json(200, R"({"ok":true})");
  }
  if (path.ends_with("/upload-url")) {
    const std::string user = user_of(body);
    std::string key;
    if (diagnostics) {
      key = fmt::format("diagnostics/{}/{}.zip", user, body.value("bundle_id", "bundle"));
      delivered_.diagnostics_keys.push_back(key);
    } else {
      const char* folder = path.starts_with("/api/framewell/images/") ? "images" : "recordings";
      // The running number keeps keys apart when the same chunk is asked for twice. A first
      // request for video chunk 4 with no user known gives recordings/anonymous/video-4-1, the
      // next one ends in -2.
      key = fmt::format("{}/{}/{}-{}-{}", folder, user, body.value("kind", "file"), local_id(body),
                        ++uploads_);
    }
    // Signing an address calls into the server, which has a lock of its own, so this one is
    // released first.
    lock.unlock();
    return upload_address(std::move(key));
  }
  // complete() reads storage before it locks again, so it must be entered without the lock.
  lock.unlock();
  return complete(request);
}

std::optional<ScriptedReply> WorkspaceModel::refuse(const RecordedRequest& request, bool delivery) {
  // The outage is tested before the token, so a request with a stale token during an outage counts
  // as a failed delivery and not as a 401.
  if (delivery && failing_status_ != 0) {
    ++delivered_.failed_deliveries;
    return ScriptedReply::text(failing_status_, "<html><body>Internal Server Error</body></html>",
                               "text/html");
  }
  // Tokens are checked once this server has handed one out.
  if (delivered_.access_tokens.empty()) return std::nullopt;
  // The emptiness test matters: after expire_access_token() the current token is empty, and so is
  // bearer() for a request without a header. Without it the two would compare equal and the
  // request would pass.
  if (!current_access_.empty() && bearer(request) == current_access_) return std::nullopt;
  ++delivered_.refused_with_401;
  return ScriptedReply::json(401, R"({"error":"invalid_token","message":"JWT expired"})");
}

std::string WorkspaceModel::user_of(const Json& body) const {
  // The signed-in user takes precedence over the name in the body, which counts only before the
  // first session.
  if (!current_user_.empty()) return current_user_;
  const std::string user = body.value("user_id", "");
  return user.empty() ? "anonymous" : user;
}

ScriptedReply WorkspaceModel::sign_in(const RecordedRequest& request, bool refresh) {
  auto body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error(400, "invalid_json");
  std::lock_guard lock(mutex_);
  std::optional<WorkspaceAccount> account;
  if (refresh) {
    // Just the newest refresh token is valid. Each new session adds another to the list, so a
    // token can be used once.
    if (delivered_.refresh_tokens.empty() ||
        body.value("refresh_token", "") != delivered_.refresh_tokens.back()) {
      return error(401, "invalid_refresh_token");
    }
    for (const auto& candidate : accounts_) {
      // A refresh continues as the user of the last session, since the request itself names none.
      if (candidate.user_id == current_user_) account = candidate;
    }
  } else {
    for (const auto& candidate : accounts_) {
      if (candidate.email == body.value("email", "") &&
          candidate.password == body.value("password", "")) {
        account = candidate;
      }
    }
  }
  // A wrong e-mail or password is answered with 400, whereas a stale refresh token was already
  // turned away with 401 above.
  if (!account) return error(400, refresh ? "invalid_refresh_token" : "invalid_credentials");
  return ScriptedReply::json(200, issue_session(*account).dump());
}

ScriptedReply WorkspaceModel::browser_sign_in(const RecordedRequest& request) {
  auto html = [](int status, std::string body) {
    return ScriptedReply::text(status, std::move(body), "text/html; charset=utf-8");
  };
  std::string destination;
  std::string email;
  std::string password;
  bool as_demo = false;
  if (request.method == "GET") {
    destination = request.query_parameter("destination").value_or("");
  } else if (request.method == "POST") {
    // When a field is repeated, its last value counts. Fields with other names are ignored.
    for (auto& [name, value] : http_client::parse_form_urlencoded(request.body)) {
      if (name == "destination") destination = std::move(value);
      if (name == "email") email = std::move(value);
      if (name == "password") password = std::move(value);
      if (name == "demo") as_demo = value == "1";
    }
  } else {
    return html(405, refused_destination_page());
  }
  // Checked for GET and POST alike and before any session is issued, because the tokens are handed
  // over through this link.
  if (!is_agent_return_link(destination)) return html(400, refused_destination_page());

  std::lock_guard lock(mutex_);
  std::optional<std::string> demo_email;
  if (!accounts_.empty()) demo_email = accounts_.front().email;
  if (request.method == "GET") return html(200, sign_in_page(destination, demo_email, ""));
  std::optional<WorkspaceAccount> account;
  // The demo button needs no password and signs in the first account. With no accounts it finds
  // nothing and ends in the 401 below.
  if (as_demo && !accounts_.empty()) account = accounts_.front();
  for (const auto& candidate : accounts_) {
    if (!as_demo && candidate.email == email && candidate.password == password) {
      account = candidate;
    }
  }
  if (!account) {
    return html(401, sign_in_page(destination, demo_email, "Wrong e-mail or password."));
  }
  const Json session = issue_session(*account);
  return html(200, signed_in_page(account->email, return_link_with_session(destination, session)));
}

Json WorkspaceModel::issue_session(const WorkspaceAccount& account) {
  // Both tokens of a session carry the same number, starting at 1, and the random part keeps them
  // unique even after reset() starts the count again.
  const std::size_t serial = delivered_.access_tokens.size() + 1;
  // Overwriting the current token is what ends the previous session: refuse() compares with this
  // one value.
  current_access_ = fmt::format("access-token-{}-{}", serial, ids::new_uuid_v4());
  current_user_ = account.user_id;
  delivered_.access_tokens.push_back(current_access_);
  delivered_.refresh_tokens.push_back(
      fmt::format("refresh-token-{}-{}", serial, ids::new_uuid_v4()));
  // Unix time in seconds, one hour ahead. The client is told this value, but refuse() looks at the
  // token and not at the clock.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3600;
  return Json{{"access_token", current_access_},
              {"refresh_token", delivered_.refresh_tokens.back()},
              {"expires_at", expires},
              {"user_id", account.user_id},
              {"email", account.email}};
}

ScriptedReply WorkspaceModel::sync(const RecordedRequest& request) {
  auto body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error(400, "invalid_json");
  std::unique_lock lock(mutex_);
  if (auto refused = refuse(request, true)) return *refused;
  // One device per user and machine, as the server registers them.
  const Json device = body.value("device", Json::object());
  const std::string owner =
      fmt::format("{}/{}", device.is_object() ? device.value("user_id", "") : "",
                  device.is_object() ? device.value("machine_id", "") : "");
  // try_emplace leaves an existing entry as it is, so the id is generated on the first contact of
  // a user and machine and repeated afterwards.
  auto [known, added] = delivered_.devices.try_emplace(owner, "");
  if (added) known->second = ids::new_uuid_v4();
  const std::string device_id = known->second;

  Json processed = Json::object();
  Json tables = Json::object();
  for (const char* collection : kCollections) {
    const Json rows = body.value(collection, Json::array());
    if (!rows.is_array()) continue;
    // A collection absent from the body is confirmed with 0, while one that is not an array is
    // left out of the reply.
    processed[collection] = rows.size();
    for (const auto& row : rows) {
      // The count grows with each arrival, repeats included, while the set of the pass keeps an id
      // once.
      ++delivered_.collections[collection][local_id(row)];
      pass_rows_[collection].insert(local_id(row));
    }
  }
  if (body.contains("tables") && body["tables"].is_object()) {
    for (const auto& [table, rows] : body["tables"].items()) {
      if (!rows.is_array()) continue;
      tables[table] = Json{{"accepted", rows.size()}};
      for (const auto& row : rows) {
        const std::string key = mirror_key(table, row);
        ++delivered_.tables[table][key];
        // The prefix keeps the mirrored table "frames" apart from the capture collection of the
        // same name. A numeric key such as 7 is turned back into its number.
        pass_rows_["table:" + table].insert(std::strtoll(key.c_str(), nullptr, 10));
      }
    }
  }
  const Json frames = body.value("frames", Json::array());
  // A batch without frames is answered as usual and leaves the hold armed for a later one.
  if (hold_ == Hold::armed && !frames.empty()) {
    // Applied, then held: the program never learns that it was.
    held_rows_ = pass_rows_;
    hold_ = Hold::holding;
    held_changed_.notify_all();
    // Waiting gives up the mutex, so other requests are still answered and the test can call
    // release_held_batch(). This request's thread stays blocked until then.
    held_changed_.wait(lock, [&] { return hold_ == Hold::released; });
    // Returns before the pass is cleared, so rows sent again after the lost reply still belong to
    // the same pass.
    return ScriptedReply::applied_but_reply_lost();
  }
  // An answered batch with frames ends the pass. Batches without frames and checkpoints just add
  // to it.
  if (!frames.empty()) pass_rows_.clear();
  return ScriptedReply::json(200, Json{{"device_id", device_id},
                                       {"mirror_support", true},
                                       {"processed_collections", processed},
                                       {"processed_tables", tables}}
                                      .dump());
}

ScriptedReply WorkspaceModel::checkpoint(const Json& body) {
  for (const auto& event : body.value("ui_events", Json::array())) {
    ++delivered_.input_events[local_id(event)];
    // Input events join the pass too, so a batch held afterwards reports them along with its own
    // rows.
    pass_rows_["input_events"].insert(local_id(event));
  }
  return ScriptedReply::json(202, Json{{"accepted", true},
                                       {"message_id", fmt::format("msg-{}", ++messages_)},
                                       {"persisted", true}}
                                      .dump());
}

ScriptedReply WorkspaceModel::upload_address(std::string key) {
  return ScriptedReply::json(200, Json{{"upload_url", storage_.signed_upload_url(key)},
                                       {"object_key", key},
                                       {"upload_headers", Json::object()}}
                                      .dump());
}

ScriptedReply WorkspaceModel::complete(const RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  // answer() has already turned away bodies that are not objects, so value() can be used here.
  const std::string key = body.value("object_key", "");
  // Storage is read without this model's lock: the server takes its own.
  const auto bytes = key.empty() ? std::nullopt : storage_.stored_object(key);
  // The hash must match in each case; the size is compared only if the body names one.
  const bool matches = bytes && ids::sha256_hex(*bytes) == body.value("sha256", "") &&
                       (!body.contains("size_bytes") ||
                        body["size_bytes"] == static_cast<std::uint64_t>(bytes->size()));
  std::lock_guard lock(mutex_);
  if (!matches) {
    ++delivered_.refused_completions;
    // The message tells bytes that differ apart from an upload that never arrived.
    return error(409, bytes ? "object does not match its size or sha256" : "object not uploaded");
  }
  // Completing the same key again overwrites its size, so the chunk is not counted twice in the
  // summary, though its body is listed again.
  verified_objects_[key] = bytes->size();
  delivered_.completed_recordings.push_back(request.body);
  return ScriptedReply::json(200, R"({"ok":true})");
}

ScriptedReply WorkspaceModel::telemetry(const Json& body) {
  // Snapshots are acknowledged first, then events. An id sent again is acknowledged again but
  // stored once.
  Json accepted = Json::array();
  for (const auto& id : ids_of(body.value("system_config_snapshots", Json::array()), "client_id")) {
    delivered_.telemetry_snapshots.insert(id);
    accepted.push_back(id);
  }
  for (const auto& id : ids_of(body.value("events", Json::array()), "client_id")) {
    delivered_.telemetry_events.insert(id);
    accepted.push_back(id);
  }
  return ScriptedReply::json(200, Json{{"accepted_ids", accepted}}.dump());
}

// Acknowledges every event of the batch, but the last withheld ones, as a server that kept
// only part of a batch would.
ScriptedReply WorkspaceModel::logs(const Json& body) {
  auto ids = ids_of(body.value("events", Json::array()), "event_id");
  // The smaller of the two numbers keeps the unsigned subtraction from wrapping: 3 ids with 1
  // withheld leave 2, and 1 id with 5 withheld leaves none. Withheld ids are not recorded as
  // received either.
  ids.resize(ids.size() - std::min(withheld_log_ids_, ids.size()));
  delivered_.log_events.insert(ids.begin(), ids.end());
  return ScriptedReply::json(200, Json{{"accepted_ids", ids}}.dump());
}

ScriptedReply WorkspaceModel::workspace(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // Passing false exempts the workday and the schedules from fail_deliveries_with(), so they
    // keep answering during an outage.
    if (auto refused = refuse(request, false)) return *refused;
    if (request.path.ends_with("/shift")) delivered_.shift_requests.push_back(request.body);
    if (request.path == kSchedulesPath) {
      // A body that is no get or save of a team is not a schedules request.
      auto exchange = schedules_.exchange(request.body);
      if (!exchange) return ScriptedReply::json(200, "{}");
      return ScriptedReply::json(exchange->status, std::move(exchange->body));
    }
  }
  // The workday has its own lock. Before it is seeded, there is no day to answer about.
  auto reply = workday_.answer(request.path, request.body);
  if (!reply) return ScriptedReply::json(200, "{}");
  return ScriptedReply::json(reply->status, std::move(reply->body));
}

WorkspaceModel::Delivered WorkspaceModel::delivered() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can read it while requests go on; it does not follow
  // later ones.
  return delivered_;
}

std::set<std::string> WorkspaceModel::secrets() const {
  std::lock_guard lock(mutex_);
  // Tokens that have expired or been replaced are included too, since the lists keep each one
  // handed out until reset().
  std::set<std::string> secrets(delivered_.access_tokens.begin(), delivered_.access_tokens.end());
  secrets.insert(delivered_.refresh_tokens.begin(), delivered_.refresh_tokens.end());
  for (const auto& account : accounts_) secrets.insert(account.password);
  return secrets;
}

Json WorkspaceModel::summary() const {
  std::lock_guard lock(mutex_);
  Json rows = Json::object();
  for (const char* collection : kCollections) {
    // Counts distinct ids: a frame that arrived twice adds 1 here, although delivered() shows 2
    // for it.
    rows[collection] = distinct(delivered_.collections, collection);
  }
  Json mirrored = Json::object();
  for (const auto& [table, keys] : delivered_.tables) mirrored[table] = keys.size();
  std::uint64_t bytes = 0;
  for (const auto& [key, size] : verified_objects_) bytes += size;
  std::size_t diagnostics = 0;
  for (const auto& key : delivered_.diagnostics_keys) {
    // Handing out an address is not enough; a bundle counts once something is stored under its
    // key.
    if (storage_.stored_object(key)) ++diagnostics;
  }
  return Json{{"sign_ins", delivered_.access_tokens.size()},
              {"devices", delivered_.devices.size()},
              {"rows", rows},
              {"mirrored_rows", mirrored},
              {"input_events", delivered_.input_events.size()},
              // A chunk counts once storage holds bytes whose size and SHA-256 are those its
              // completion named.
              {"chunks",
               {{"stored_and_checked", verified_objects_.size()},
                {"bytes", bytes},
                {"refused", delivered_.refused_completions}}},
              {"telemetry",
               {{"snapshots", delivered_.telemetry_snapshots.size()},
                {"events", delivered_.telemetry_events.size()}}},
              {"log_events", delivered_.log_events.size()},
              {"session_manifests", delivered_.session_manifests.size()},
              {"diagnostics_bundles", diagnostics},
              {"refused",
               {{"unauthorized", delivered_.refused_with_401},
                {"failed_deliveries", delivered_.failed_deliveries}}}};
}

std::string WorkspaceModel::summary_text() const {
  // summary() takes the lock, so it must not be held here.
  const Json all = summary();
  std::string text = "What the workspace server (stand-in) has received\n";
  text +=
      fmt::format("  sign-ins: {}, devices: {}\n", all["sign_ins"].dump(), all["devices"].dump());
  text += "  capture rows:";
  for (const auto& [name, count] : all["rows"].items())
    text += fmt::format(" {} {},", name, count.dump());
  // Turns the comma after the last entry into the line end.
  text.back() = '\n';
  text += "  mirrored rows:";
  // The word brings its own comma, so that the replacement below has one to overwrite and not the
  // colon of the heading.
  if (all["mirrored_rows"].empty()) text += " none,";
  for (const auto& [name, count] : all["mirrored_rows"].items())
    text += fmt::format(" {} {},", name, count.dump());
  text.back() = '\n';
  text += fmt::format("  input events: {}\n", all["input_events"].dump());
  const Json& chunks = all["chunks"];
  text += fmt::format("  chunks stored, SHA-256 checked: {} ({} bytes); refused: {}\n",
                      chunks["stored_and_checked"].dump(), chunks["bytes"].dump(),
                      chunks["refused"].dump());
  text += fmt::format("  telemetry: {} snapshots, {} events\n",
                      all["telemetry"]["snapshots"].dump(), all["telemetry"]["events"].dump());
  text += fmt::format("  log events: {}\n", all["log_events"].dump());
  text += fmt::format("  session manifests: {}\n", all["session_manifests"].dump());
  text += fmt::format("  diagnostics bundles: {}\n", all["diagnostics_bundles"].dump());
  text += fmt::format("  refused: {} unauthorized, {} failed deliveries\n",
                      all["refused"]["unauthorized"].dump(),
                      all["refused"]["failed_deliveries"].dump());
  return text;
}

}  // namespace framewell::test_support
