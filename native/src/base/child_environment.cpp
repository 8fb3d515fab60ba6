/*
 * Decides by name alone which NAME=value entries a started program gets. child_environment cuts
 * each entry at its first '=' and passes the name to holds_secret, which breaks it into upper-case
 * parts and tests each part's ending. The values are not looked at.
 */
#include "base/child_environment.h"

#include <algorithm>

extern char** environ;

namespace framewell::environment {

namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool part_names_a_secret(std::string_view upper_part) {
  // The plural is tried without its S, so KEYS is tested as KEY. The whole part is still tested
  // below, because PASS itself ends in S and would be cut to PAS.
  if (upper_part.ends_with('S')) {
    const std::string_view singular = upper_part.substr(0, upper_part.size() - 1);
    if (std::ranges::any_of(SECRET_NAME_WORDS,
                            [&](std::string_view word) { return singular.ends_with(word); })) {
      return true;
    }
  }
  return std::ranges::any_of(SECRET_NAME_WORDS,
                             [&](std::string_view word) { return upper_part.ends_with(word); });
}

}  // namespace

bool holds_secret(std::string_view name) {
  if (std::ranges::find(AGENT_SECRET_VARIABLES, name) != AGENT_SECRET_VARIABLES.end()) return true;
  std::string part;
  // Runs one step past the last character so that the final part is tested too: in DB_PASS, DB is
  // tested at the underscore and PASS at i == 7.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && is_ascii_alphanumeric(name[i])) {
      part.push_back(to_upper(name[i]));
      continue;
    }
    if (part_names_a_secret(part)) return true;
    part.clear();
  }
  return false;
}

std::vector<std::string> child_environment(const char* const* entries) {
  std::vector<std::string> kept;
  if (entries == nullptr) return kept;
  for (; *entries != nullptr; ++entries) {
    const std::string_view entry(*entries);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    if (holds_secret(entry.substr(0, equals))) continue;
    kept.emplace_back(entry);
  }
  return kept;
}

std::vector<std::string> child_environment() {
  return child_environment(environ);
}

std::vector<char*> as_environment_block(std::vector<std::string>& entries) {
  std::vector<char*> block;
  block.reserve(entries.size() + 1);
  for (std::string& entry : entries) block.push_back(entry.data());
  block.push_back(nullptr);
  return block;
}

}  // namespace framewell::environment
