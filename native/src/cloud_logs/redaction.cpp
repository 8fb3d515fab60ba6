#include "cloud_logs/redaction.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text/json.h"
#include "cloud_logs/cloud_logs.h"

namespace framewell::cloud_logs::redact {

namespace {

// RE2's `\s` is ASCII only, so a token after "Bearer" and a no-break space would slip
// through. Every pattern spells out the code points with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string with_white_space(std::string_view expression) {
  std::string out;
  out.reserve(expression.size() + 8 * kWhiteSpace.size());
  for (std::size_t i = 0; i < expression.size(); ++i) {
    if (expression.substr(i, 2) == "\\s") {
      out += kWhiteSpace;
      ++i;
    } else {
      out += expression[i];
    }
  }
  return out;
}

std::unique_ptr<RE2> compile_expression(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  // A long message of tokens and blanks keeps the lazy DFA busy; a larger cache keeps it
  // from falling back to the much slower NFA.
  options.set_max_mem(64 << 20);
  auto compiled = std::make_unique<RE2>(with_white_space(expression), options);
  // The expressions are fixed; one that does not compile is a programming error that every
  // test run would show at once.
  if (!compiled->ok()) std::abort();
  return compiled;
}

Pattern compile(std::string_view expression, std::string_view group, std::string replacement) {
  bool boundary = expression.find("\\b") != std::string_view::npos;
  return Pattern{compile_expression(expression),
                 group.empty() ? nullptr : compile_expression(group), std::move(replacement),
                 boundary};
}

std::vector<Pattern> compile_all() {
  std::vector<Pattern> patterns;
  // `\s` below is rewritten into the Unicode class; inside a class it joins that class.
  // A bearer token; the word and the white space after it stay.
  patterns.push_back(
      compile(R"((?i)\b(Bearer[\s]+)[^\s"',;}]+)", R"((?i)Bearer[\s]+)", "${1}[REDACTED]"));
  // A three-part base64url token (a JSON Web Token).
  patterns.push_back(
      compile(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "", "[REDACTED]"));
  // The value after a secret-bearing name and a colon or equals sign, also inside JSON.
  patterns.push_back(compile(
      R"((?i)((?:access_token|refresh_token|api[_-]?key|authorization|password|secret)[\s]*["']?[\s]*[:=][\s]*["']?)[^\s"',;}]+)",
      R"((?i)(?:access_token|refresh_token|api[_-]?key|authorization|password|secret)[\s]*["']?[\s]*[:=][\s]*["']?)",
      "${1}[REDACTED]"));
  // The query and fragment of an address.
  patterns.push_back(compile(R"((https?://[^\s"<>?#]+)[?#][^\s"<>]*)", R"(https?://[^\s"<>?#]+)",
                             "${1}?[REDACTED]"));
  // The user information of an address.
  patterns.push_back(compile(R"((https?://)[^/@\s"<>]+@)", R"(https?://)", "${1}[REDACTED]@"));
  return patterns;
}

// A Unicode word character as a Unicode-aware `\b` sees it: letters, marks, decimal and
// letter numbers, connector punctuation and the joiners.
const RE2& unicode_word_character() {
  static const RE2 expression(R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])");
  return expression;
}

// True when the code point that ends at `end` is a non-ASCII word character. ASCII ones
// were already judged by RE2.
bool non_ascii_word_character_before(std::string_view text, std::size_t end) {
  if (end == 0 || static_cast<unsigned char>(text[end - 1]) < 0x80) return false;
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
    --begin;
  return RE2::FullMatch(text.substr(begin, end - begin), unicode_word_character());
}

void append_replacement(std::string& out, std::string_view replacement, std::string_view group) {
  static constexpr std::string_view kGroup = "${1}";
  std::size_t position = 0;
  while (position < replacement.size()) {
    std::size_t found = replacement.find(kGroup, position);
    if (found == std::string_view::npos) {
      out.append(replacement.substr(position));
      return;
    }
    out.append(replacement.substr(position, found - position));
    out.append(group);
    position = found + kGroup.size();
  }
}

std::string replace_matches(const Pattern& pattern, const std::string& text) {
  const re2::StringPiece input(text);
  re2::StringPiece whole;
  re2::StringPiece group;

  std::string out;
  bool replaced = false;
  std::size_t copied = 0;  // text before this is already in `out`
  std::size_t search_from = 0;
  while (search_from <= text.size() &&
         pattern.expression->Match(input, search_from, text.size(), RE2::UNANCHORED, &whole, 1)) {
    const std::size_t begin = static_cast<std::size_t>(whole.data() - text.data());
    const std::size_t end = begin + whole.size();
    if (pattern.starts_at_word_boundary && non_ascii_word_character_before(text, begin)) {
      search_from = begin + 1;
      continue;
    }
    group = re2::StringPiece();
    if (pattern.group) pattern.group->Match(input, begin, end, RE2::ANCHOR_START, &group, 1);
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text, copied, begin - copied);
    append_replacement(out, pattern.replacement, std::string_view(group.data(), group.size()));
    copied = end;
    // None of the patterns matches empty text, so the search always moves on.
    search_from = end > begin ? end : end + 1;
  }
  if (!replaced) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

const std::vector<Pattern>& PATTERNS() {
  static const std::vector<Pattern> patterns = compile_all();
  return patterns;
}

std::string replace_secrets(std::string_view message, std::span<const std::string> secrets) {
  std::string text(message);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t found = text.find(secret);
    if (found == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    while (found != std::string::npos) {
      out.append(text, copied, found - copied);
      out.append(REDACTED);
      copied = found + secret.size();
      found = text.find(secret, copied);
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string apply_patterns(std::string_view message) {
  std::string text = json::to_valid_utf8(message);
  for (const Pattern& pattern : PATTERNS()) text = replace_matches(pattern, text);
  return text;
}

std::string redact(std::string_view message, std::span<const std::string> secrets) {
  return apply_patterns(replace_secrets(message, secrets));
}

std::string redact_message(std::string_view message) {
  std::string masked;
  if (auto* logs = LOGGER.get()) {
    // Held during the replacement itself: remember_secret waits for it, so no later
    // message can miss a secret remembered now.
    std::lock_guard lock(logs->secrets.mutex);
    masked = replace_secrets(message, logs->secrets.value);
  } else {
    masked = std::string(message);
  }
  return apply_patterns(masked);
}

}  // namespace framewell::cloud_logs::redact
