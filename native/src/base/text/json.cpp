#include "base/text/json.h"

#include "base/text/json_byte_order_mark.h"
#include "base/text/json_nesting.h"
#include "base/text/utf8.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <set>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace framewell::json {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest reads well.
std::string without_exception_tag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    auto end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

// Builds the document through nlohmann's DOM builder while remembering the keys of every
// open object, so a repeated key is seen the moment it is read, at any depth. (nlohmann's
// callback parser would do the same with less code, but it walks every earlier member of
// the parent object each time an object closes: quadratic in a map of records.)
template <typename BasicJson>
class CheckedDomBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  // `lenient_depth` names the object depth (top level 1) whose repeated keys are let
  // through; 0 lets none through.
  CheckedDomBuilder(BasicJson& result, bool refuse_duplicate_keys, std::size_t lenient_depth = 0)
      : dom_(result, false),
        refuse_duplicate_keys_(refuse_duplicate_keys),
        lenient_depth_(lenient_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t size) {
    if (!enter()) return false;
    if (refuse_duplicate_keys_) open_objects_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(string_t& name) {
    if (refuse_duplicate_keys_ && open_objects_.size() != lenient_depth_ &&
        !open_objects_.back().insert(name).second) {
      return refuse(fmt::format("duplicate field `{}`", name));
    }
    return dom_.key(name);
  }
  bool end_object() {
    nesting_.leave();
    if (refuse_duplicate_keys_) open_objects_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!enter()) return false;
    return dom_.start_array(size);
  }
  bool end_array() {
    nesting_.leave();
    return dom_.end_array();
  }

  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& error) {
    return refuse(without_exception_tag(error.what()));
  }

  const std::string& failure() const { return failure_; }

 private:
  bool enter() {
    if (!nesting_.enter()) return refuse(std::string(NESTING_REFUSED));
    return true;
  }
  bool refuse(std::string text) {
    if (failure_.empty()) failure_ = std::move(text);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  bool refuse_duplicate_keys_;
  std::size_t lenient_depth_;
  std::vector<std::set<std::string, std::less<>>> open_objects_;
  Nesting nesting_;
  std::string failure_;
};

template <typename BasicJson>
Result<BasicJson> parse_document(std::string_view text, bool refuse_duplicate_keys,
                                 std::size_t lenient_depth = 0) {
  text = without_byte_order_mark(text);
  // nlohmann skips a mark of its own at the start: a second one must stay refused. No
  // document starts with this byte otherwise.
  if (text.starts_with('\xEF'))
    return fail(std::string("invalid JSON: a second or broken byte-order mark"));
  try {
    BasicJson result;
    CheckedDomBuilder<BasicJson> builder(result, refuse_duplicate_keys, lenient_depth);
    bool complete = BasicJson::sax_parse(text.begin(), text.end(), &builder);
    if (!complete) {
      return fail(builder.failure().empty() ? std::string("invalid JSON") : builder.failure());
    }
    return result;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing of the text: a caller that took it for malformed
    // could replace a good file with an empty one.
    throw;
  } catch (const std::exception& error) {
    return fail(without_exception_tag(error.what()));
  }
}

// Writes a double the way the server's JSON library does (the "ryu" shortest form): plain
// digits with ".0" for whole numbers up to 16 digits, "0.000123" down to 1e-5, otherwise
// "1e20" / "1.5e-7".
std::string format_float(double value) {
  if (!std::isfinite(value)) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
  }
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";

  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)error;  // 64 bytes always hold a shortest double.
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  auto exponent_text = scientific.substr(e + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  const int k = point - length;    // value = digits * 10^k
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", point - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

bool in(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last;
}

// Code points that a Rust `{:?}` of a string writes as `\u{..}`: controls, separators
// other than the ASCII space, invisible format characters, private use, non-characters
// and the common combining marks.
bool escaped_in_debug_text(char32_t c) {
  return c < 0x20 || in(c, 0x7F, 0x9F) || c == 0xA0 || c == 0xAD || in(c, 0x300, 0x36F) ||
         in(c, 0x600, 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 ||
         c == 0x180E || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x2000, 0x200F) ||
         in(c, 0x2028, 0x202F) || in(c, 0x205F, 0x2064) || in(c, 0x2066, 0x206F) ||
         in(c, 0x20D0, 0x20FF) || c == 0x3000 || in(c, 0xE000, 0xF8FF) || in(c, 0xFE00, 0xFE0F) ||
         in(c, 0xFE20, 0xFE2F) || c == 0xFEFF || in(c, 0xFFF0, 0xFFFB) || in(c, 0xFFFE, 0xFFFF) ||
         in(c, 0xE0000, 0xE01EF) || in(c, 0xF0000, 0x10FFFF);
}

template <typename BasicJson>
std::string dump(const BasicJson& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here; an empty document is better than a thrown exception.
    return "null";
  }
}

template <typename Integer>
Result<Integer> read_integer(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      return fail(invalid_value(value, expected));
    }
    return static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < 0) {
      if constexpr (std::is_unsigned_v<Integer>) {
        return fail(invalid_value(value, expected));
      } else {
        if (number < std::numeric_limits<Integer>::min()) {
          return fail(invalid_value(value, expected));
        }
      }
    } else if (static_cast<std::uint64_t>(number) >
               static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      return fail(invalid_value(value, expected));
    }
    return static_cast<Integer>(number);
  }
  return fail(invalid_type(value, expected));
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_document<Json>(text, true);
}

Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return parse_document<OrderedJson>(text, true);
}

Result<Json> parse(std::string_view text) {
  return parse_document<Json>(text, false);
}

Result<Json> parse_strict_except_at_depth(std::string_view text, std::size_t lenient_depth) {
  return parse_document<Json>(text, true, lenient_depth);
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string debug_quoted(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  std::string out = "\"";
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t start = position;
    char32_t c = utf8::next(text, position);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (escaped_in_debug_text(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, start, position - start);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::uint64_t> read_u64(const Json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

Result<std::int64_t> read_i64(const Json& value) {
  return read_integer<std::int64_t>(value, "i64");
}

Result<std::uint32_t> read_u32(const Json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}

Result<double> read_f64(const Json& value) {
  // Integers are accepted as numbers too; only the kind of value matters here.
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // A broken sequence is replaced as a whole up to the first byte that cannot continue
    // it (its "maximal subpart"); that byte is then read afresh.
    const utf8::Sequence sequence = utf8::decode_at(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += REPLACEMENT;
    }
    i += sequence.length;
  }
  return out;
}

std::string dump_compact(const Json& value) {
  return dump(value, -1);
}
std::string dump_compact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string dump_pretty(const Json& value) {
  return dump(value, 2);
}
std::string dump_pretty(const OrderedJson& value) {
  return dump(value, 2);
}

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

}  // namespace framewell::json
