// JSON for the agent: a strict reader that refuses duplicate object keys, typed readers
// whose failure texts read like the server's own serde messages ("invalid type: string
// \"x\", expected u64", "missing field `name`"), and writers that never throw on text
// that is not valid UTF-8.
//
// `Json` keeps object members sorted by name (dynamic values); `OrderedJson` keeps them
// in insertion order (fixed-order records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace framewell::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole document; any object with a key given twice, at any depth, is refused.
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Parses a whole document; a repeated key keeps its last value.
Result<Json> parse(std::string_view text);

// Parses a whole document refusing a key given twice, except in the objects that sit at
// `lenient_depth` (the top-level object is at depth 1; arrays do not count), where a
// repeated key keeps its last value: for files whose maps may name an entry twice while
// their records may not name a field twice. Linear in the document's size.
Result<Json> parse_strict_except_at_depth(std::string_view text, std::size_t lenient_depth);

// How serde names an unexpected value: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string describe_value(const Json& value);
// "invalid type: <describe_value>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: integer `-1`, expected u64"
std::string invalid_value(const Json& value, std::string_view expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);

// Text quoted the way a debug line and describe_value quote it: in double quotes, with
// \" \\ \n \r \t \0 escaped and invisible or control code points written as \u{..}.
// Invalid UTF-8 is replaced with U+FFFD first.
std::string debug_quoted(std::string_view text);

// Typed readers of one value. Integers are range-checked: a negative number is an
// invalid value for u64, a number above i64's range an invalid value for i64, and a
// floating-point number is an invalid type for both.
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<double> read_f64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);

// Field readers of an object. `required` fails with missing_field when the key is absent;
// `optional` gives nullopt for an absent key or null.
template <typename T>
using FieldReader = Result<T> (*)(const Json&);

template <typename T>
Result<T> required(const Json& object, std::string_view name, FieldReader<T> reader) {
  if (!object.is_object()) return fail(invalid_type(object, "struct"));
  auto it = object.find(name);
  if (it == object.end()) return fail(missing_field(name));
  return reader(*it);
}

template <typename T>
Result<std::optional<T>> optional(const Json& object, std::string_view name,
                                  FieldReader<T> reader) {
  if (!object.is_object()) return fail(invalid_type(object, "struct"));
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto value = reader(*it);
  if (!value) return fail(std::move(value.error()));
  return std::optional<T>{std::move(*value)};
}

// An optional value as a record field: the value, or null when absent.
template <typename T>
OrderedJson value_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Replaces every invalid UTF-8 sequence with U+FFFD, as a lossy decoder would.
std::string to_valid_utf8(std::string_view bytes);

// Compact and indented (two spaces) text. Invalid UTF-8 inside strings is replaced with
// U+FFFD; non-finite numbers are written as null.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace framewell::json
