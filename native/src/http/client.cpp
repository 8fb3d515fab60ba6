#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/text/json.h"
#include "base/text/strings.h"

namespace framewell::http_client {

namespace {

// Idle easy handles kept per client. Each keeps its own live connections, so a handle taken
// from the pool reuses the connection its last request opened.
constexpr std::size_t kMaxIdleHandles = 8;

bool global_init_succeeded() {
  static const bool succeeded = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return succeeded;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strings::starts_with_ignoring_ascii_case(a, b);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::optional<std::string> invalid_header_reason(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return "invalid header name";
  }
  for (char c : header.value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return "invalid header value";
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Everything one transfer's callbacks need; lives on the sending thread's stack.
struct Transfer {
  const Request* request = nullptr;
  // The client's own cancellation, observed as well as the request's.
  const std::stop_token* client_cancel = nullptr;

  bool cancel_requested() const {
    return request->cancel.stop_requested() || client_cancel->stop_requested();
  }

  // Request body streaming.
  const std::string* memory_body = nullptr;
  std::size_t memory_offset = 0;
  const StreamedBody* streamed_body = nullptr;
  std::string pending_piece;
  std::size_t pending_offset = 0;
  bool streamed_body_ended = false;
  std::optional<std::string> request_body_error;

  // Reply.
  Response response;
  std::uint64_t body_bytes = 0;
  // Why the reply's body was refused while it arrived (too large, the sink failed).
  std::optional<std::string> body_refused;
  int current_status = 0;
  bool final_headers_complete = false;
  bool cancelled = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (after 100 Continue, for example).
    transfer.response.headers.clear();
    transfer.final_headers_complete = false;
    transfer.current_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return size * count;
        status = status * 10 + (c - '0');
      }
      transfer.current_status = status;
    }
    return size * count;
  }
  if (trim_ascii(line).empty()) {
    if (transfer.current_status >= 200) {
      transfer.final_headers_complete = true;
      if (transfer.request->on_headers) {
        Response headers_only;
        headers_only.status = transfer.current_status;
        headers_only.headers = transfer.response.headers;
        transfer.request->on_headers(headers_only);
      }
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  transfer.response.headers.push_back(Header{std::string(trim_ascii(line.substr(0, colon))),
                                             std::string(trim_ascii(line.substr(colon + 1))),
                                             false});
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const Request& request = *transfer.request;
  const std::string_view piece(data, size * count);
  transfer.body_bytes += piece.size();
  if (transfer.body_bytes > request.max_body_bytes) {
    transfer.body_refused =
        fmt::format("the reply body is larger than {} bytes", request.max_body_bytes);
    // Any count other than the one given stops the transfer.
    return 0;
  }
  if (request.body_sink) {
    if (auto taken = request.body_sink(piece); !taken) {
      transfer.body_refused = std::move(taken.error());
      return 0;
    }
  } else {
    transfer.response.body.append(piece);
  }
  if (request.on_body_piece) request.on_body_piece(piece);
  return piece.size();
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t capacity = size * count;
  if (transfer.memory_body != nullptr) {
    std::size_t remaining = transfer.memory_body->size() - transfer.memory_offset;
    std::size_t take = std::min(capacity, remaining);
    std::memcpy(buffer, transfer.memory_body->data() + transfer.memory_offset, take);
    transfer.memory_offset += take;
    return take;
  }
  if (transfer.streamed_body == nullptr) return 0;
  if (transfer.pending_offset == transfer.pending_piece.size()) {
    if (transfer.streamed_body_ended) return 0;
    auto piece = transfer.streamed_body->next_piece();
    if (!piece) {
      transfer.request_body_error = std::move(piece.error());
      return CURL_READFUNC_ABORT;
    }
    if (piece->empty()) {
      transfer.streamed_body_ended = true;
      return 0;
    }
    transfer.pending_piece = std::move(*piece);
    transfer.pending_offset = 0;
  }
  std::size_t take = std::min(capacity, transfer.pending_piece.size() - transfer.pending_offset);
  std::memcpy(buffer, transfer.pending_piece.data() + transfer.pending_offset, take);
  transfer.pending_offset += take;
  return take;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel_requested()) {
    transfer.cancelled = true;
    return 1;
  }
  return 0;
}

// Removes every occurrence of the request address from a description, so a signed address
// (whose query is a credential) never reaches a log line or a failure text.
std::string without_address(std::string text, std::string_view url) {
  if (url.empty()) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.erase(at, url.size());
  }
  return text;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class ClientPool {
 public:
  explicit ClientPool(StallLimits limits) : limits_(limits) {}
  ~ClientPool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    // Reset drops the options of the last request but keeps its live connections.
    curl_easy_reset(handle);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  const StallLimits& limits() const { return limits_; }

 private:
  const StallLimits limits_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

Client::Client(std::shared_ptr<ClientPool> pool) : pool_(std::move(pool)) {}

Client Client::with_cancel(std::stop_token cancel) const {
  Client copy = *this;
  copy.cancel_ = std::move(cancel);
  return copy;
}

SendResult Client::send(const Request& request) const {
  // A cancelled caller starts nothing new.
  if (request.cancel.stop_requested() || cancel_.stop_requested()) {
    return std::unexpected(Error{"request cancelled", false});
  }
  for (const Header& header : request.headers) {
    if (auto reason = invalid_header_reason(header)) {
      return std::unexpected(Error{fmt::format("builder error: {}", *reason), false});
    }
  }

  CURL* handle = pool_->acquire();
  if (handle == nullptr) {
    return std::unexpected(Error{"builder error: could not allocate a transfer", false});
  }
  struct Releaser {
    ClientPool& pool;
    CURL* handle;
    ~Releaser() { pool.release(handle); }
  } releaser{*pool_, handle};

  Transfer transfer;
  transfer.request = &request;
  transfer.client_cancel = &cancel_;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  HeaderList headers;
  bool headers_ok = true;
  for (const Header& header : request.headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    headers_ok &=
        headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // libcurl would otherwise add headers of its own that nobody signed or asked for.
  if (!has_header(request, "Expect")) headers_ok &= headers.add("Expect:");
  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if ((has_body || request.method == "POST") && !has_header(request, "Content-Type")) {
    headers_ok &= headers.add("Content-Type:");
  }
  if (!headers_ok) {
    return std::unexpected(Error{"builder error: could not allocate the headers", false});
  }

  const StallLimits& limits = pool_->limits();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.low_speed_window.count()));
  if (request.timeout) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  bool is_post = request.method == "POST";
  if (const auto* bytes = std::get_if<std::string>(&request.body)) {
    if (is_post) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes->data());
    } else {
      transfer.memory_body = bytes;
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    }
  } else if (const auto* streamed = std::get_if<StreamedBody>(&request.body)) {
    transfer.streamed_body = streamed;
    auto length = static_cast<curl_off_t>(streamed->length);
    if (is_post) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, length);
    }
  } else if (is_post) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && !is_post &&
      !(request.method == "PUT" && has_body)) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                               : std::string(curl_easy_strerror(code));
  detail = without_address(std::move(detail), request.url);
  if (transfer.cancelled) return std::unexpected(Error{"request cancelled", false});
  if (transfer.request_body_error) {
    return std::unexpected(
        Error{fmt::format("error sending request: error reading request body: {}",
                          without_address(*transfer.request_body_error, request.url)),
              false});
  }
  if (transfer.final_headers_complete) {
    // The reply arrived but its body did not: the status still counts.
    transfer.response.status = transfer.current_status;
    transfer.response.body.clear();
    transfer.response.body_error =
        fmt::format("error reading response body: {}", transfer.body_refused.value_or(detail));
    transfer.response.body_timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return std::move(transfer.response);
  }
  return std::unexpected(
      Error{fmt::format("error sending request: {}", detail), code == CURLE_OPERATION_TIMEDOUT});
}

Result<Client> direct_client(StallLimits limits) {
  if (!global_init_succeeded()) {
    return fail("Failed to create HTTP client: {}", "the HTTP library could not be initialised");
  }
  return Client(std::make_shared<ClientPool>(limits));
}

// ---------------------------------------------------------------------------------------------

Request& Request::with_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

Request& Request::with_max_body_bytes(std::uint64_t limit) {
  max_body_bytes = limit;
  return *this;
}

Request& Request::with_bearer_auth(std::string_view token) {
  headers.push_back(Header{"Authorization", fmt::format("Bearer {}", token), true});
  return *this;
}

Request& Request::with_body(std::string bytes) {
  body = std::move(bytes);
  return *this;
}

Request& Request::with_streamed_body(StreamedBody streamed) {
  body = std::move(streamed);
  return *this;
}

Request& Request::with_timeout(std::chrono::milliseconds limit) {
  timeout = limit;
  return *this;
}

Request& Request::with_cancel(std::stop_token token) {
  cancel = std::move(token);
  return *this;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Labels that name windows-1252 (ISO-8859-1 and US-ASCII are read as windows-1252 on the web).
constexpr std::string_view kWindows1252Labels[] = {
    "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
    "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
    "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
    "windows-1252",   "x-cp1252",
};

// Code points of windows-1252's bytes 0x80 to 0x9F; the other bytes map to themselves.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && byte <= 0x9F) {
      append_utf8(out, kWindows1252High[byte - 0x80]);
    } else {
      append_utf8(out, byte);
    }
  }
  return out;
}

enum class Utf16 { Little, Big };

// UTF-16 to UTF-8; a lone surrogate or a trailing odd byte becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, Utf16 order) {
  auto unit = [&](std::size_t at) -> char16_t {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(order == Utf16::Little ? first | (second << 8)
                                                        : (first << 8) | second);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    const char16_t high = unit(at);
    if (high >= 0xD800 && high <= 0xDBFF && at + 3 < bytes.size()) {
      const char16_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    append_utf8(out, high >= 0xD800 && high <= 0xDFFF ? 0xFFFD : high);
  }
  if (at < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

// How a UTF-16 body is read: its byte order, and the place of its first unit (1 when a
// stray byte stands before it).
struct Utf16Reading {
  Utf16 order;
  std::size_t first_unit = 0;
};

// The UTF-16 reading its zero bytes show, when the body holds any. No text in UTF-8 or an
// 8-bit charset holds a zero byte, while UTF-16 writes one beside every character of the
// ASCII range, and those are the characters of the addresses, tokens and signatures a reply
// may echo. Each of the four readings (either byte order, units from the first or the
// second byte) counts the units it reads as such a character (a zero byte and one of 1-127);
// the reading with most wins, in that order when counts are equal. The whole body counts,
// so neither other characters with a zero byte (U+4E00 is 00 4E in little-endian order,
// which reads as 'N' in the other) nor text mostly of other scripts, which has no zero byte
// at all, hides it; nor a last or first byte too many.
std::optional<Utf16Reading> utf16_by_zero_bytes(std::string_view body) {
  if (body.find('\0') == std::string_view::npos) return std::nullopt;
  // Little-endian from byte 0, big-endian from byte 0, little-endian from 1, big-endian from 1.
  std::array<std::size_t, 4> ascii_units{};
  for (std::size_t at = 0; at + 1 < body.size(); ++at) {
    const auto first = static_cast<unsigned char>(body[at]);
    const auto second = static_cast<unsigned char>(body[at + 1]);
    const std::size_t from_second = at % 2 == 0 ? 0 : 2;
    if (second == 0 && first != 0 && first < 0x80) ++ascii_units[from_second];
    if (first == 0 && second != 0 && second < 0x80) ++ascii_units[from_second + 1];
  }
  const auto best = std::max_element(ascii_units.begin(), ascii_units.end());
  if (*best == 0) return std::nullopt;
  const auto index = static_cast<std::size_t>(best - ascii_units.begin());
  return Utf16Reading{index % 2 == 0 ? Utf16::Little : Utf16::Big, index / 2};
}

// Whether the body is UTF-16, and how to read it: a byte-order mark says so whatever the
// label; else the label "utf-16le"/"utf-16" or "utf-16be"; else, whatever other label it
// carries (UTF-8 included: a proxy that re-encodes a reply often keeps the label), its zero
// bytes. A proxy or front end that answers in UTF-16 would otherwise turn every character
// into the character and a zero byte, and a secret spelled so would pass the masking.
std::optional<Utf16Reading> utf16_reading(std::string_view body,
                                          const std::optional<std::string>& charset) {
  if (body.starts_with("\xFF\xFE")) return Utf16Reading{Utf16::Little, 2};
  if (body.starts_with("\xFE\xFF")) return Utf16Reading{Utf16::Big, 2};
  if (charset) {
    if (*charset == "utf-16le" || *charset == "utf-16") return Utf16Reading{Utf16::Little, 0};
    if (*charset == "utf-16be") return Utf16Reading{Utf16::Big, 0};
  }
  return utf16_by_zero_bytes(body);
}

// The lower-cased charset parameter of a Content-Type value, if any.
std::optional<std::string> declared_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t next = rest.find(';');
    std::string_view parameter = trim_ascii(rest.substr(0, next));
    auto equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        equals_ignoring_ascii_case(trim_ascii(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim_ascii(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return strings::to_ascii_lower(value);
    }
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<std::string> Response::bytes() const {
  if (body_error) return fail(*body_error);
  return body;
}

Result<std::string> Response::text() const {
  if (body_error) return fail(*body_error);
  auto content_type = header("Content-Type");
  auto charset = content_type ? declared_charset(*content_type) : std::nullopt;
  if (auto reading = utf16_reading(body, charset)) {
    std::string text =
        decode_utf16(std::string_view(body).substr(reading->first_unit), reading->order);
    // A stray byte before the first unit (not a byte-order mark) is replaced, as one after
    // the last is.
    if (reading->first_unit == 1) text.insert(0, "\xEF\xBF\xBD");
    return text;
  }
  if (charset && std::find(std::begin(kWindows1252Labels), std::end(kWindows1252Labels),
                           *charset) != std::end(kWindows1252Labels)) {
    return decode_windows_1252(body);
  }
  return json::to_valid_utf8(body);
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string_view> reason_phrase(int status) {
  struct Entry {
    int status;
    std::string_view phrase;
  };
  static constexpr Entry kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& entry : kPhrases) {
    if (entry.status == status) return entry.phrase;
  }
  return std::nullopt;
}

std::string status_with_reason(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace framewell::http_client
