// The stand-in workspace server: it answers every /api/framewell/* endpoint as a server does
// (its WorkspaceModel: sessions, ingest, checkpoints, storage addresses, completions,
// telemetry, logs, manifests, the workday), keeps what is uploaded to its signed storage
// addresses, and remembers every request it saw. On top of the model, tests script replies
// and faults (error statuses, slow answers, answers that never come, connections dropped
// after the work was done) so the client's failure handling meets a real socket.
//
// It also serves the web application's browser sign-in page at /login
// (fake_workspace_server_login.h), so "Sign in with Velto" works against it.
//
// It listens on 127.0.0.1 with a port of its own, serves from its own threads and stops in
// its destructor. The same server also runs as a process (fake-workspace-server) for the
// demo and the page's end-to-end tests; those script and read it over HTTP through the
// control routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framewell::test_support {

class FakeWorkday;
class WorkspaceModel;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every workspace endpoint the agent posts to. The model answers these unless a test scripted
// the path; any other /api/framewell/ path gets a 404 HTML page, as a server without that
// endpoint would, unless a test scripted that path.
inline constexpr std::string_view kWorkspaceEndpoints[] = {
    "/api/framewell/auth/signin",
    "/api/framewell/auth/refresh",
    "/api/framewell/sync",
    "/api/framewell/checkpoint-v2",
    "/api/framewell/sessions",
    "/api/framewell/recordings/upload-url",
    "/api/framewell/recordings/complete",
    "/api/framewell/images/upload-url",
    "/api/framewell/images/complete",
    "/api/framewell/telemetry",
    "/api/framewell/logs",
    "/api/framewell/diagnostics/upload-url",
    "/api/framewell/workspace/bootstrap",
    "/api/framewell/workspace/shift",
    "/api/framewell/workspace/tasks",
    "/api/framewell/workspace/report",
    "/api/framewell/workspace/schedules",
};

// Signed uploads go to paths below this prefix on the same server.
inline constexpr std::string_view kStoragePathPrefix = "/storage/";

// What the server does with a request once it has recorded it.
enum class ReplyBehaviour {
  // Waits `delay`, then answers with status, headers and body.
  answer,
  // Never answers: the handler holds the connection until the server stops, then drops it
  // without a reply. A client that gives up earlier simply closes its end.
  stall,
  // The request counts as applied (storage keeps an upload's bytes), then the server
  // shuts the connection down without writing a single byte of reply, so the client sees
  // a transport failure at once (libcurl: "Empty reply from server"), not a time-out.
  applied_but_reply_lost,
  // Answers with the status and headers, sends the body, then keeps sending filler bytes
  // until the client goes away or the server stops: a reply that never ends.
  endless,
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  ReplyBehaviour behaviour = ReplyBehaviour::answer;
  // Status and body come from the model instead, so a test can keep the real answer but
  // delay it or lose it (a stalled request never reaches the model).
  bool built_in_body = false;

  static ScriptedReply json(int status, std::string body);
  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedReply stall();
  static ScriptedReply applied_but_reply_lost();
  // `body` first, then filler for ever.
  static ScriptedReply endless(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  // The raw query text after "?", still percent-encoded; empty when there was none.
  std::string query;
  HeaderList headers;
  std::string body;
  ReplyBehaviour handled_as = ReplyBehaviour::answer;
  // The status the server wrote; 0 when it wrote none (stall, reply lost).
  int answered_status = 0;

  // First value of the named header, names compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // First value of the named query parameter, decoded.
  std::optional<std::string> query_parameter(std::string_view name) const;
};

struct FakeWorkspaceServerOptions {
  // 0 picks a free port.
  int port = 0;
  // Adds the /__fake/* routes through which another process scripts the server and
  // reads back what it recorded.
  bool control_routes = false;
};

class FakeWorkspaceServer {
 public:
  // Starts serving before returning. If the port cannot be bound, `is_listening()` is
  // false and `base_url()` names port 0.
  FakeWorkspaceServer();
  explicit FakeWorkspaceServer(FakeWorkspaceServerOptions options);
  ~FakeWorkspaceServer();

  FakeWorkspaceServer(const FakeWorkspaceServer&) = delete;
  FakeWorkspaceServer& operator=(const FakeWorkspaceServer&) = delete;

  bool is_listening() const;
  int port() const;
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;

  // Stops accepting, releases stalled and delayed handlers (their connections are dropped
  // without a reply) and joins the server threads. Safe to call twice.
  void stop();

  // Replies for one path: queued replies are used first, one per request, in order; when
  // the queue is empty the path's default reply is used, else the model's answer (200 with
  // an empty body for storage uploads).
  void enqueue_reply(std::string_view path, ScriptedReply reply);
  void set_default_reply(std::string_view path, ScriptedReply reply);
  // Replies made from the request itself, as a real server makes them (confirming what it
  // was sent), for a path with nothing queued; a responder wins over the path's default.
  // Called on the server's threads, one request at a time per connection, without the
  // server's lock held, so it may call back into this server.
  using Responder = std::function<ScriptedReply(const RecordedRequest&)>;
  void set_responder(std::string_view path, Responder responder);
  // The model's log reply leaves out the last `count` event ids of every batch.
  void withhold_log_acknowledgements(std::size_t count);
  // Forgets scripts, responders, recorded requests, stored objects and the model's state
  // (accounts, sessions, what it received, the workday, the schedules).
  void reset();
  // What answers the endpoints nobody scripted; see workspace_model.h.
  WorkspaceModel& model();
  // The model's workday (off until seeded): teams, tasks, one shift with running clocks and
  // the session's report. See fake_workspace_server_workday.h.
  FakeWorkday& workday();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests to `path` were recorded; false on time-out.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

  // An address on this server under kStoragePathPrefix with the given raw query
  // (already encoded; may be empty). The key is used as it stands, so keep it URL-safe.
  std::string storage_url(std::string_view object_key, std::string_view raw_query) const;
  // A presigned-looking upload address: the usual X-Amz-* parameters, with
  // X-Amz-SignedHeaders set to `signed_headers` (";"-separated lower-case names). An upload
  // that lacks one of those headers is refused with 403, as real storage would, before any
  // scripted reply for its path is used.
  std::string signed_upload_url(std::string_view object_key,
                                std::string_view signed_headers = "host") const;
  // The bytes last uploaded to the object, by key or by full path.
  std::optional<std::string> stored_object(std::string_view object_key) const;

  // The model's schedules endpoint keeps each team's weekly ranges: a "get" of a team reads
  // them and a "save" that reaches the model (answered by it, or scripted with
  // built_in_body) replaces them. Other bodies get the endpoint's plain "{}".
  // A team's list as a JSON array text; "[]" when it has none.
  std::string team_schedules(std::string_view team_id) const;
  // Stores a team's list (a JSON array text of ranges) as a save would; false when the
  // text is not such a list.
  bool set_team_schedules(std::string_view team_id, std::string_view schedules_json);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framewell::test_support
