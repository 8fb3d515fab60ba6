/*
 * Splits URLs with libcurl's URL parser and decodes form-encoded queries by hand.
 * check_https_unless_loopback goes through parse_absolute_url, so its answer rests on the host
 * libcurl found rather than on a search in the raw text, and it asks is_loopback_host only when
 * the scheme is http. parse_form_urlencoded stands apart from that path: it takes a query already
 * cut out and sends each name and value through form_decode. The functions share no state.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <vector>

#include "base/text/json.h"
#include "base/text/strings.h"

namespace framewell::http_client {

namespace {

// Dotted-quad text whose first number is 127.
bool is_loopback_ipv4(std::string_view host) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    int value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that does not fit, so its end pointer must reach the
    // end of the piece: "1a" is refused. The length limit refuses "0127".
    if (part.empty() || part.size() > 3 || error != std::errc() ||
        end != part.data() + part.size() || value > 255) {
      return false;
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers.size() == 4 && numbers[0] == 127;
}

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Flags of 0 leave percent escapes in the part as they are. libcurl allocates the text, and owned
// frees it after the returned string has its copy.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

bool is_control_or_space(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without the cast and be
  // trimmed as a blank.
  return static_cast<unsigned char>(c) <= 0x20;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%3B", 3 * 16 + 11 gives 59, the byte of ";".
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked only once all bytes are decoded: "%C3%A9" is one character, but neither half alone is
  // valid UTF-8.
  return json::to_valid_utf8(bytes);
}

}  // namespace

AddressCheck check_https_unless_loopback(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed || parsed->host.empty()) return AddressCheck::Unparsable;
  const std::string scheme = strings::to_ascii_lower(parsed->scheme);
  if (scheme == "https") return AddressCheck::Allowed;
  if (scheme == "http" && is_loopback_host(parsed->host)) return AddressCheck::Allowed;
  return AddressCheck::NotHttps;
}

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  while (!text.empty() && is_control_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }

  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // The first flag admits schemes libcurl cannot transfer, such as an app's own. No flag asks for
  // a default or guessed scheme, so "storage.example.com/k" fails here.
  if (curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = url_part(handle.get(), CURLUPART_HOST).value_or("");
  parsed.path = url_part(handle.get(), CURLUPART_PATH).value_or("");
  parsed.query = url_part(handle.get(), CURLUPART_QUERY);
  return parsed;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    std::size_t amp = input.find('&');
    // Split before decoding, so that "%26" inside a value cannot end the pair.
    std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (sequence.empty()) continue;
    std::size_t equals = sequence.find('=');
    std::string_view name = sequence.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

bool is_loopback_host(std::string_view host) {
  return strings::to_ascii_lower(host) == "localhost" || host == "[::1]" || host == "::1" ||
         is_loopback_ipv4(host);
}

}  // namespace framewell::http_client
