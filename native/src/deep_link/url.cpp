/*
 * Splits a link into its parts by the rules browsers follow and builds the normal form `href` from
 * them. parse cleans the text, reads the scheme and returns early for the special schemes.
 * Otherwise it cuts the fragment and then the query off the end, reads the authority from the
 * front and hands what is left to the path code. Parts are percent-encoded as they are stored,
 * each with the set for its place, so serialize only has to join them. Nothing is kept between
 * calls.
 */
#include "deep_link/url.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text/json.h"
#include "base/text/strings.h"

namespace framewell::deep_link_url {

namespace {

// For these, parse gives only the scheme, the `special` flag and an href; the rest is not taken
// apart.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws",
                                                             "wss",  "ftp",   "file"};

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-encode sets, from the smallest to the largest; each contains the ones before.
enum class EncodeSet { c0_control, fragment, query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Bytes of multi-byte UTF-8 sequences are always encoded, as their code points would be.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// "%" is in no set, so an escape already in the text stays as it is: "%2D" is neither decoded nor
// turned into "%252D". A space in a query becomes "%20", and the two bytes of "é" become "%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

// "%" is not on the list, so hosts with escapes are accepted and kept undecoded. Control
// characters missing here are escaped by parse_host instead.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// The IPv6 parser of the URL Standard, for the text between the brackets.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  // Index of the first piece after the "::"; set at most once, as a second "::" is refused.
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t position) -> int {
    return position < input.size() ? static_cast<unsigned char>(input[position]) : -1;
  };

  // A leading ":" is valid only as "::". It counts as one piece, so the gap covers at least one
  // zero.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    // Text is left but all eight pieces are filled; this also keeps the writes to `address` in
    // bounds.
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Takes at most four digits so that the value fits 16 bits; a fifth one ends at the refusal
    // below.
    while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted address: step back and read them again as
      // decimal.
      pointer -= length;
      // Four decimal numbers fill two pieces, so they can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
          return std::nullopt;
        }
        while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
          unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading 0 is refused, so "0" passes and "01" does not.
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ":" must be followed by something: "1:" is refused, "1::" goes on to the gap
      // branch.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after the gap to the end. For "1::2" the loop leaves 1 at index 0 and 2
  // at index 2, with compress 2 and piece_index 3: one swap puts the 2 at index 7 and a zero in
  // its place.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero from being shortened, and the strict > below keeps the first
  // of two equal runs.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > longest) {
      longest = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string output = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its ":", so one more is enough; at index 0 there is
      // none. For 1, six zeros and 2 this gives "[1::2]".
      output += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    output += fmt::format("{:x}", address[i]);
    if (i != 7) output += ":";
  }
  output += "]";
  return output;
}

// The host parser for a URL that is not special: an IPv6 address in brackets, or an opaque
// host kept as written.
std::optional<std::string> parse_host(std::string_view input) {
  // An address in brackets is rewritten in its shortest form, so [0:0:0:0:0:0:0:1] becomes [::1],
  // while an opaque host keeps its case. Empty input gives an empty host, not a refusal.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return percent_encode(input, EncodeSet::c0_control);
}

// The limit is tested after each digit, so a long run of digits stops early and cannot overflow.
// Leading zeros are accepted: "0080" is 80. Empty text would read as 0, so the caller leaves it
// out.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  unsigned long value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Runs on encoded text, where "%2e" survives, so an escaped dot counts as a dot.
bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string lower = strings::to_ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state: `input` is what follows the path's first "/" (or the whole path when the
// link has no authority and the path does not start at a "/").
std::vector<std::string> parse_path_segments(std::string_view input) {
  std::vector<std::string> segments;
  while (true) {
    std::size_t slash = input.find('/');
    bool last = slash == std::string_view::npos;
    std::string buffer = percent_encode(input.substr(0, slash), EncodeSet::path);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      // A path that ends in a dot segment keeps its closing slash: "a/.." leaves one empty
      // segment, which parse writes as "/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (last) break;
    input.remove_prefix(slash + 1);
  }
  return segments;
}

// Strips what browsers ignore around and inside a pasted address.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  // Done before the scheme is read, so a line break in the middle of the scheme does not refuse
  // the link.
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return json::to_valid_utf8(cleaned);
}

std::string serialize(const LinkUrl& url, bool opaque_path, bool path_starts_empty,
                      std::size_t segment_count) {
  std::string href = url.scheme + ":";
  if (url.host) {
    href += "//";
    if (!url.username.empty() || !url.password.empty()) {
      href += url.username;
      if (!url.password.empty()) href += ":" + url.password;
      href += "@";
    }
    href += *url.host;
    if (url.port) href += fmt::format(":{}", *url.port);
  } else if (!opaque_path && segment_count > 1 && path_starts_empty) {
    // Keeps "scheme:/.//x" from being read back as a host "x".
    href += "/.";
  }
  href += url.path;
  // Present but empty is not the same as absent: a bare "?" or "#" is written back.
  if (url.query) href += "?" + *url.query;
  if (url.fragment) href += "#" + *url.fragment;
  return href;
}

}  // namespace

std::optional<LinkUrl> parse(std::string_view text) {
  std::string input = clean_input(text);
  std::string_view rest = input;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  if (rest.empty() || !is_ascii_alpha(rest.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    ++colon;
  }
  if (colon == rest.size()) return std::nullopt;

  LinkUrl url;
  url.scheme = strings::to_ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  for (std::string_view special : kSpecialSchemes) {
    if (url.scheme == special) {
      url.special = true;
      url.href = url.scheme + ":" + std::string(rest);
      return url;
    }
  }

  // The fragment starts at the first "#" wherever it stands; the query at the first "?"
  // before it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::query);
    rest = rest.substr(0, question);
  }

  bool opaque_path = false;
  bool path_starts_empty = false;
  std::size_t segment_count = 0;
  // Writes a "/" before each segment and notes what serialize needs. For "/.//x" the segments are
  // "" and "x", the path is "//x", and the href gets "/." in front of it.
  auto set_path = [&](std::string_view path_input) {
    auto segments = parse_path_segments(path_input);
    segment_count = segments.size();
    path_starts_empty = !segments.empty() && segments.front().empty();
    for (const auto& segment : segments) url.path += "/" + segment;
  };

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Query and fragment are already cut off, so only a "/" or the end can close the authority.
    std::size_t authority_end = rest.find('/');
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string_view host_and_port = authority;
    // The last "@" counts: in "a@b@host" the user is "a@b", stored as "a%40b", and the host is
    // "host".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host_and_port = authority.substr(at + 1);
      if (host_and_port.empty()) return std::nullopt;
      std::size_t separator = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, separator), EncodeSet::userinfo);
      if (separator != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(separator + 1), EncodeSet::userinfo);
      }
    }

    // The port starts at the first ":" outside brackets.
    std::size_t port_colon = std::string_view::npos;
    // In "[::1]:80" the colons of the address are passed over and the last one starts the port.
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
      char c = host_and_port[i];
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
      if (c == ':' && !inside_brackets) {
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = host_and_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      if (host_text.empty()) return std::nullopt;
      std::string_view port_text = host_and_port.substr(port_colon + 1);
      // An empty port, as in "host:", leaves url.port unset instead of refusing the link.
      if (!port_text.empty()) {
        url.port = parse_port_digits(port_text);
        if (!url.port) return std::nullopt;
      }
    }
    url.host = parse_host(host_text);
    if (!url.host) return std::nullopt;
    // Without a slash after the authority the path stays empty, while "/" gives one empty segment
    // and so "/".
    if (!rest.empty()) set_path(rest.substr(1));
  } else if (rest.starts_with("/")) {
    set_path(rest.substr(1));
  } else {
    // No slash after the scheme: "velto-recorder:clock-in" has no host, and dot segments in its
    // path are not resolved.
    opaque_path = true;
    url.path = percent_encode(rest, EncodeSet::c0_control);
  }

  url.href = serialize(url, opaque_path, path_starts_empty, segment_count);
  return url;
}

}  // namespace framewell::deep_link_url
