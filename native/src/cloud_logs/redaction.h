// Redaction of log messages before they leave the machine or reach a log file: first the
// remembered secrets (exact texts: tokens, API keys), then a fixed list of patterns for
// secrets nobody remembered (bearer tokens, JSON Web Tokens, secret-bearing names, the
// query and user information of addresses).
//
// The patterns run on RE2, so redaction takes time linear in the message whatever it
// holds: a hostile line cannot stall the thread that logs it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace framewell::cloud_logs::redact {

inline constexpr std::string_view REDACTED = "[REDACTED]";

struct Pattern {
  std::unique_ptr<RE2> expression;
  // The expression's first group on its own, matched from the start of a match. Finding
  // a group inside a long match is slow in RE2 (it needs its NFA); the bounds of the
  // match and an anchored match of the group alone both run on the fast DFA. Each
  // group here is followed by text it cannot take, so its greedy match is the group.
  std::unique_ptr<RE2> group;
  // Literal text, except that "${1}" stands for the group.
  std::string replacement;
  // The expression begins with a word boundary. RE2's `\b` only knows ASCII word
  // characters, so a match it finds right after a non-ASCII letter is set aside.
  bool starts_at_word_boundary;
};

// The five patterns, compiled once on first use, in the order they are applied.
const std::vector<Pattern>& PATTERNS();

// Replaces every occurrence of each secret, in list order, left to right without overlaps.
std::string replace_secrets(std::string_view message, std::span<const std::string> secrets);

// Applies every pattern in turn, each to the result of the one before. Text that is not
// valid UTF-8 is repaired first (invalid bytes become U+FFFD).
std::string apply_patterns(std::string_view message);

// `replace_secrets`, then `apply_patterns`.
std::string redact(std::string_view message, std::span<const std::string> secrets);

// `redact` with the cloud logger's remembered secrets, read under their lock so that a
// secret remembered meanwhile applies to every later message. Before the cloud logger
// exists only the patterns apply.
std::string redact_message(std::string_view message);

}  // namespace framewell::cloud_logs::redact
