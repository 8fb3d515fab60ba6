/*
 * Cuts JSON text into members or elements while leaving each value as written, and later puts such
 * texts back into serialized JSON. Reading goes through `walk`, which finds where each key and
 * value ends and hands them to a callback; the values are views into the caller's text. Writing
 * takes two steps in order: `add` stores a placeholder in the object and remembers the text under
 * an index, then a dump serializes the object and swaps each placeholder for the text at its
 * index.
 */
#include "sync/telemetry/unknown_members.h"

#include <algorithm>
#include <charconv>

#include "base/ids.h"
#include "base/text/json_byte_order_mark.h"

namespace framewell::sync::telemetry {

namespace {

constexpr std::string_view kCut = "Telemetry queue text could not be cut into its members";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Where the string opening at `at` ends (one past its closing quote).
Result<std::size_t> string_end(std::string_view text, std::size_t at) {
  // A backslash skips the character after it, so an escaped quote does not end the string:
  // `"a\"b"` opened at 0 gives 6. A backslash at the very end runs past the text and fails.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return fail(std::string(kCut));
}

// Where the value starting at `at` ends. Nested values are walked with a counter, not by
// recursion: the depth is whatever the file holds.
Result<std::size_t> value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return fail(std::string(kCut));
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      // Strings are passed whole, so a bracket inside one does not change the depth: `{"a":"}"}`
      // ends at 9, not at 7.
      if (c == '"') {
        auto end = string_end(text, at);
        if (!end) return end;
        at = *end;
        continue;
      }
      if (c == '{' || c == '[') {
        // The first character is an opening bracket, so the depth is at least 1 before a closing
        // one is met and the decrement cannot wrap.
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return fail(std::string(kCut));
  }
  // Numbers, `true`, `false` and `null` run to the next blank, comma or closing bracket.
  while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']')
    ++at;
  return at;
}

// The key is decoded and owned, and stays empty for array elements; the value is a raw view.
struct Member {
  std::string key;
  std::string_view value;
};

Result<std::string> key_of(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto decoded = json::parse(quoted);
  if (!decoded || !decoded->is_string()) return fail(std::string(kCut));
  return decoded->get<std::string>();
}

// Calls `each` with every member of the object (or element of the array) written at
// `text`, which opens with `open` and closes with `close`.
template <typename Each>
Result<void> walk(std::string_view text, char open, char close, bool keyed, Each each) {
  // The strict reader skips a leading byte-order mark by the same rule: a text it read is
  // cut here too. (A value cut out of the document never starts with one.)
  text = json::without_byte_order_mark(text);
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != open) return fail(std::string(kCut));
  at = skip_blanks(text, at + 1);
  if (at < text.size() && text[at] == close) return {};
  while (at < text.size()) {
    std::string key;
    if (keyed) {
      auto key_end = string_end(text, at);
      // `string_end` does not look at the character it starts on, so the opening quote is checked
      // here.
      if (!key_end || text[at] != '"') return fail(std::string(kCut));
      auto name = key_of(text.substr(at, *key_end - at));
      if (!name) return fail(std::move(name.error()));
      key = std::move(*name);
      at = skip_blanks(text, *key_end);
      if (at >= text.size() || text[at] != ':') return fail(std::string(kCut));
      at = skip_blanks(text, at + 1);
    }
    auto end = value_end(text, at);
    if (!end) return fail(std::move(end.error()));
    each(Member{std::move(key), text.substr(at, *end - at)});
    at = skip_blanks(text, *end);
    if (at < text.size() && text[at] == close) return {};
    if (at >= text.size() || text[at] != ',') return fail(std::string(kCut));
    at = skip_blanks(text, at + 1);
  }
  return fail(std::string(kCut));
}

}  // namespace

Result<UnknownMembers> read_unknown_members(std::string_view object_text,
                                            std::span<const std::string_view> known) {
  UnknownMembers members;
  auto walked = walk(object_text, '{', '}', true, [&](Member member) {
    // Unknown keys that repeat are all kept, and the values are copied, so the result does not
    // depend on `object_text`.
    if (std::find(known.begin(), known.end(), member.key) == known.end())
      members.push_back({std::move(member.key), std::string(member.value)});
  });
  if (!walked) return fail(std::move(walked.error()));
  return members;
}

Result<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  std::string_view found;
  auto walked = walk(object_text, '{', '}', true, [&](Member member) {
    // The last of several equal keys wins: `{"a":1,"a":2}` gives `2`. The walk still runs to the
    // end, so a failure after the match fails the call.
    if (member.key == key) found = member.value;
  });
  if (!walked) return fail(std::move(walked.error()));
  return found;
}

Result<std::vector<std::string_view>> array_elements(std::string_view array_text) {
  std::vector<std::string_view> elements;
  auto walked =
      walk(array_text, '[', ']', false, [&](Member element) { elements.push_back(element.value); });
  if (!walked) return fail(std::move(walked.error()));
  return elements;
}

UnknownMembersWriter::UnknownMembersWriter()
    : marker_("\x01unknown-member:" + ids::new_uuid_v4() + ":") {}

void UnknownMembersWriter::add(json::OrderedJson& object, const UnknownMembers& members) {
  for (const UnknownMember& member : members) add(object, member.key, member.value_text);
}

void UnknownMembersWriter::add(json::OrderedJson& object, const std::string& key,
                               std::string_view value_text) {
  // The size before the push is the index the new text will get.
  object[key] = marker_ + std::to_string(texts_.size());
  texts_.push_back(value_text);
}

// Inserted texts keep their own spacing and are not indented again.
std::string UnknownMembersWriter::dump_pretty(const json::OrderedJson& value) const {
  return replaced(json::dump_pretty(value));
}

std::string UnknownMembersWriter::dump_compact(const json::OrderedJson& value) const {
  return replaced(json::dump_compact(value));
}

std::string UnknownMembersWriter::replaced(std::string text) const {
  if (texts_.empty()) return text;
  // The writer escapes the marker's control character; the placeholder is the quoted string.
  const std::string opening = "\"\\u0001" + marker_.substr(1);
  std::string out;
  out.reserve(text.size());
  // `from` is where the uncopied rest begins. The search runs over the serialized text, not over
  // `out`, so inserted texts are never scanned for placeholders.
  std::size_t from = 0;
  for (std::size_t at = text.find(opening); at != std::string::npos;
       at = text.find(opening, from)) {
    const std::size_t digits = at + opening.size();
    std::size_t index = 0;
    const auto [end, error] =
        std::from_chars(text.data() + digits, text.data() + text.size(), index);
    // The end is tested before `*end` is read. Anything but an index in range followed by a quote
    // stops the replacing, and the rest is copied as it stands.
    if (error != std::errc() || end == text.data() + text.size() || *end != '"' ||
        index >= texts_.size())
      break;
    // Both quotes of the placeholder are dropped, so a text `1E1` comes out as a bare number.
    out.append(text, from, at - from);
    out.append(texts_[index]);
    from = static_cast<std::size_t>(end - text.data()) + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace framewell::sync::telemetry
