// Members of the queue file's records that this version does not know, kept as the text
// they were written with. A newer version may add keys to its records; reading them into
// our own values and writing those back would change them (a number past 64 bits, or one
// written as 1E1, comes back as another number), so they are carried as their original
// text and written back unchanged, after the keys this version writes.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::sync::telemetry {

struct UnknownMember {
  std::string key;
  // The value exactly as the file wrote it.
  std::string value_text;

  bool operator==(const UnknownMember&) const = default;
};
using UnknownMembers = std::vector<UnknownMember>;

// The members of the object written as `object_text` whose keys are not in `known`, in
// the file's order. The text must already have passed the strict reader: this only cuts
// it, and fails on what that reader would have refused.
Result<UnknownMembers> read_unknown_members(std::string_view object_text,
                                            std::span<const std::string_view> known);
inline Result<UnknownMembers> read_unknown_members(std::string_view object_text,
                                                   std::initializer_list<std::string_view> known) {
  return read_unknown_members(object_text, std::span(known.begin(), known.size()));
}
// The value text of member `key` of the object written as `object_text`; empty when absent.
Result<std::string_view> member_text(std::string_view object_text, std::string_view key);
// The texts of the elements of the array written as `array_text`.
Result<std::vector<std::string_view>> array_elements(std::string_view array_text);

// Writes records holding values kept as their text: each is added to its object as a
// placeholder that `dump_pretty` or `dump_compact` replaces with the original text. The texts
// are not copied: they must outlive the writer's dump.
class UnknownMembersWriter {
 public:
  UnknownMembersWriter();
  void add(json::OrderedJson& object, const UnknownMembers& members);
  // One member, `key`, whose value is `value_text` as it stands.
  void add(json::OrderedJson& object, const std::string& key, std::string_view value_text);
  // json::dump_pretty or json::dump_compact of `value`, placeholders replaced.
  std::string dump_pretty(const json::OrderedJson& value) const;
  std::string dump_compact(const json::OrderedJson& value) const;

 private:
  std::string replaced(std::string text) const;

  // Unique to this writer, so no text of a record can pass for a placeholder.
  std::string marker_;
  std::vector<std::string_view> texts_;
};

}  // namespace framewell::sync::telemetry
