#include "http/signing_secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/strings.h"
#include "http/url.h"

namespace framewell::http_client {

namespace {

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

// Such a name, a quote closing it if quoted, "=>" (a Ruby hash), "=" (or "%3D", escaped) or
// ":", and the quote that opens the value if it is quoted (in JSON that is itself inside a
// JSON text, "\""). Blanks around the separator may include no-break spaces. Group 1 is
// the separator, group 2 the opening quote.
const RE2& secret_pair() {
  static const std::unique_ptr<RE2> expression =
      compile("", R"((?:\\?["'])?(?:\s|\xC2\xA0)*(=>|=|%3[dD]|:)(?:\s|\xC2\xA0)*(\\?["']|))");
  return *expression;
}

// The name alone, as a whole: a query parameter that signs or authorises.
const RE2& secret_name() {
  static const std::unique_ptr<RE2> expression = compile("", "");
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

// Where the value after a name and its separator ends, or nullopt to leave it alone. One
// instance serves one pass over one text, whose matches come in order: a line is scanned
// once for its end however many names it holds ("token: expired token: expired …").
class PairValueEnd {
 public:
  std::optional<std::size_t> operator()(std::string_view text, std::size_t from,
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
    // included ("Bearer …"), up to the markup, quoting or list around it, without the blanks
    // before that.
    if (!scanned_ || from < scanned_from_ || from > stop_) {
      scanned_ = true;
      scanned_from_ = from;
      stop_ = from;
      while (stop_ < text.size() &&
             std::string_view("\r\n&\"'<>\\,;{}[]").find(text[stop_]) == std::string_view::npos) {
        ++stop_;
      }
      content_end_ = stop_;
      while (content_end_ > scanned_from_ &&
             (text[content_end_ - 1] == ' ' || text[content_end_ - 1] == '\t')) {
        --content_end_;
      }
    }
    // No stop lies between `from` and stop_, so the value ends where it would have from there.
    const std::size_t end = std::max(from, content_end_);
    // Nothing but structure follows ("credentials": {…}): the names inside say what to hide.
    if (end == from) return std::nullopt;
    return end;
  }

 private:
  bool scanned_ = false;
  std::size_t scanned_from_ = 0;  // the stretch [scanned_from_, stop_) holds no stop
  std::size_t stop_ = 0;
  std::size_t content_end_ = 0;  // stop_ without the blanks before it, not before scanned_from_
};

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

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_letter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalpha(byte) != 0 || byte >= 0x80;
}

// A word of a sentence: letters (any script), a hyphen or apostrophe only between two of
// them, then perhaps closing punctuation ("The", "expired", "don't", "sign-in", "again.").
bool is_plain_word(std::string_view word) {
  while (!word.empty() && std::string_view(".,;:!?)").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  if (word.empty()) return false;
  for (std::size_t at = 0; at < word.size(); ++at) {
    if (is_letter(word[at])) continue;
    const bool joins = (word[at] == '-' || word[at] == '\'') && at > 0 && at + 1 < word.size() &&
                       is_letter(word[at - 1]) && is_letter(word[at + 1]);
    if (!joins) return false;
  }
  return true;
}

bool is_scheme(std::string_view word) {
  const std::string lower = strings::to_ascii_lower(word);
  return lower == "bearer" || lower == "basic";
}

// The word starting at or after `from` (blanks skipped) and before `end`: its bounds.
std::pair<std::size_t, std::size_t> word_at(std::string_view text, std::size_t from,
                                            std::size_t end) {
  while (from < end && is_blank(text[from])) ++from;
  std::size_t word_end = from;
  while (word_end < end && !is_blank(text[word_end])) ++word_end;
  return {from, word_end};
}

// What of the value text[from, end) to hide, or nullopt when it is none: unless it is a
// query parameter's, a value must read as one. Its first word decides: a plain word starts a
// sentence, kept whole; an authorisation scheme hides the word after it too. In plain "name: value"
// text (`first_word_only`) the value is that word, and what follows stays; otherwise it is the
// whole quoted, element or query value.
std::optional<std::pair<std::size_t, std::size_t>> value_within(std::string_view text,
                                                                std::size_t from, std::size_t end,
                                                                bool first_word_only) {
  auto [word_start, word_end] = word_at(text, from, end);
  if (word_start == word_end) return std::nullopt;
  const std::string_view word = text.substr(word_start, word_end - word_start);
  if (is_scheme(word)) {
    word_end = word_at(text, word_end, end).second;
  } else if (is_plain_word(word)) {
    return std::nullopt;
  }
  return std::pair{from, first_word_only ? word_end : end};
}

// `text` with the value after every match of `expression` replaced by kMasked where it reads
// as a value (value_within); `value_end` says where each value ends, given the text, where
// it starts and the match's two groups. `cut` (when given) is for a text cut short: its
// `reaching` is set to where, in the result, the first match starts whose value runs to the
// end of the text (so that more text could have changed its verdict or its end), and its
// `tracked` place in `text` is moved to the same place in the result.
struct CutText {
  std::size_t reaching = std::string_view::npos;
  std::size_t tracked = std::string_view::npos;
};
template <typename ValueEnd>
std::optional<std::string> replace_secret_values(std::string_view text, const RE2& expression,
                                                 ValueEnd&& value_end, const std::stop_token& stop,
                                                 CutText* cut = nullptr) {
  std::size_t tracked = cut != nullptr ? cut->tracked : std::string_view::npos;
  bool tracked_placed = tracked == std::string_view::npos;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search_from = 0;
  while (search_from < text.size() &&
         expression.Match(input, search_from, text.size(), RE2::UNANCHORED, groups, 3)) {
    if (stop.stop_requested()) return std::nullopt;
    const std::size_t value_start =
        static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    const std::string_view separator(groups[1].data(), groups[1].size());
    const std::string_view quote(groups[2].data(), groups[2].size());
    auto end = value_end(text, value_start, separator, quote);
    // "name=value" with nothing between: a query or form parameter, a value whatever it reads.
    const bool parameter =
        quote.empty() && separator != ":" && separator != "=>" &&
        static_cast<std::size_t>(groups[1].data() - text.data()) + separator.size() == value_start;
    const bool first_word_only = separator == ":" && quote.empty();
    if (cut != nullptr && cut->reaching == std::string_view::npos) {
      // No end, or one the text's end gave; or, for a value left alone because only structure
      // follows it, nothing but blanks up to the text's end.
      std::size_t after_blanks = value_start;
      while (!end && after_blanks < text.size() &&
             (text[after_blanks] == ' ' || text[after_blanks] == '\t')) {
        ++after_blanks;
      }
      bool undecided = end ? *end >= text.size() : after_blanks >= text.size();
      if (undecided && end && !parameter && first_word_only) {
        // In "name: value" text the first word decides (after a scheme, the next one too),
        // and no more text changes it once a blank has ended it.
        auto [word_start, word_end] = word_at(text, value_start, text.size());
        if (word_end < text.size() && is_scheme(text.substr(word_start, word_end - word_start))) {
          word_end = word_at(text, word_end, text.size()).second;
        }
        undecided = word_end >= text.size();
      }
      if (undecided) {
        const auto match_start = static_cast<std::size_t>(groups[0].data() - text.data());
        cut->reaching = out.size() + (match_start - copied);
      }
    }
    std::optional<std::pair<std::size_t, std::size_t>> hidden;
    if (end && parameter) {
      if (*end > value_start) hidden = std::pair{value_start, *end};
    } else if (end) {
      hidden = value_within(text, value_start, *end, first_word_only);
    }
    if (!hidden) {
      search_from = value_start > search_from ? value_start : search_from + 1;
      continue;
    }
    if (!tracked_placed && tracked < hidden->second) {
      // Before the hidden part it keeps its distance from the last copy; inside, it is where
      // the mask starts.
      cut->tracked = out.size() + (std::min(tracked, hidden->first) - copied);
      tracked_placed = true;
    }
    out.append(text.substr(copied, hidden->first - copied));
    out.append(kMasked);
    copied = hidden->second;
    search_from = std::max(hidden->second, value_start + 1);
  }
  if (!tracked_placed) cut->tracked = out.size() + (tracked - std::min(copied, tracked));
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// ---- known values ---------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte written by the two hexadecimal digits at `at`, or nullopt.
std::optional<unsigned char> hex_byte(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || hex_digit(text[at]) < 0 || hex_digit(text[at + 1]) < 0) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(hex_digit(text[at]) * 16 + hex_digit(text[at + 1]));
}

// One way to read the text at a place as one character of a secret: how many bytes it
// takes and which byte it stands for.
struct Reading {
  std::size_t length;
  unsigned char byte;
};

// The named character references a reply may use for the characters of an address or a
// base64 value.
constexpr std::pair<std::string_view, char> kNamedReferences[] = {
    {"quot;", '"'},  {"apos;", '\''}, {"lt;", '<'},     {"gt;", '>'},     {"equals;", '='},
    {"sol;", '/'},   {"plus;", '+'},  {"percnt;", '%'}, {"colon;", ':'},  {"num;", '#'},
    {"quest;", '?'}, {"amp;", '&'},   {"lowbar;", '_'}, {"hyphen;", '-'}, {"period;", '.'},
    {"comma;", ','}, {"semi;", ';'},  {"excl;", '!'},   {"ast;", '*'},    {"dollar;", '$'},
};

// A character reference after "&" at `at` ("#61;", "#x3D;", "equals;"; the ";" of a numeric
// one may be missing): its length and byte, for ASCII characters only.
std::optional<Reading> character_reference(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  for (const auto& [name, byte] : kNamedReferences) {
    if (rest.starts_with(name)) return Reading{name.size(), static_cast<unsigned char>(byte)};
  }
  if (!rest.starts_with('#')) return std::nullopt;
  const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
  std::size_t length = hex ? 2 : 1;
  unsigned value = 0;
  std::size_t digits = 0;
  while (length < rest.size() && digits < 7) {
    const int digit =
        hex ? hex_digit(rest[length])
            : (std::isdigit(static_cast<unsigned char>(rest[length])) != 0 ? rest[length] - '0'
                                                                           : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    ++length;
    ++digits;
  }
  if (digits == 0 || value >= 0x80) return std::nullopt;
  if (length < rest.size() && rest[length] == ';') ++length;
  return Reading{length, static_cast<unsigned char>(value)};
}

// Where the runs that one reading spans end: the backslashes before a JSON escape
// ("\\u003d", "\\\/") and the "amp;" after the "&" of a reference escaped again
// ("&amp;amp;#61;"). A reading is tried at every place of a run, so walking the rest of the
// run each time would take time that grows with the square of its length; a run longer than
// a few characters is walked once and remembered instead.
class RunEnds {
 public:
  explicit RunEnds(std::string_view text) : text_(text) {}

  // Where the backslashes from `at` on end (`at` itself when there is none).
  std::size_t backslashes_end(std::size_t at) {
    const std::size_t limit = std::min(text_.size(), at + kWalkedAtOnce);
    std::size_t end = at;
    while (end < limit && text_[end] == '\\') ++end;
    if (end < limit || end == text_.size()) return end;
    // Most places asked about lie in the run asked about last.
    if (last_run_.first <= at && at < last_run_.second) return last_run_.second;
    if (auto after = long_backslash_runs_.upper_bound(at); after != long_backslash_runs_.begin()) {
      if (const auto& run = *std::prev(after); run.second > at) {
        last_run_ = run;
        return run.second;
      }
    }
    std::size_t begin = at;
    while (begin > 0 && text_[begin - 1] == '\\') --begin;
    while (end < text_.size() && text_[end] == '\\') ++end;
    long_backslash_runs_.emplace(begin, end);
    last_run_ = {begin, end};
    return end;
  }

  // Where the "amp;" repeated from `at` on end. `at` follows an "&", so it starts its run.
  std::size_t amps_end(std::size_t at) {
    constexpr std::string_view kAmp = "amp;";
    std::size_t end = at;
    for (std::size_t walked = 0; walked < kWalkedAtOnce; ++walked) {
      if (!text_.substr(end).starts_with(kAmp)) return end;
      end += kAmp.size();
    }
    if (auto known = long_amp_runs_.find(at); known != long_amp_runs_.end()) return known->second;
    while (text_.substr(end).starts_with(kAmp)) end += kAmp.size();
    long_amp_runs_.emplace(at, end);
    return end;
  }

 private:
  static constexpr std::size_t kWalkedAtOnce = 8;
  std::string_view text_;
  std::map<std::size_t, std::size_t> long_backslash_runs_;  // first backslash -> end
  std::pair<std::size_t, std::size_t> last_run_{0, 0};
  std::map<std::size_t, std::size_t> long_amp_runs_;  // first "amp;" -> end
};

// Every reading of the text at `at`, the longest first: a percent escape (also one escaped
// again, "%252F"), a JSON escape after any number of backslashes ("\u003d", "\\/"), a
// character reference (also after "&amp;", as markup escaped twice writes it), "+" for a
// blank, and the byte as it is.
std::size_t readings_at(std::string_view text, std::size_t at, RunEnds& runs,
                        std::array<Reading, 6>& out) {
  std::size_t count = 0;
  const char c = text[at];
  if (c == '%') {
    if (text.substr(at + 1).starts_with("25")) {
      if (auto byte = hex_byte(text, at + 3)) out[count++] = {5, *byte};
    }
    if (auto byte = hex_byte(text, at + 1)) out[count++] = {3, *byte};
  } else if (c == '\\') {
    const std::size_t next = runs.backslashes_end(at);
    if (next < text.size()) {
      const auto after = static_cast<unsigned char>(text[next]);
      if (after == 'u') {
        auto high = hex_byte(text, next + 1);
        auto low = hex_byte(text, next + 3);
        if (high && low && *high == 0 && *low < 0x80) out[count++] = {next + 5 - at, *low};
      } else if (after < 0x80 && std::ispunct(after) != 0) {
        out[count++] = {next + 1 - at, after};
      }
    }
  } else if (c == '&') {
    // "&amp;#61;", "&amp;amp;#61;": the reference escaped again, as markup quoting markup
    // writes it.
    if (const std::size_t next = runs.amps_end(at + 1); next > at + 1) {
      if (auto inner = character_reference(text, next)) {
        out[count++] = {next + inner->length - at, inner->byte};
      }
    }
    if (auto reference = character_reference(text, at + 1)) {
      out[count++] = {1 + reference->length, reference->byte};
    }
  } else if (c == '+') {
    out[count++] = {1, ' '};
  }
  out[count++] = {1, static_cast<unsigned char>(c)};
  return count;
}

// Whether searches from other places meet the one that reads `length` bytes at `at`: a
// JSON escape read from inside a run of backslashes, which every backslash of the run reads
// to the same end.
bool meets_others(std::string_view text, std::size_t at, std::size_t length) {
  return length > 1 && text[at] == '\\' &&
         ((at + 1 < text.size() && text[at + 1] == '\\') || (at > 0 && text[at - 1] == '\\'));
}

// A place in the search for one secret: where in the text, and how many of its bytes are
// matched up to there.
struct Point {
  std::size_t at;
  std::size_t matched;
};

// What a masking has learnt of the places from which a secret cannot be completed. Starts
// that lie close together meet at the same place: every backslash of a run reads as the
// escape that ends the run ("\\\\…\\u0041"), so each would walk on from one place after it,
// as far as the secret's prefix reaches, and a long secret behind a long run would cost their
// product. Each place reached so (meets_others) is searched once; later arrivals find its
// verdict here.
//
// A verdict must give what the search itself would have given. Where two readings fit, the
// search tries the other when the first leads nowhere, a bounded number of times per start
// (kAlternatives); so a place whose whole search tried every alternative it met is dead
// however many remain, and spends as many of them as it met ("encounters"). A place searched
// while none remained is dead only for a search with none left.
class DeadEnds {
 public:
  static constexpr std::int64_t kOnlyWithoutAlternatives = -1;

  std::optional<std::int64_t> find(std::size_t value, Point point) const {
    const auto found = dead_.find(key(value, point));
    if (found == dead_.end()) return std::nullopt;
    return found->second;
  }

  void add(std::size_t value, Point point, std::int64_t encounters) {
    // Only a cache: past its size it starts again, which costs time and changes no verdict.
    if (dead_.size() >= kMaxPlaces) dead_.clear();
    auto [place, added] = dead_.try_emplace(key(value, point), encounters);
    if (!added && place->second == kOnlyWithoutAlternatives) place->second = encounters;
  }

 private:
  static constexpr std::size_t kMaxPlaces = std::size_t{1} << 18;
  struct Key {
    std::size_t value, at, matched;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::size_t hash = key.at * 0x9E3779B97F4A7C15ULL;
      hash ^= key.matched + 0x7F4A7C15ULL + (hash << 6) + (hash >> 2);
      hash ^= key.value + 0x165667B1ULL + (hash << 6) + (hash >> 2);
      return hash;
    }
  };
  static Key key(std::size_t value, Point point) { return {value, point.at, point.matched}; }
  std::unordered_map<Key, std::int64_t, KeyHash> dead_;
};

// Where the secret ends when it is written at `start` in any mix of the readings above, or
// nullopt. Where two readings both fit, the other is tried when the first leads nowhere (a
// bounded number of times: a secret holds few of the characters that allow two), the one
// found last tried first. `value` names the secret in `dead`. `frames` is the caller's, so a
// search tried at almost every place of a text allocates nothing.
struct SearchFrame {
  Point point;
  std::array<Point, 6> alternatives;
  std::size_t untried = 0;  // alternatives[0, untried) are left, the last tried first
  bool meeting = false;     // reached where searches from other places meet it
  std::int64_t encounters_before = 0;
  std::int64_t refusals_before = 0;
};

std::optional<std::size_t> secret_end(std::string_view text, std::size_t start,
                                      std::string_view secret, RunEnds& runs, std::size_t value,
                                      DeadEnds* dead, std::vector<SearchFrame>& frames) {
  constexpr std::int64_t kAlternatives = 64;
  std::int64_t alternatives_left = kAlternatives;
  std::int64_t encounters = 0;  // places where another reading fitted too
  std::int64_t refusals = 0;    // of those, the ones met with none left to try
  std::array<Reading, 6> readings{};
  frames.clear();

  // The place is searched unless a verdict says how that search ends: true when it is known
  // to lead nowhere (its alternatives spent as its search would spend them).
  const auto known_dead = [&](Point point, bool meeting) {
    if (dead == nullptr || !meeting) return false;
    const auto verdict = dead->find(value, point);
    if (!verdict) return false;
    if (*verdict == DeadEnds::kOnlyWithoutAlternatives) {
      if (alternatives_left > 0) return false;
      // What it would meet is not known: the places searched before it count as cut short.
      ++refusals;
      return true;
    }
    const std::int64_t tried = std::clamp<std::int64_t>(alternatives_left, 0, *verdict);
    refusals += *verdict - tried;
    encounters += *verdict;
    alternatives_left = std::max<std::int64_t>(alternatives_left - *verdict, -1);
    return true;
  };

  Point point{start, 0};
  bool meeting = false;
  while (true) {
    // Down the first fitting reading from `point`, a frame for each place that has an
    // alternative to try or a verdict to leave.
    bool descending = !known_dead(point, meeting);
    while (descending) {
      if (point.matched == secret.size()) return point.at;
      SearchFrame frame;
      frame.point = point;
      frame.meeting = meeting;
      frame.encounters_before = encounters;
      frame.refusals_before = refusals;
      std::optional<Reading> first;
      if (point.at < text.size()) {
        const auto wanted = static_cast<unsigned char>(secret[point.matched]);
        const std::size_t count = readings_at(text, point.at, runs, readings);
        for (std::size_t i = 0; i < count; ++i) {
          if (readings[i].byte != wanted) continue;
          if (!first) {
            first = readings[i];
            continue;
          }
          ++encounters;
          if (alternatives_left-- > 0) {
            frame.alternatives[frame.untried++] = {point.at + readings[i].length,
                                                   point.matched + 1};
          } else {
            ++refusals;
          }
        }
      }
      if (frame.meeting || frame.untried > 0) frames.push_back(frame);
      if (!first) break;
      meeting = meets_others(text, point.at, first->length);
      point = {point.at + first->length, point.matched + 1};
      descending = !known_dead(point, meeting);
    }
    // Back up to the nearest frame with an alternative left; every frame passed is dead.
    while (!frames.empty() && frames.back().untried == 0) {
      const SearchFrame& done = frames.back();
      if (dead != nullptr && done.meeting) {
        dead->add(value, done.point,
                  refusals == done.refusals_before ? encounters - done.encounters_before
                                                   : DeadEnds::kOnlyWithoutAlternatives);
      }
      frames.pop_back();
    }
    if (frames.empty()) return std::nullopt;
    SearchFrame& frame = frames.back();
    point = frame.alternatives[--frame.untried];
    meeting = meets_others(text, frame.point.at, point.at - frame.point.at);
  }
}

// Whether a secret starting with `first` could be written at `at`, given the readings there:
// the cheap test before the full one.
bool may_start(std::span<const Reading> readings, char first) {
  return std::any_of(readings.begin(), readings.end(), [&](const Reading& reading) {
    return reading.byte == static_cast<unsigned char>(first);
  });
}

// mask_signing_secrets, or nullopt when `stop` is requested before it is done.
// For a text cut short, `reaching` is set to where, in the result, the first value of
// either kind that runs to the cut is named (npos when none does).
std::optional<std::string> mask_names(std::string_view text, const std::stop_token& stop,
                                      std::size_t* reaching = nullptr) {
  CutText pairs_cut;
  auto pairs_masked = replace_secret_values(text, secret_pair(), PairValueEnd(), stop,
                                            reaching != nullptr ? &pairs_cut : nullptr);
  if (!pairs_masked) return std::nullopt;
  CutText elements_cut{.tracked = pairs_cut.reaching};
  auto masked = replace_secret_values(*pairs_masked, secret_element(), element_value_end, stop,
                                      reaching != nullptr ? &elements_cut : nullptr);
  if (reaching != nullptr) *reaching = std::min(elements_cut.reaching, elements_cut.tracked);
  return masked;
}

}  // namespace

SigningSecrets SigningSecrets::of_address(std::string_view url) {
  SigningSecrets secrets;
  auto parsed = parse_absolute_url(url);
  if (!parsed || !parsed->query) return secrets;
  std::string_view rest = *parsed->query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view written = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto pairs = parse_form_urlencoded(written);
    if (pairs.empty()) continue;
    const auto& [name, value] = pairs.front();
    if (!RE2::FullMatch(name, secret_name()) && strings::to_ascii_lower(name) != "sig") continue;
    const std::size_t equals = written.find('=');
    if (equals != std::string_view::npos) secrets.add(std::string(written.substr(equals + 1)));
    secrets.add(value);
    if (const std::size_t slash = value.find('/'); slash != std::string::npos) {
      secrets.add(value.substr(0, slash));
    }
  }
  return secrets;
}

void SigningSecrets::add_header(std::string_view name, std::string_view value) {
  const std::string_view trimmed = strings::trim(name);
  if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), secret_name()) &&
      strings::to_ascii_lower(trimmed) != "authorization") {
    return;
  }
  value = strings::trim(value);
  add(std::string(value));
  // "Bearer <token>": the token alone too.
  if (const std::size_t blank = value.rfind(' '); blank != std::string_view::npos) {
    add(std::string(value.substr(blank + 1)));
  }
}

void SigningSecrets::add(std::string value) {
  if (value.size() < MIN_VALUE_BYTES ||
      std::find(values_.begin(), values_.end(), value) != values_.end()) {
    return;
  }
  auto place = std::find_if(values_.begin(), values_.end(),
                            [&](const std::string& known) { return known.size() < value.size(); });
  values_.insert(place, std::move(value));
}

std::string SigningSecrets::mask(std::string_view text) const {
  return mask_start(text, std::string_view::npos).text;
}

SigningSecrets::MaskedStart SigningSecrets::mask_start(std::string_view text, std::size_t keep,
                                                       const std::stop_token& stop) const {
  return masked_start(text, keep, stop, true);
}

SigningSecrets::MaskedStart SigningSecrets::masked_start(std::string_view text, std::size_t keep,
                                                         const std::stop_token& stop,
                                                         bool remember_dead_ends) const {
  // A value the names mark that runs up to the cut could be one to hide, or longer, with
  // more text. Named at or after `keep`, it is left out: the text given ends where it is
  // named. Named before, the cut moves on, twice as far each time, until no such value is.
  constexpr std::size_t kLeastGrowth = 4096;
  const std::size_t wanted = keep;
  while (true) {
    auto known = mask_known_values(text, keep, stop, remember_dead_ends);
    if (!known) return {};
    std::size_t reaching = std::string_view::npos;
    const bool whole = known->second == text.size();
    auto masked = mask_names(known->first, stop, whole ? nullptr : &reaching);
    if (!masked) return {};
    if (whole || reaching == std::string_view::npos) return {std::move(*masked), whole};
    if (reaching >= wanted) {
      masked->resize(std::min(masked->size(), reaching));
      return {std::move(*masked), false};
    }
    keep = std::max(keep, known->second) > text.size() / 2
               ? text.size()
               : std::max({keep, known->second, kLeastGrowth}) * 2;
  }
}

std::optional<std::pair<std::string, std::size_t>> SigningSecrets::mask_known_values(
    std::string_view text, std::size_t keep, const std::stop_token& stop,
    bool remember_dead_ends) const {
  // How often a long masking looks whether it is to stop.
  constexpr std::size_t kStopCheckBytes = 256;
  std::string out;
  out.reserve(std::min(text.size(), keep));
  RunEnds runs(text);
  DeadEnds dead;
  std::vector<SearchFrame> frames;
  std::size_t copied = 0;
  std::size_t at = 0;
  std::size_t next_stop_check = 0;
  std::array<Reading, 6> readings{};
  // Both what is read and what is written (masked or not yet copied) reach `keep` before it
  // stops; a value that starts before then is still read to its end.
  while (at < text.size() && (at < keep || out.size() + (at - copied) < keep)) {
    if (at >= next_stop_check) {
      if (stop.stop_requested()) return std::nullopt;
      next_stop_check = at + kStopCheckBytes;
    }
    const std::span<const Reading> first_readings(readings.data(),
                                                  readings_at(text, at, runs, readings));
    std::optional<std::size_t> end;
    for (std::size_t value = 0; value < values_.size(); ++value) {
      if (!may_start(first_readings, values_[value].front())) continue;
      end = secret_end(text, at, values_[value], runs, value, remember_dead_ends ? &dead : nullptr,
                       frames);
      if (end) break;
    }
    if (!end) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(kMasked);
    copied = at = *end;
  }
  out.append(text.substr(copied, at - copied));
  return std::pair{std::move(out), at};
}

std::string mask_signing_secrets(std::string_view text) {
  return *mask_names(text, {});
}

}  // namespace framewell::http_client
