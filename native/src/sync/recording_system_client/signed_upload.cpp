#include "sync/recording_system_client/signed_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "base/text/json.h"
#include "base/text/strings.h"
#include "http/signing_secrets.h"
#include "http/url.h"
#include "observability/log.h"

namespace framewell::sync::recording_system_client {

namespace {

constexpr std::size_t kProgressPieceBytes = 262'144;
// Large pieces: one read and one allocation per 256 KiB keeps a chunk upload as fast as a
// plain PUT of the file, while memory stays flat.
constexpr std::size_t kPlainPieceBytes = 262'144;
constexpr std::string_view kAmzPrefix = "x-amz-";

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

std::string normalised_header_name(std::string_view name) {
  return strings::to_ascii_lower(strings::trim(name));
}

// The lower-cased names of the address's "x-amz-signedheaders" parameter; nullopt when the
// address does not parse or does not say which headers its signature covers.
std::optional<std::set<std::string>> signed_header_set(std::string_view upload_url) {
  auto parsed = http_client::parse_absolute_url(upload_url);
  if (!parsed || !parsed->query) return std::nullopt;
  for (const auto& [name, value] : http_client::parse_form_urlencoded(*parsed->query)) {
    if (strings::to_ascii_lower(name) != "x-amz-signedheaders") continue;
    std::set<std::string> names;
    std::string_view rest = value;
    while (true) {
      auto separator = rest.find(';');
      std::string_view piece = strings::trim(rest.substr(0, separator));
      if (!piece.empty()) names.insert(strings::to_ascii_lower(piece));
      if (separator == std::string_view::npos) break;
      rest.remove_prefix(separator + 1);
    }
    return names;
  }
  return std::nullopt;
}

// A refusal's failure text shows at most 300 characters of its body (summarize_storage_reply),
// each of at most four bytes.
constexpr std::size_t kSummaryBytes = 4 * 300;
// Masked beyond what the summary shows, so that what the second, name-based net reads in it
// (a value after "token:", a quoted value) is read whole as it would be in the whole body.
constexpr std::size_t kMaskedMarginBytes = 4096;
// How far into an XML refusal its Code and Message elements are looked for.
constexpr std::size_t kElementsReachBytes = 65'536;
// After a body cut short, so that the summary still shows it was (its blanks at the cut would
// otherwise be trimmed away as the end of the text).
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// Where the end tag of the first <name>…</name> element of `document` ends, if it has one.
std::optional<std::size_t> element_end(std::string_view document, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = document.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = document.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return end + close.size();
}

// The beginning of a refusal's body that its summary is made from, with the request's
// secrets masked. A body may be as long as the reply cap, and masking it whole before the
// summary keeps 300 characters of it would spend the upload thread on text thrown away: only
// what the summary reads is masked (the text after the blanks and byte-order mark it skips,
// or the XML document up to its Code and Message elements), with a margin. A secret that
// starts inside is masked whole however far it reaches. A stopped pass stops the masking too,
// and its failure text then shows nothing of the body.
std::string masked_reply_start(std::string_view body, const http_client::SigningSecrets& secrets,
                               const std::stop_token& stop) {
  std::string_view trimmed = strings::trim(body);
  if (trimmed.starts_with("\xEF\xBB\xBF")) trimmed = strings::trim(trimmed.substr(3));
  const auto lead = static_cast<std::size_t>(trimmed.data() - body.data());
  std::size_t keep = lead + kSummaryBytes + kMaskedMarginBytes;
  if (trimmed.starts_with('<')) {
    const std::string_view reach = trimmed.substr(0, kElementsReachBytes);
    for (std::string_view name : {"Code", "Message"}) {
      if (auto end = element_end(reach, name)) {
        keep = std::max(keep, lead + *end + kMaskedMarginBytes);
      }
    }
  }
  auto masked = secrets.mask_start(body, keep, stop);
  if (!masked.whole) masked.text += kCutMark;
  return std::move(masked.text);
}

std::int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<OpenFile>> OpenFile::open(const std::filesystem::path& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return fail(system_error_text(errno));
  return std::shared_ptr<OpenFile>(new OpenFile(descriptor));
}

OpenFile::~OpenFile() {
  ::close(descriptor_);
}

Result<std::uint64_t> OpenFile::length() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return fail(system_error_text(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::string> OpenFile::read_piece(std::size_t capacity) const {
  std::string piece(capacity, '\0');
  ssize_t count = 0;
  do {
    count = ::read(descriptor_, piece.data(), capacity);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return fail(system_error_text(errno));
  piece.resize(static_cast<std::size_t>(count));
  return piece;
}

http_client::StreamedBody progress_body(std::shared_ptr<OpenFile> file, std::uint64_t total,
                                        UploadProgress progress) {
  auto read_so_far = std::make_shared<std::uint64_t>(0);
  return http_client::StreamedBody{total,
                                   [file = std::move(file), total, progress = std::move(progress),
                                    read_so_far]() -> Result<std::string> {
                                     auto piece = file->read_piece(kProgressPieceBytes);
                                     if (!piece) return piece;
                                     if (!piece->empty()) {
                                       *read_so_far += piece->size();
                                       if (progress) progress(*read_so_far, total);
                                     }
                                     return piece;
                                   }};
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string text = json::to_valid_utf8(path.native());
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\0':
        quoted += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += fmt::format("\\u{{{:x}}}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::pair<std::string_view, std::string_view>> WorkspaceSync::signed_upload_headers(
    std::string_view upload_url, const std::map<std::string, std::string>& upload_headers) {
  auto signed_names = signed_header_set(upload_url);
  std::vector<std::pair<std::string_view, std::string_view>> chosen;
  for (const auto& [name, value] : upload_headers) {
    std::string normalised = normalised_header_name(name);
    bool send = true;
    if (normalised.starts_with(kAmzPrefix)) {
      if (signed_names) {
        send = signed_names->contains(normalised);
      } else {
        send = normalised != "x-amz-sdk-checksum-algorithm" &&
               !normalised.starts_with("x-amz-checksum-");
      }
    }
    if (send) chosen.emplace_back(name, value);
  }
  return chosen;
}

Result<void> WorkspaceSync::upload_file_to_signed_url(
    std::string_view upload_url, const std::filesystem::path& path,
    std::optional<std::string_view> content_type, std::string_view kind,
    const std::map<std::string, std::string>& upload_headers) const {
  return upload_file_to_signed_url_reporting(upload_url, path, content_type, kind, upload_headers,
                                             std::nullopt);
}

Result<void> WorkspaceSync::upload_file_to_signed_url_reporting(
    std::string_view upload_url, const std::filesystem::path& path,
    std::optional<std::string_view> content_type, std::string_view kind,
    const std::map<std::string, std::string>& upload_headers,
    std::optional<UploadProgress> progress, std::stop_token cancel) const {
  // The address and its signed query come from the server: checked like every outside
  // address, so the file never travels in clear text to a remote host.
  switch (http_client::check_https_unless_loopback(upload_url)) {
    case http_client::AddressCheck::Allowed:
      break;
    case http_client::AddressCheck::NotHttps:
      return fail("{} upload address must use HTTPS", kind);
    case http_client::AddressCheck::Unparsable:
      return fail("{} upload address is not a valid address", kind);
  }
  auto file = OpenFile::open(path);
  if (!file) return fail("Failed to open {} file {}: {}", kind, quoted_path(path), file.error());
  auto total = (*file)->length();
  if (!total) return fail("Failed to stat {} file {}: {}", kind, quoted_path(path), total.error());

  http_client::Request request("PUT", std::string(upload_url));
  request.with_cancel(cancel);
  if (progress) {
    request.with_streamed_body(progress_body(*file, *total, std::move(*progress)));
  } else {
    request.with_streamed_body(http_client::StreamedBody{
        *total, [file = *file]() { return file->read_piece(kPlainPieceBytes); }});
  }
  // Whatever of the reply is kept, the secrets this request carries are masked in it first.
  auto secrets = http_client::SigningSecrets::of_address(upload_url);
  bool content_type_handed_out = false;
  for (const auto& [name, value] : signed_upload_headers(upload_url, upload_headers)) {
    request.with_header(std::string(name), std::string(value));
    secrets.add_header(name, value);
    content_type_handed_out |= normalised_header_name(name) == "content-type";
  }
  if (content_type && !content_type_handed_out) {
    request.with_header("Content-Type", std::string(*content_type));
  }

  const auto start = std::chrono::steady_clock::now();
  auto reply = client_.send(request);
  if (!reply) {
    return fail("Network error uploading {} file: {}", kind, secrets.mask(reply.error().message));
  }

  const std::string upload_id =
      secrets.mask(response_identifier(reply->headers, "x-guploader-uploadid"));
  const std::string storage_request_id =
      secrets.mask(response_identifier(reply->headers, "x-goog-request-id"));
  observability::log_debug(kLogTarget,
                           "Signed upload response: kind={}, status={}, duration_ms={}, "
                           "bytes={}, gcs_upload_id={}, gcs_request_id={}",
                           kind, reply->status, milliseconds_since(start), *total, upload_id,
                           storage_request_id);
  if (reply->status >= 200 && reply->status <= 299) return {};

  const std::string body = reply->text().value_or("");
  const std::string summary = summarize_storage_reply(masked_reply_start(body, secrets, cancel));
  // An expired address is told by the body as it came, wherever it says so.
  std::string status = http_client::status_with_reason(reply->status);
  if (reply->status == 401 || reply->status == 403 ||
      (reply->status == 400 && body.find("<Code>ExpiredToken</Code>") != std::string::npos)) {
    return fail("SIGNED_UPLOAD_EXPIRED ({}, {}): {} (gcs_upload_id={}, gcs_request_id={})", kind,
                status, summary, upload_id, storage_request_id);
  }
  return fail("{} upload failed ({}): {} (gcs_upload_id={}, gcs_request_id={})", kind, status,
              summary, upload_id, storage_request_id);
}

}  // namespace framewell::sync::recording_system_client
