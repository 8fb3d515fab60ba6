#include "support/fake_workspace_server.h"

#include "platform/notifications.h"
#include "support/env_readers.h"
#include "support/fake_workspace_server_workday.h"
#include "support/workspace_model.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace framewell::test_support {
namespace {

constexpr std::string_view kNotFoundPage =
    "<!DOCTYPE html><html><head><title>404</title></head>"
    "<body>This page could not be found.</body></html>";

// Stalled handlers each hold a worker, so leave room for several stalls at once plus the
// requests that should still be answered meanwhile.
constexpr std::size_t kWorkerThreads = 32;

bool equals_ignoring_case(std::string_view left, std::string_view right) {
  // The sizes are compared first because std::equal gets no end for the right side and would read
  // past it when that is the shorter one.
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char gives for bytes above
           // 127.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string trim_ascii(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Gives -1 for anything but a hex digit; decode_query_component relies on that to recognise a
// broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "%XX" escapes and "+" as a blank.
std::string decode_query_component(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Broken escapes are copied as they stand: "%4" at the end fails the bound on i + 2 and "%zz"
    // fails hex_value. "a%3Bb+c" becomes "a;b c".
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Keeps letters, digits and "-_.~" and escapes the rest byte by byte, so a blank becomes "%20" and
// not "+". decode_query_component turns the result back into the input.
std::string percent_encode(std::string_view text) {
  std::string encoded;
  // Unsigned, so that isalnum gets a valid value and a byte such as 0xC3 prints as "%C3" and not
  // as a negative number.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

// Splits before it decodes, so an escaped "&" or "=" inside a value does not cut it. Order and
// repeated names are kept: "a=1&&b&a=x=y" gives (a, 1), (b, empty), (a, x=y).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto end = query.find('&');
    // When there is no further "&", end is npos and substr takes the whole rest.
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    pairs.emplace_back(decode_query_component(name), decode_query_component(value));
  }
  return pairs;
}

bool is_storage_path(std::string_view path) {
  return path.starts_with(kStoragePathPrefix);
}

// What the server itself answers once neither a script nor the model did: storage keeps
// an upload, anything else is a path this server does not have.
ScriptedReply built_in_reply(const httplib::Request& request) {
  // The empty 200 matters beyond the reply: handle() keeps an upload when its answer has a 2xx
  // status.
  if (is_storage_path(request.path) && request.method == "PUT") return ScriptedReply::text(200, "");
  return ScriptedReply::text(404, std::string(kNotFoundPage), "text/html");
}

// The server-side socket of the connection a request came in on. cpp-httplib does not
// hand the socket to handlers, so it is found among the process's descriptors by its
// address pair; that connection is held open by the calling handler, so the descriptor
// that matches cannot be closed or reused underneath us.
int find_connection_socket(int local_port, int remote_port) {
  // Returns -1 when the directory cannot be read or no descriptor matches.
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(directory)) {
    char* end = nullptr;
    long descriptor = std::strtol(entry->d_name, &end, 10);
    // "." and ".." do not parse as numbers, and the descriptor opened for this very listing is
    // passed over.
    if (end == entry->d_name || *end != '\0' || descriptor == dirfd(directory)) continue;
    int fd = static_cast<int>(descriptor);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // Unconnected sockets, such as the listening one, have no peer and drop out here. IPv4 is
    // enough because the constructor binds 127.0.0.1.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    // Both ports must match in this direction. A client in the same process has a socket for the
    // same connection, but with the two ports swapped, so it is not taken by mistake.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(directory);
  return found;
}

// Ends the connection without a reply: the client reads end-of-stream before any status
// line. cpp-httplib's own attempt to write the response afterwards fails quietly (it
// ignores SIGPIPE) and it then closes the descriptor itself.
void drop_connection(const httplib::Request& request) {
  int fd = find_connection_socket(request.local_port, request.remote_port);
  // shutdown() and not close(): the descriptor number has to stay taken until cpp-httplib closes
  // it, or that later close could hit a file opened in between.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Writes a list of [name, value] pairs and not an object, so a header sent twice shows up twice.
// Starting from array() makes an empty list "[]" and not "null".
nlohmann::json headers_to_json(const HeaderList& headers) {
  auto list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  return list;
}

std::string_view behaviour_name(ReplyBehaviour behaviour) {
  // There is no default label, so a compiler that checks switches over enums can point out a
  // behaviour added without a name here.
  switch (behaviour) {
    case ReplyBehaviour::answer:
      return "answer";
    case ReplyBehaviour::stall:
      return "stall";
    case ReplyBehaviour::applied_but_reply_lost:
      return "applied_but_reply_lost";
    case ReplyBehaviour::endless:
      return "endless";
  }
  return "answer";
}

}  // namespace

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// Status and body are left alone, since handle() sends nothing for a stalled request.
ScriptedReply ScriptedReply::stall() {
  ScriptedReply reply;
  reply.behaviour = ReplyBehaviour::stall;
  return reply;
}

// The body is sent once, then filler follows until the client goes away or the server stops.
ScriptedReply ScriptedReply::endless(int status, std::string body) {
  ScriptedReply reply = json(status, std::move(body));
  reply.behaviour = ReplyBehaviour::endless;
  return reply;
}

// An upload answered this way is stored whatever the status says, so a client that retries repeats
// work already done.
ScriptedReply ScriptedReply::applied_but_reply_lost() {
  ScriptedReply reply;
  reply.behaviour = ReplyBehaviour::applied_but_reply_lost;
  return reply;
}

// The first match wins when a header was sent more than once; header_count() tells whether that
// happened.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& entry) { return equals_ignoring_case(entry.first, name); }));
}

// Unlike header names, the parameter name must match in case. The value comes back decoded, and
// the first of several equal names is used.
std::optional<std::string> RecordedRequest::query_parameter(std::string_view name) const {
  for (auto& [key, value] : parse_query(query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// What the handlers on the worker threads share with the thread that owns the server. `mutex`
// guards `stopping` and the containers declared after it; port and listening are set by the
// constructor and take no lock.
struct FakeWorkspaceServer::State {
  // The callbacks keep a reference to the server, whose state_ is not yet set while this
  // constructor runs, so they may be called only once the server is built.
  explicit State(const FakeWorkspaceServer& self)
      : model(
            {.signed_upload_url =
                 [&self](std::string_view key) { return self.signed_upload_url(key); },
             .stored_object = [&self](std::string_view key) { return self.stored_object(key); }}) {}

  FakeWorkspaceServerOptions options;
  httplib::Server server;
  std::thread listener;
  // Held while the listener runs: the environment stays as it is meanwhile.
  std::optional<support::EnvReader> reading;
  // 0 when binding failed.
  int port = 0;
  bool listening = false;

  mutable std::mutex mutex;
  // Signalled when a request is recorded and when the server begins to stop.
  mutable std::condition_variable changed;
  bool stopping = false;
  // One-time replies by path, used up in order. The HTTP method plays no part in the lookup, so a
  // POST and a PUT to one path draw from the same queue.
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queued;
  // Lasting replies by path, copied out for each use and reached once the path has no queued reply
  // and no responder.
  std::map<std::string, ScriptedReply, std::less<>> defaults;
  std::map<std::string, Responder, std::less<>> responders;
  std::vector<RecordedRequest> recorded;
  // Uploaded bytes by full request path, storage prefix included; a later upload to the same path
  // replaces the earlier one.
  std::map<std::string, std::string, std::less<>> stored;
  // Answers whatever no script did. Called without `mutex` held.
  WorkspaceModel model;

  void handle(const httplib::Request& request, httplib::Response& response);
  ScriptedReply next_reply(const httplib::Request& request, const RecordedRequest& record);
  // Waits until `deadline` (forever when absent) unless the server stops first; true when
  // the server is stopping.
  bool wait_unless_stopping(std::optional<std::chrono::steady_clock::time_point> deadline);
  void add_control_routes();
  void add_recording_routes();
};

namespace {

RecordedRequest record_of(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  // The query is kept as it was sent, without the "?"; parse_query() decodes it when it is needed.
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    record.query = request.target.substr(mark + 1);
  }
  for (const auto& [name, value] : request.headers) {
    // cpp-httplib adds the connection's addresses as pseudo headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = request.body;
  return record;
}

// Real storage refuses a presigned upload that lacks a header the signature covers; the
// fake does the same so a client that forgets one fails here too.
std::optional<ScriptedReply> refuse_missing_signed_header(const RecordedRequest& record) {
  // parse_query() has already decoded the value, so "host%3Bcontent-type" arrives as
  // "host;content-type". An upload with a Host header but no Content-Type then gets 403 naming
  // content-type.
  for (const auto& [name, value] : parse_query(record.query)) {
    if (!equals_ignoring_case(name, "x-amz-signedheaders")) continue;
    std::string_view names = value;
    while (!names.empty()) {
      auto end = names.find(';');
      std::string header = trim_ascii(names.substr(0, end));
      names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
      if (!header.empty() && !record.header(header)) {
        return ScriptedReply::text(
            403,
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>"
                        "SignatureDoesNotMatch</Code><Message>Signed header {} is missing."
                        "</Message></Error>",
                        header),
            "application/xml");
      }
    }
    // The first list of signed headers settles it; a repeated parameter is not looked at.
    break;
  }
  return std::nullopt;
}

}  // namespace

// Picks the reply in a fixed order: queued script, responder, default, model, built-in answer. A
// test can therefore lay a one-time failure over a lasting reply, which applies again once the
// queue is empty.
ScriptedReply FakeWorkspaceServer::State::next_reply(const httplib::Request& request,
                                                     const RecordedRequest& record) {
  std::unique_lock lock(mutex);
  if (auto queue = queued.find(request.path); queue != queued.end() && !queue->second.empty()) {
    ScriptedReply reply = std::move(queue->second.front());
    queue->second.pop_front();
    return reply;
  }
  if (auto responder = responders.find(request.path); responder != responders.end()) {
    // Copied because set_responder() or a reset may replace the stored one as soon as the lock is
    // gone.
    Responder respond = responder->second;
    // The responder runs unlocked so that it may call back into the server, for example
    // enqueue_reply() or requests(); the mutex is not recursive and would deadlock.
    lock.unlock();
    return respond(record);
  }
  if (auto fallback = defaults.find(request.path); fallback != defaults.end()) {
    return fallback->second;
  }
  // Released before the model is asked, since its stored_object callback locks this same mutex.
  lock.unlock();
  if (auto answer = model.answer(record)) return std::move(*answer);
  return built_in_reply(request);
}

bool FakeWorkspaceServer::State::wait_unless_stopping(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex);
  // `changed` also fires for each recorded request. The predicate sends such wake-ups back to
  // waiting, and the fixed deadline keeps them from stretching the delay.
  if (deadline) return changed.wait_until(lock, *deadline, [&] { return stopping; });
  changed.wait(lock, [&] { return stopping; });
  return true;
}

// Runs on a worker thread. Choosing the reply, storing and recording come before anything is sent
// or held back, so a stalled or delayed request is already visible in requests() while its client
// still waits.
void FakeWorkspaceServer::State::handle(const httplib::Request& request,
                                        httplib::Response& response) {
  RecordedRequest record = record_of(request);
  std::optional<ScriptedReply> refusal;
  if (is_storage_path(record.path) && record.method == "PUT") {
    refusal = refuse_missing_signed_header(record);
  }
  // A refused upload skips next_reply(), so a reply queued for that path stays for the next
  // attempt.
  ScriptedReply reply = refusal ? std::move(*refusal) : next_reply(request, record);
  // A stalled request never reached the model; every other one did.
  if (reply.built_in_body && reply.behaviour != ReplyBehaviour::stall) {
    // The model's status, body and content type replace the scripted ones, while the scripted
    // headers, delay and behaviour stay. If the model has no answer, the script's own values are
    // used.
    if (auto answer = model.answer(record)) {
      reply.status = answer->status;
      reply.body = std::move(answer->body);
      reply.content_type = std::move(answer->content_type);
    }
  }
  record.handled_as = reply.behaviour;
  // 0 stands for anything but a plain answer, including an endless reply, although that one does
  // send its status line.
  record.answered_status = reply.behaviour == ReplyBehaviour::answer ? reply.status : 0;

  // Worked out after the model may have changed the status. A PUT answered 204 is stored; one
  // answered 500 is recorded, but leaves the earlier object in place.
  bool applied =
      reply.behaviour == ReplyBehaviour::applied_but_reply_lost ||
      (reply.behaviour == ReplyBehaviour::answer && reply.status >= 200 && reply.status < 300);
  {
    // Storing and recording share one lock, so whoever sees the request in the record can already
    // read its upload.
    std::lock_guard lock(mutex);
    if (applied && is_storage_path(record.path) && record.method == "PUT") {
      stored[record.path] = record.body;
    }
    // `record` is moved from here on; what follows may use just `request` and `reply`.
    recorded.push_back(std::move(record));
  }
  changed.notify_all();

  switch (reply.behaviour) {
    case ReplyBehaviour::applied_but_reply_lost:
      drop_connection(request);
      return;
    case ReplyBehaviour::stall:
      // Holds this worker until stop(); a reset does not release it.
      wait_unless_stopping(std::nullopt);
      drop_connection(request);
      return;
    case ReplyBehaviour::endless:
      response.status = reply.status;
      // cpp-httplib calls the provider after this handler has returned, when `reply` is gone, so
      // the body is captured by copy.
      response.set_chunked_content_provider(
          reply.content_type, [this, body = reply.body](std::size_t, httplib::DataSink& sink) {
            static const std::string filler(65'536, 'a');
            if (!sink.write(body.data(), body.size())) return false;
            while (true) {
              {
                // Checked before each block of filler, since stop() waits for this worker too. The
                // lock is dropped before the write, which can block on a slow client.
                std::lock_guard lock(mutex);
                if (stopping) return false;
              }
              if (!sink.write(filler.data(), filler.size())) return false;
            }
          });
      return;
    case ReplyBehaviour::answer:
      break;
  }
  // The server stopped during the delay, so the connection is cut instead of answered.
  if (reply.delay.count() > 0 &&
      wait_unless_stopping(std::chrono::steady_clock::now() + reply.delay)) {
    drop_connection(request);
    return;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.body, reply.content_type);
}

// These routes let another process do what the public methods do. Their requests are not recorded,
// so they do not disturb counts a test makes.
void FakeWorkspaceServer::State::add_control_routes() {
  server.Post("/__fake/script",
              [this](const httplib::Request& request, httplib::Response& response) {
                // The last argument turns off exceptions: text that is not JSON gives a discarded
                // value, which the next check turns into a 400.
                auto document = nlohmann::json::parse(request.body, nullptr, false);
                if (document.is_discarded() || !document.is_object() ||
                    !document.contains("path") || !document["path"].is_string()) {
                  response.status = 400;
                  response.set_content(R"({"error":"expected an object with a text field path"})",
                                       "application/json");
                  return;
                }
                ScriptedReply reply;
                reply.status = document.value("status", 200);
                if (document.contains("body")) {
                  // A text body is sent as it is, so a script can return broken JSON on purpose;
                  // any other JSON value is sent in its serialised form.
                  const auto& body = document["body"];
                  reply.body = body.is_string() ? body.get<std::string>() : body.dump();
                }
                reply.content_type = document.value("content_type", reply.content_type);
                if (document.contains("headers") && document["headers"].is_object()) {
                  for (const auto& [name, value] : document["headers"].items()) {
                    reply.headers.emplace_back(
                        name, value.is_string() ? value.get<std::string>() : value.dump());
                  }
                }
                reply.delay = std::chrono::milliseconds(document.value("delay_ms", 0));
                reply.built_in_body = document.value("built_in_body", false);
                std::string behaviour = document.value("behaviour", std::string("answer"));
                if (behaviour == "stall") {
                  reply.behaviour = ReplyBehaviour::stall;
                } else if (behaviour == "applied_but_reply_lost") {
                  reply.behaviour = ReplyBehaviour::applied_but_reply_lost;
                } else if (behaviour != "answer") {
                  response.status = 400;
                  response.set_content(R"({"error":"unknown behaviour"})", "application/json");
                  return;
                }
                std::string path = document["path"].get<std::string>();
                {
                  std::lock_guard lock(mutex);
                  // "default": true sets the lasting reply for the path and replaces an earlier
                  // one; otherwise the reply joins the queue and is used once.
                  if (document.value("default", false)) {
                    defaults.insert_or_assign(path, std::move(reply));
                  } else {
                    queued[path].push_back(std::move(reply));
                  }
                }
                response.set_content(R"({"ok":true})", "application/json");
              });

  server.Get(
      "/__fake/requests", [this](const httplib::Request& request, httplib::Response& response) {
        // Empty when the parameter is absent, which lists the requests for every path.
        std::string only = request.get_param_value("path");
        auto list = nlohmann::json::array();
        {
          std::lock_guard lock(mutex);
          for (const auto& record : recorded) {
            if (!only.empty() && record.path != only) continue;
            list.push_back({{"method", record.method},
                            {"path", record.path},
                            {"query", record.query},
                            {"headers", headers_to_json(record.headers)},
                            {"body", record.body},
                            {"handled_as", behaviour_name(record.handled_as)},
                            {"answered_status", record.answered_status}});
          }
        }
        // Uploaded bytes need not be UTF-8; replace what cannot be written rather than fail.
        response.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
      });

  server.Post("/__fake/workday",
              [this](const httplib::Request& request, httplib::Response& response) {
                auto seed = nlohmann::json::parse(request.body, nullptr, false);
                if (seed.is_discarded() || !seed.is_object()) {
                  response.status = 400;
                  response.set_content(R"({"error":"expected an object"})", "application/json");
                  return;
                }
                model.workday().seed(seed);
                response.set_content(R"({"ok":true})", "application/json");
              });

  server.Post(
      "/__fake/workday/end-shift", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(nlohmann::json{{"ended", model.workday().end_shift_remotely()}}.dump(),
                             "application/json");
      });

  server.Get(
      "/__fake/schedules", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_content(
            nlohmann::json{{"schedules", model.team_schedules(request.get_param_value("team_id"))}}
                .dump(),
            "application/json");
      });

  server.Post("/__fake/schedules", [this](const httplib::Request& request,
                                          httplib::Response& response) {
    auto document = nlohmann::json::parse(request.body, nullptr, false);
    // A body of the wrong shape and a list the model turns down both leave this false and end in
    // the same 400.
    bool stored_list = false;
    if (!document.is_discarded() && document.is_object() && document.contains("team_id") &&
        document["team_id"].is_string() && document.contains("schedules")) {
      stored_list =
          model.set_team_schedules(document["team_id"].get<std::string>(), document["schedules"]);
    }
    if (!stored_list) {
      response.status = 400;
      response.set_content(R"({"error":"expected an object with team_id and a list of schedules"})",
                           "application/json");
      return;
    }
    response.set_content(R"({"ok":true})", "application/json");
  });

  server.Post("/__fake/reset", [this](const httplib::Request&, httplib::Response& response) {
    // The model comes before the lock because it must not be called with the mutex held.
    model.reset();
    std::lock_guard lock(mutex);
    queued.clear();
    defaults.clear();
    responders.clear();
    recorded.clear();
    stored.clear();
    response.set_content(R"({"ok":true})", "application/json");
  });

  server.Post("/__fake/seed", [this](const httplib::Request& request, httplib::Response& response) {
    auto seed = nlohmann::json::parse(request.body, nullptr, false);
    if (seed.is_discarded() || !model.seed(seed)) {
      response.status = 400;
      response.set_content(R"({"error":"expected an object with accounts and a workday"})",
                           "application/json");
      return;
    }
    response.set_content(R"({"ok":true})", "application/json");
  });

  // What the server received, for a person (a page that reloads itself) and for a program.
  server.Get("/__fake/summary", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                    "<meta http-equiv=\"refresh\" content=\"2\">"
                    "<title>Workspace server (stand-in)</title></head><body><pre>{}</pre>"
                    "</body></html>",
                    // Table names come from clients: they stay text on the page.
                    platform::escape_markup(model.summary_text())),
        "text/html");
  });
  server.Get("/__fake/summary.json", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(model.summary().dump(), "application/json");
  });
}

void FakeWorkspaceServer::State::add_recording_routes() {
  // Lets another process read back what was uploaded; not recorded, it is not the
  // client's traffic.
  server.Get(std::string(kStoragePathPrefix) + ".*",
             [this](const httplib::Request& request, httplib::Response& response) {
               // Held until the bytes are copied into the response, as a new upload or a reset
               // could change the object meanwhile.
               std::lock_guard lock(mutex);
               auto object = stored.find(request.path);
               if (object == stored.end()) {
                 response.status = 404;
                 return;
               }
               response.set_content(object->second, "application/octet-stream");
             });

  // Everything else is recorded and answered by script, so a request that went to a
  // wrong path shows up in requests() instead of vanishing into a bare 404.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // cpp-httplib tries handlers in the order they were added, so these patterns take just what the
  // routes above left over. A GET for a storage path has been answered by then, and scripts for it
  // do not apply.
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Get(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

FakeWorkspaceServer::FakeWorkspaceServer() : FakeWorkspaceServer(FakeWorkspaceServerOptions{}) {}

// Returns with the accept loop running, or with is_listening() false when the port could not be
// bound or the loop did not start in time. It does not throw for a taken port, so callers have to
// check.
FakeWorkspaceServer::FakeWorkspaceServer(FakeWorkspaceServerOptions options)
    : state_(std::make_unique<State>(*this)) {
  State& state = *state_;
  state.options = options;
  // cpp-httplib takes ownership of the pool and deletes it when listening ends.
  state.server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // An idle keep-alive connection holds a worker until this runs out, and stop() waits
  // for the workers.
  state.server.set_keep_alive_timeout(1);
  // cpp-httplib's default options add SO_REUSEPORT, which lets a second server bind a port
  // that is in use and silently share its traffic; a fixed --port must fail instead.
  state.server.set_socket_options([](int socket) {
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  // Control routes must be added before the recording ones, whose ".*" patterns would otherwise
  // swallow them. Without them, a /__fake request is recorded like any other.
  if (options.control_routes) state.add_control_routes();
  state.add_recording_routes();

  // Port 0 lets the system choose a free port, which keeps tests that run side by side apart.
  if (options.port == 0) {
    state.port = state.server.bind_to_any_port("127.0.0.1");
  } else {
    state.port = state.server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  // Failure shows up as -1 from either branch. No listener is started then, and stop() copes with
  // that.
  if (state.port <= 0) {
    state.port = 0;
    return;
  }
  // Taken before the thread starts and given back in stop() after it has been joined, so it covers
  // the listener's whole life.
  state.reading.emplace();
  state.listener = std::thread([&state] { state.server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so do not hand the server out before.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state.server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.listening = state.server.is_running();
}

FakeWorkspaceServer::~FakeWorkspaceServer() {
  stop();
}

// Tells whether start-up succeeded; stop() does not change it.
bool FakeWorkspaceServer::is_listening() const {
  return state_->listening;
}

int FakeWorkspaceServer::port() const {
  return state_->port;
}

std::string FakeWorkspaceServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", state_->port);
}

// May be called more than once, and the destructor calls it again: the thread is joined only while
// joinable. There is no way back, as `stopping` stays set.
void FakeWorkspaceServer::stop() {
  // A batch the model holds would keep its worker, and so stop(), waiting for ever.
  state_->model.release_held_batch();
  {
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Comes after the wake-up: the join below waits for the listener, which waits for its workers,
  // and a stalled one would hold it up.
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
  state_->reading.reset();
}

void FakeWorkspaceServer::enqueue_reply(std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  // The map compares without building a std::string, so one is made only for a path seen for the
  // first time.
  auto queue = state_->queued.find(path);
  if (queue == state_->queued.end()) {
    queue = state_->queued.emplace(std::string(path), std::deque<ScriptedReply>{}).first;
  }
  queue->second.push_back(std::move(reply));
}

void FakeWorkspaceServer::set_default_reply(std::string_view path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaults.insert_or_assign(std::string(path), std::move(reply));
}

// Replaces an earlier responder for the path. It is called on worker threads, possibly several at
// once, so whatever it captures needs its own locking.
void FakeWorkspaceServer::set_responder(std::string_view path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responders.insert_or_assign(std::string(path), std::move(responder));
}

void FakeWorkspaceServer::withhold_log_acknowledgements(std::size_t count) {
  state_->model.withhold_log_acknowledgements(count);
}

// The reference is used outside State's mutex and is valid for as long as the server object lives.
WorkspaceModel& FakeWorkspaceServer::model() {
  return state_->model;
}

FakeWorkday& FakeWorkspaceServer::workday() {
  return state_->model.workday();
}

void FakeWorkspaceServer::reset() {
  state_->model.reset();
  std::lock_guard lock(state_->mutex);
  state_->queued.clear();
  state_->defaults.clear();
  state_->responders.clear();
  state_->recorded.clear();
  state_->stored.clear();
}

// A copy, so the caller can walk it while further requests are being recorded.
std::vector<RecordedRequest> FakeWorkspaceServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::vector<RecordedRequest> FakeWorkspaceServer::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& record : state_->recorded) {
    if (record.path == path) matching.push_back(record);
  }
  return matching;
}

// Counts from the last reset and not from the call, so requests that came earlier help to reach
// `count`. False means the timeout passed first.
bool FakeWorkspaceServer::wait_for_requests(std::string_view path, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before the first wait and once more at the timeout, so a count already
  // reached returns at once.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               state_->recorded, [&](const auto& r) { return r.path == path; })) >= count;
  });
}

std::string FakeWorkspaceServer::storage_url(std::string_view object_key,
                                             std::string_view raw_query) const {
  std::string url = fmt::format("{}{}{}", base_url(), kStoragePathPrefix, object_key);
  if (!raw_query.empty()) url += fmt::format("?{}", raw_query);
  return url;
}

// The key, date and signature are fixed dummies; what the fake checks is the list of signed
// headers. "host;content-type" is encoded as "host%3Bcontent-type", which
// refuse_missing_signed_header() reads back.
std::string FakeWorkspaceServer::signed_upload_url(std::string_view object_key,
                                                   std::string_view signed_headers) const {
  return storage_url(
      object_key,
      fmt::format("X-Amz-Algorithm=AWS4-HMAC-SHA256"
                  "&X-Amz-Credential=FAKEACCESSKEY%2F20240101%2Fauto%2Fs3%2Faws4_request"
                  "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=900"
                  "&X-Amz-SignedHeaders={}&X-Amz-Signature={}",
                  percent_encode(signed_headers), std::string(64, 'f')));
}

std::optional<std::string> FakeWorkspaceServer::stored_object(std::string_view object_key) const {
  // A leading "/" marks a full request path, as found in RecordedRequest::path; anything else is a
  // key that gets the storage prefix.
  std::string path = object_key.starts_with('/')
                         ? std::string(object_key)
                         : fmt::format("{}{}", kStoragePathPrefix, object_key);
  std::lock_guard lock(state_->mutex);
  auto object = state_->stored.find(path);
  if (object == state_->stored.end()) return std::nullopt;
  return object->second;
}

std::string FakeWorkspaceServer::team_schedules(std::string_view team_id) const {
  return state_->model.team_schedules(team_id).dump();
}

// False for text that is not JSON as well as for a list the model turns down.
bool FakeWorkspaceServer::set_team_schedules(std::string_view team_id,
                                             std::string_view schedules_json) {
  auto list = nlohmann::json::parse(schedules_json, nullptr, false);
  if (list.is_discarded()) return false;
  return state_->model.set_team_schedules(team_id, list);
}

}  // namespace framewell::test_support
