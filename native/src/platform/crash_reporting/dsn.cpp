#include "platform/crash_reporting/dsn.h"

#include <charconv>

#include "base/text/strings.h"
#include "http/url.h"

namespace framewell::crash_reporting {

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid url: no scheme");
  dsn.scheme = strings::to_ascii_lower(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http")
    return fail("unsupported scheme {}", dsn.scheme);
  std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (path.find_first_of("?#") != std::string_view::npos) {
    path = path.substr(0, path.find_first_of("?#"));
  }

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return fail("missing public key");
  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  dsn.public_key = std::string(user_info.substr(0, colon));
  if (dsn.public_key.empty()) return fail("missing public key");
  if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
    dsn.secret_key = std::string(user_info.substr(colon + 1));
  }

  std::string_view host_port = authority.substr(at + 1);
  const std::size_t port_colon = host_port.rfind(':');
  if (port_colon != std::string_view::npos &&
      host_port.find(']', port_colon) == std::string_view::npos) {
    const std::string_view port_text = host_port.substr(port_colon + 1);
    int port = 0;
    auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        port <= 0 || port > 65535) {
      return fail("invalid port");
    }
    dsn.port = port;
    host_port = host_port.substr(0, port_colon);
  }
  if (host_port.empty()) return fail("invalid url: no host");
  dsn.host = std::string(host_port);

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos || last_slash + 1 == path.size()) {
    return fail("missing project id");
  }
  dsn.project_id = std::string(path.substr(last_slash + 1));
  dsn.path = std::string(path.substr(0, last_slash + 1));

  if (dsn.scheme == "http" && !http_client::is_loopback_host(dsn.host)) {
    return fail("the crash-report address must use https unless it is on this machine");
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(client) +
                      ", sentry_key=" + public_key;
  if (secret_key) value += ", sentry_secret=" + *secret_key;
  return value;
}

}  // namespace framewell::crash_reporting
