// Reading URLs the way a browser does: an absolute address split into its parts, and the
// application/x-www-form-urlencoded pairs of a query. Signed storage addresses name the
// headers their signature covers in such a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framewell::http_client {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
  // Without the leading "?"; nullopt when the address has no query at all.
  std::optional<std::string> query;
};

// Parses an absolute URL (any scheme). Leading and trailing control characters and blanks
// are ignored and tabs and line breaks inside are dropped, as browsers do; nullopt when the
// text is not an absolute URL.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// True for "localhost" (any letter case), "[::1]", "::1" and dotted quads 127.x.x.x: the
// hosts to which plain http may carry credentials, since nothing leaves the machine.
bool is_loopback_host(std::string_view host);

// The one check every address from outside passes (the workspace address, the signed upload
// addresses the server hands out, update artifacts): https, or http to a loopback host
// (127.0.0.0/8, localhost, [::1]) only, so nothing sent there crosses the network in clear
// text. An address that does not parse, or names another scheme, is refused as well.
enum class AddressCheck { Allowed, NotHttps, Unparsable };
AddressCheck check_https_unless_loopback(std::string_view url);

// Splits form data into (name, value) pairs in order: pairs separated by "&", empty pieces
// skipped, name and value split at the first "=", "+" read as a blank, percent escapes
// decoded (a malformed escape stays as written), bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace framewell::http_client
