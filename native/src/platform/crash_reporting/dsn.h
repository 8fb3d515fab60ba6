// The crash-report service's address as a DSN: "<scheme>://<public key>[:<secret>]@<host>
// [:<port>]/<path prefix><project id>". It names where events go and the key that signs
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::crash_reporting {

struct Dsn {
  std::string scheme;  // "https", or "http" to a loopback host only
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<int> port;
  // Between the host and the project id, with its slashes ("/" when there is none).
  std::string path;
  std::string project_id;

  // Where envelopes are posted: <scheme>://<host>[:<port>]<path>api/<project>/envelope/.
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value for a client of that name and version.
  std::string auth_header(std::string_view client) const;

  friend bool operator==(const Dsn&, const Dsn&) = default;
};

// Events carry what the agent was doing, so plain http is refused unless the host is this
// machine.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace framewell::crash_reporting
