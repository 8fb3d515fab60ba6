// The one HTTP client of the agent's own code: requests to the workspace server, uploads to
// signed storage addresses and calls to the capture engine's local API all go through it.
//
// A client never uses a proxy (neither the system's nor the environment's), never follows a
// redirect, speaks HTTP/2 where a TLS server offers it and reuses its connections across
// requests. Every request is bounded by a connect time-out and a low-speed abort, so a
// half-open connection cannot hold its caller forever; a whole-request time-out is set per
// request by the callers that want one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace framewell::http_client {

struct Header {
  std::string name;
  std::string value;
  // Credentials (the bearer header) are marked so that nothing that describes a request ever
  // shows their value.
  bool sensitive = false;
};

// A request body pulled piece by piece while it is sent, so a large file is never held
// whole in memory. `next_piece` gives the next bytes, an empty text at the end, or a failure
// that aborts the request. `length` is sent up front as Content-Length.
struct StreamedBody {
  std::uint64_t length = 0;
  std::function<Result<std::string>()> next_piece;
};

struct Response;

// Replies kept in memory are refused past this size unless the request sets its own limit:
// every JSON reply the agent reads is far smaller, and a peer that never stops sending must
// not grow the agent's memory without bound.
inline constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 8ULL * 1024 * 1024;

struct Request {
  Request() = default;
  Request(std::string method_name, std::string address)
      : method(std::move(method_name)), url(std::move(address)) {}

  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::variant<std::monostate, std::string, StreamedBody> body;
  // Bounds the whole exchange, reading the reply body included. None by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Stops the request in flight (checked while it waits and transfers).
  std::stop_token cancel;
  // Called with each piece of the final reply's body as it arrives (the body is still kept
  // whole in the response), so a long download can report its progress.
  std::function<void(std::string_view)> on_body_piece;
  // Called once the final reply's status and headers have arrived, before its first body
  // piece, with a Response that holds them and no body (a download's size is known here).
  std::function<void(const Response&)> on_headers;
  // The most bytes of the final reply's body this request accepts; past it the transfer
  // stops and the response carries the body error "error reading response body: the reply
  // body is larger than {n} bytes".
  std::uint64_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // When set, the final reply's body goes here piece by piece instead of into the response
  // (which then holds no body), so a large download never sits in memory. A failure stops
  // the transfer and becomes the response's body error.
  std::function<Result<void>(std::string_view)> body_sink;

  Request& with_header(std::string name, std::string value);
  // "Authorization: Bearer <token>", marked sensitive.
  Request& with_bearer_auth(std::string_view token);
  Request& with_body(std::string bytes);
  Request& with_streamed_body(StreamedBody streamed);
  Request& with_timeout(std::chrono::milliseconds limit);
  Request& with_cancel(std::stop_token token);
  Request& with_max_body_bytes(std::uint64_t limit);
};

struct Response {
  int status = 0;
  // Headers of the final reply, as received (HTTP/2 names arrive in lower case).
  std::vector<Header> headers;
  std::string body;
  // Set when the connection failed after the reply headers had arrived: the status and the
  // headers are real, the body is not.
  std::optional<std::string> body_error;
  // Whether the body stopped because the request's time-out ran out.
  bool body_timed_out = false;

  // First value of the named header, the name compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The raw body, or the reason it could not be read.
  Result<std::string> bytes() const;
  // The body as text: decoded by the charset the reply declares (UTF-8 when it declares none
  // or one we do not know), undecodable bytes replaced with U+FFFD. A UTF-16 body is
  // decoded whenever it shows itself: by a byte-order mark (dropped), its label, or, under
  // any other label or none, by its zero bytes (which no UTF-8 or 8-bit text holds), read in
  // whichever byte order and alignment makes most of them the zero beside an ASCII
  // character.
  Result<std::string> text() const;
};

// Why a request produced no reply. `timed_out` tells a time-out (whole-request, connect or
// low-speed abort) from every other failure. The message never holds the request address.
struct Error {
  std::string message;
  bool timed_out = false;
};

using SendResult = std::expected<Response, Error>;

// Connect time-out and low-speed abort applied to every request of a client.
struct StallLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  long low_speed_bytes_per_second = 1;
  std::chrono::seconds low_speed_window{120};
};

class ClientPool;

// A shared handle: copies use the same connection pool, from any thread.
class Client {
 public:
  explicit Client(std::shared_ptr<ClientPool> pool);
  // A copy on the same connections whose every request also stops when `cancel` is
  // requested, so a loop's stop reaches all the requests of the work it runs.
  Client with_cancel(std::stop_token cancel) const;
  // Sends the request and waits for the whole reply. Fails with "request cancelled" (not a
  // time-out) once the request's or the client's cancellation is requested, within about a
  // second even while the peer is silent.
  SendResult send(const Request& request) const;

 private:
  std::shared_ptr<ClientPool> pool_;
  std::stop_token cancel_;
};

// A new client with its own connection pool and these stall limits (the standard ones unless
// given), or "Failed to create HTTP client: {error}".
Result<Client> direct_client(StallLimits limits = {});

// The standard reason phrase of a status code ("Forbidden"), or nullopt when it has none.
std::optional<std::string_view> reason_phrase(int status);
// "403 Forbidden"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(int status);

}  // namespace framewell::http_client
