#include "http/url.h"

#include <curl/curl.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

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

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

bool is_control_or_space(char c) {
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
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return json::to_valid_utf8(bytes);
}

// ---- signing secrets -----------------------------------------------------------------

constexpr std::string_view kMasked = "[REDACTED]";

// A name that signs or authorises a request: a run of name characters holding one of the
// words, in any letter case (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token,
// X-Goog-Signature, GoogleAccessId, AWSAccessKeyId, SignatureProvided, sessionToken).
constexpr std::string_view kSecretName =
    R"([A-Za-z0-9_.\-]*(?i:signature|credential|token|access[-_.]?key|access[-_.]?id)[A-Za-z0-9_.\-]*)";

std::unique_ptr<RE2> compile(std::string_view before, std::string_view after) {
  RE2::Options options;
  // Bytes, not UTF-8: the names are ASCII and the text around them may be anything.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(
      std::string(before) + std::string(kSecretName) + std::string(after), options);
  // The expressions are fixed: one that does not compile shows in every test run.
  if (!compiled->ok()) std::abort();
  return compiled;
}

// Such a name, a quote closing it if quoted, "=" (or "%3D", escaped) or ":", and the quote
// that opens the value if it is quoted (in JSON that is itself inside a JSON text, "\"").
// Group 1 is the separator, group 2 the opening quote.
const RE2& secret_pair() {
  static const std::unique_ptr<RE2> expression =
      compile("", R"((?:\\?["'])?\s*(=|%3[dD]|:)\s*(\\?["']|))");
  return *expression;
}

// The start tag of an element so named, with or without a namespace prefix and attributes.
// Its two groups are empty.
const RE2& secret_element() {
  static const std::unique_ptr<RE2> expression =
      compile(R"(<(?:[A-Za-z0-9_.\-]+:)?)", R"((?:\s[^<>]*)?>()())");
  return *expression;
}

// Where a quoted value that starts at `from` ends: before its closing quote, a backslash
// escaping the character after it in double quotes; the end of the text when it is never
// closed.
std::size_t quoted_value_end(std::string_view text, std::size_t from, std::string_view quote) {
  if (quote.size() == 2) {  // \" or \' inside an escaped text: up to the next one
    const std::size_t closing = text.find(quote, from);
    return closing == std::string_view::npos ? text.size() : closing;
  }
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '\\' && quote == "\"") {
      ++at;
    } else if (text[at] == quote[0]) {
      return at;
    }
  }
  return text.size();
}

// Where the value after a name and its separator ends, or nullopt to leave it alone.
std::optional<std::size_t> pair_value_end(std::string_view text, std::size_t from,
                                          std::string_view separator, std::string_view quote) {
  if (!quote.empty()) return quoted_value_end(text, from, quote);
  if (separator != ":") {
    // A query or form value: up to the next parameter, fragment, blank or quote.
    std::size_t end = from;
    while (end < text.size() &&
           std::string_view("&#\"'<>\\,;").find(text[end]) == std::string_view::npos &&
           std::isspace(static_cast<unsigned char>(text[end])) == 0) {
      ++end;
    }
    return end;
  }
  // "name: value" as headers and plain text write it: the rest of the line, blanks inside
  // included ("Bearer …"), up to the markup, quoting or list around it.
  std::size_t end = from;
  while (end < text.size() &&
         std::string_view("\r\n&\"'<>\\,;{}[]").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  while (end > from && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // Nothing but structure follows ("credentials": {…}): the names inside say what to hide.
  if (end == from) return std::nullopt;
  return end;
}

// Where an element's text that starts at `from` ends: at the next tag, or after the CDATA
// section it is.
std::optional<std::size_t> element_value_end(std::string_view text, std::size_t from,
                                             std::string_view, std::string_view) {
  constexpr std::string_view kCdataOpen = "<![CDATA[";
  if (text.substr(from).starts_with(kCdataOpen)) {
    const std::size_t closing = text.find("]]>", from + kCdataOpen.size());
    return closing == std::string_view::npos ? text.size() : closing + 3;
  }
  const std::size_t next_tag = text.find('<', from);
  return next_tag == std::string_view::npos ? text.size() : next_tag;
}

// `text` with the value after every match of `expression` replaced by kMasked; `value_end`
// says where each value ends, given the text, where it starts and the match's two groups.
template <typename ValueEnd>
std::string replace_secret_values(std::string_view text, const RE2& expression,
                                  ValueEnd value_end) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search_from = 0;
  while (search_from < text.size() &&
         expression.Match(input, search_from, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t value_start =
        static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    auto end = value_end(text, value_start, std::string_view(groups[1].data(), groups[1].size()),
                         std::string_view(groups[2].data(), groups[2].size()));
    if (!end) {
      search_from = value_start > search_from ? value_start : search_from + 1;
      continue;
    }
    out.append(text.substr(copied, value_start - copied));
    out.append(kMasked);
    copied = *end;
    search_from = std::max(*end, value_start + 1);
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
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

std::string mask_signing_secrets(std::string_view text) {
  std::string pairs_masked = replace_secret_values(text, secret_pair(), pair_value_end);
  return replace_secret_values(pairs_masked, secret_element(), element_value_end);
}

}  // namespace framewell::http_client
