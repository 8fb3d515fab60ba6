/*
 * Splits a policy at its semicolons into trimmed directives, appends each hash to the directive of
 * its kind and joins the result with "; ". Spacing and empty pieces are normalised on the way,
 * even without hashes.
 */
#include "platform/shell/content_policy.h"

#include <vector>

namespace framewell::platform::shell {

namespace {

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find(' '));
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::vector<std::string> directives;
  // An end at policy.size() moves start one past it, which ends the loop. A trailing ";" yields
  // one empty piece, which is dropped.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    while (directive.ends_with(' ')) directive.remove_suffix(1);
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  for (const CspHash& hash : hashes) {
    if (hash.source.empty()) continue;
    std::string_view wanted = hash.kind == CspHashKind::script ? "script-src" : "style-src";
    bool added = false;
    for (auto& directive : directives) {
      if (directive_name(directive) != wanted) continue;
      directive.append(" ").append(hash.source);
      added = true;
      break;
    }
    // The new directive joins the list, so the next hash of this kind is appended to it.
    if (!added) directives.push_back(std::string(wanted) + " " + std::string(hash.source));
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace framewell::platform::shell
