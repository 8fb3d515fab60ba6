// Links of our own URL scheme arrive from the browser and from other programs: untrusted
// text. They are split the way a browser splits a URL, so that what the agent accepts is
// exactly what the sending web page meant, and two spellings of one link cannot be read two
// ways (a host written with percent escapes stays as written; dot segments of the path
// collapse; the first "#" always starts the fragment).
//
// Only schemes without special meaning to browsers (not http, https, ws, wss, ftp or file)
// are split into their parts; links of those special schemes are never ours, so they are
// only recognised as absolute URLs and otherwise kept as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framewell::deep_link_url {

struct LinkUrl {
  // Lower case.
  std::string scheme;
  // True for the special schemes, whose remaining fields stay empty (see above).
  bool special = false;
  // nullopt when the link has no authority ("scheme:path"); possibly empty
  // ("scheme:///path"). Kept as written, percent escapes included.
  std::optional<std::string> host;
  std::string username;
  std::string password;
  std::optional<std::uint16_t> port;
  // The serialized path: "" when there is none, else "/" and segments, or the opaque
  // path of a link without authority.
  std::string path;
  // Without the "?" / "#"; nullopt when the separator is absent, "" when nothing follows
  // it. Percent-encoded as a browser would send them.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // The link as a browser writes it back.
  std::string href;
};

// Parses `text` as an absolute URL: surrounding control characters and blanks are ignored,
// tabs and line breaks inside dropped, bytes that are not UTF-8 read as U+FFFD. nullopt
// when the text is no absolute URL (no scheme, an empty or misplaced host, a port that is
// not a number up to 65535, a forbidden character in the host, a malformed IPv6 address).
std::optional<LinkUrl> parse(std::string_view text);

}  // namespace framewell::deep_link_url
