/*
 * Exercises the JSON helpers from outside: text or a hand-built value goes in, and the value read,
 * the exact failure text or the written text is compared. The bulk of it is tables of named or
 * quoted cases walked by a loop, with SCOPED_TRACE naming the row that failed. `parsed` turns
 * document text into the values that the typed and field readers are given, and the `as_...`
 * constants let readers of different types sit in one table. The malformed UTF-8 rows in
 * `LOSSY_CASES` are shared by the test of the replacement function and the test of the writers, so
 * both are held to the same replacements.
 */
#include "base/text/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json_byte_order_mark.h"
#include "base/text/json_nesting.h"

namespace framewell::json {
namespace {

// Runs one typed reader and keeps only whether it failed and why, so one table covers them all.
template <auto Reader>
Result<std::string> outcome(const Json& value) {
  auto result = Reader(value);
  if (!result) return fail(result.error());
  return std::string("ok");
}
// These are plain function pointers of one type, `Result<std::string> (*)(const Json&)`, which is
// what the table's `read` column holds. The readers themselves return different result types and
// could not share that column.
constexpr auto as_u64 = outcome<read_u64>;
constexpr auto as_i64 = outcome<read_i64>;
constexpr auto as_u32 = outcome<read_u32>;
constexpr auto as_f64 = outcome<read_f64>;
constexpr auto as_boolean = outcome<read_bool>;
constexpr auto as_text = outcome<read_string>;

// Goes through the parser that tolerates repeated keys. A function that returns a value cannot use
// ASSERT, so a document that does not parse is recorded as a test failure and the caller carries
// on with a null value.
Json parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value.value_or(Json());
}

TEST(JsonReadersTest, FailureTextsMatchTheServersWording) {
  struct Case {
    const char* document;
    Result<std::string> (*read)(const Json&);
    const char* expected_failure;
  };
  // Two refusals are told apart. A value of the wrong kind is an "invalid type", even when its
  // amount would fit: `1.0` is refused for i64. An integer of the right kind but out of range is
  // an "invalid value": 4294967296 is one above the u32 maximum and 9223372036854775808 one above
  // the i64 maximum, while the rows with the maxima themselves succeed. Floats keep a mark of
  // being floats in the text, so `1e15` is shown as `1000000000000000.0`. A null failure text
  // means the read must succeed.
  const Case cases[] = {
      {R"("x")", as_u64, R"(invalid type: string "x", expected u64)"},
      {R"("say \"hi\"\n\ttab\\")", as_u64,
       R"(invalid type: string "say \"hi\"\n\ttab\\", expected u64)"},
      {R"("caf\u00e9 \u0001 \u00a0 \u200b")", as_u64,
       R"(invalid type: string "café \u{1} \u{a0} \u{200b}", expected u64)"},
      {"5", as_text, "invalid type: integer `5`, expected a string"},
      {"-5", as_text, "invalid type: integer `-5`, expected a string"},
      {"1.5", as_u64, "invalid type: floating point `1.5`, expected u64"},
      {"1.0", as_i64, "invalid type: floating point `1.0`, expected i64"},
      {"-0.0", as_u64, "invalid type: floating point `-0.0`, expected u64"},
      {"1e20", as_u64, "invalid type: floating point `1e20`, expected u64"},
      {"1.5e-7", as_u64, "invalid type: floating point `1.5e-7`, expected u64"},
      {"0.0001", as_u64, "invalid type: floating point `0.0001`, expected u64"},
      {"123456789.25", as_u64, "invalid type: floating point `123456789.25`, expected u64"},
      {"1e15", as_u64, "invalid type: floating point `1000000000000000.0`, expected u64"},
      {"true", as_u64, "invalid type: boolean `true`, expected u64"},
      {"false", as_text, "invalid type: boolean `false`, expected a string"},
      {"null", as_u64, "invalid type: null, expected u64"},
      {"{}", as_u64, "invalid type: map, expected u64"},
      {"[1]", as_text, "invalid type: sequence, expected a string"},
      {R"("1")", as_boolean, R"(invalid type: string "1", expected a boolean)"},
      {R"("1.5")", as_f64, R"(invalid type: string "1.5", expected f64)"},
      {"-1", as_u64, "invalid value: integer `-1`, expected u64"},
      {"-1", as_u32, "invalid value: integer `-1`, expected u32"},
      {"9223372036854775808", as_i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"4294967296", as_u32, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", as_u64, nullptr},
      {"9223372036854775807", as_i64, nullptr},
      {"-9223372036854775808", as_i64, nullptr},
      {"4294967295", as_u32, nullptr},
      {"0", as_u32, nullptr},
      {"7", as_f64, nullptr},
      {"-7", as_f64, nullptr},
      {"false", as_boolean, nullptr},
      {R"("")", as_text, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto result = c.read(parsed(c.document));
    if (c.expected_failure == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT leaves the test here when a read succeeds unexpectedly, so the next line never asks
      // for the error of a result that holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected_failure);
    }
  }
}

TEST(JsonReadersTest, ReturnTheValueRead) {
  EXPECT_EQ(read_u64(parsed("18446744073709551615")).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_i64(parsed("-42")).value(), -42);
  // The parser stores a non-negative number as unsigned and a negative one as signed, so the i64
  // reader has to accept both kinds of storage; this line and the one before it cover one each.
  EXPECT_EQ(read_i64(parsed("42")).value(), 42);
  EXPECT_EQ(read_u32(parsed("4294967295")).value(), 4294967295u);
  EXPECT_DOUBLE_EQ(read_f64(parsed("2.5")).value(), 2.5);
  // An integer is accepted where a double is wanted, though the reverse, a float for an integer
  // reader, is refused.
  EXPECT_DOUBLE_EQ(read_f64(parsed("3")).value(), 3.0);
  EXPECT_EQ(read_string(parsed(R"("a\"b")")).value(), "a\"b");
  EXPECT_TRUE(read_bool(parsed("true")).value());
  // Values built in code are signed integers even when not negative.
  EXPECT_EQ(read_u64(Json(5)).value(), 5u);
  // Built in code rather than parsed, yet the text must be the same as for a parsed `-1`.
  EXPECT_EQ(read_u32(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
}

TEST(JsonFieldsTest, RequiredAndOptionalFields) {
  // One record covers the field states: a string, a number, a null, and, by asking for names it
  // lacks, an absent key.
  Json record = parsed(R"({"upload_url": "https://x", "size": 3, "note": null})");
  EXPECT_EQ(required<std::string>(record, "upload_url", read_string).value(), "https://x");
  EXPECT_EQ(required<std::string>(record, "object_key", read_string).error(),
            "missing field `object_key`");
  // A key that is present but of the wrong type gives the reader's own failure, not "missing
  // field".
  EXPECT_EQ(required<std::string>(record, "size", read_string).error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(optional<std::string>(record, "note", read_string).value(), std::nullopt);
  EXPECT_EQ(optional<std::string>(record, "absent", read_string).value(), std::nullopt);
  EXPECT_EQ(optional<std::uint64_t>(record, "size", read_u64).value(), 3u);
  // Optional forgives only absence and null; a present value of the wrong type still fails instead
  // of turning into nullopt.
  EXPECT_EQ(optional<std::uint64_t>(record, "upload_url", read_u64).error(),
            R"(invalid type: string "https://x", expected u64)");
  // The container is checked before the key is looked up, so an array is reported as the wrong
  // type and not as lacking `a`.
  EXPECT_EQ(required<std::string>(parsed("[1]"), "a", read_string).error(),
            "invalid type: sequence, expected struct");
}

TEST(JsonParseTest, StrictParsingRefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* document;
    const char* expected_failure;
  };
  // Keys are compared within a single object only. In the second row `b` comes back after `c`, so
  // the repeat need not be adjacent. `x` and `X` differ, and a child may reuse its parent's key.
  const Case cases[] = {
      {R"({"x": 1, "x": 2})", "duplicate field `x`"},
      {R"({"a": {"b": 1, "c": 2, "b": 3}})", "duplicate field `b`"},
      {R"({"items": [{"id": 1}, {"id": 2, "id": 3}]})", "duplicate field `id`"},
      {R"([[{"k": 1, "k": 1}]])", "duplicate field `k`"},
      {R"({"a": {"x": 1}, "x": 2, "b": {"x": 3}})", nullptr},  // same key, sibling objects
      {R"([{"id": 1}, {"id": 2}])", nullptr},
      {R"({"a": {"a": {"a": 1}}})", nullptr},
      {R"({"x": 1, "X": 2})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto strict = parse_strict(c.document);
    auto ordered = parse_strict_ordered(c.document);
    if (c.expected_failure == nullptr) {
      ASSERT_TRUE(strict.has_value()) << strict.error();
      ASSERT_TRUE(ordered.has_value()) << ordered.error();
      // Where no key repeats, the strict parser must produce the same value as the tolerant one.
      EXPECT_EQ(*strict, parsed(c.document));
    } else {
      ASSERT_FALSE(strict.has_value());
      ASSERT_FALSE(ordered.has_value());
      EXPECT_EQ(strict.error(), c.expected_failure);
      EXPECT_EQ(ordered.error(), c.expected_failure);
      // Shows that the repeated key alone caused the refusal: the same text is well formed to the
      // tolerant parser.
      EXPECT_TRUE(parse(c.document).has_value());
    }
  }
}

TEST(JsonParseTest, ALenientDepthLetsOnlyItsOwnObjectsRepeatAKey) {
  struct Case {
    const char* document;
    const char* expected;  // the parsed value, or nullptr when the document is refused
  };
  // Depth 2: the maps under the top-level object, as in a file of records by key.
  const Case cases[] = {
      {R"({"map": {"k": {"v": 1}, "k": {"v": 2}}})", R"({"map": {"k": {"v": 2}}})"},
      {R"({"map": {"k": 1}, "other": {"k": 1, "k": 2}})",
       R"({"map": {"k": 1}, "other": {"k": 2}})"},
      {R"({"list": [{"k": 1, "k": 2}]})", R"({"list": [{"k": 2}]})"},  // arrays add no depth
      {R"({"map": {}, "map": {}})", nullptr},
      {R"({"map": {"k": {"v": 1, "v": 2}}})", nullptr},
      {R"({"map": {"k": {"deeper": {"v": 1, "v": 2}}}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // With 2 passed, the top-level object (depth 1) and the records (depth 3 and below) stay
    // strict. In `{"map": {"k": {"v": 1, "v": 2}}}` the repeated `v` sits at depth 3 and is
    // refused, while a repeated `k` at depth 2 would keep its last value.
    auto result = parse_strict_except_at_depth(c.document, 2);
    if (c.expected == nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with("duplicate field")) << result.error();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, parsed(c.expected));
    }
  }
}

TEST(JsonParseTest, LenientParsingKeepsTheLastOfRepeatedKeys) {
  EXPECT_EQ(parse(R"({"x": 1, "x": 2})").value(), Json({{"x", 2}}));
}

TEST(JsonParseTest, OrderedParsingKeepsInsertionOrder) {
  auto value = parse_strict_ordered(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(value.has_value()) << value.error();
  // Output sorted by name would put `a` first, so this text can only come from insertion order.
  EXPECT_EQ(dump_compact(*value), R"({"b":1,"a":2})");
}

TEST(JsonParseTest, MalformedDocumentsFailWithReadableText) {
  // Besides cut-off and misplaced syntax, the list holds an escaped lone surrogate, a raw byte
  // that is not UTF-8 inside a string, a number with a leading zero and text after a complete
  // document.
  const char* documents[] = {"",     "   ",         "{",        R"({"a": })", "tru",      "[1,]",
                             "{} x", R"("\ud800")", "\"\xff\"", "01",         "{\"a\" 1}"};
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    auto result = parse_strict(document);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    // The library starts its exception messages with this tag; the failure text must not carry it.
    EXPECT_EQ(result.error().find("[json.exception"), std::string::npos) << result.error();
    EXPECT_FALSE(parse(document).has_value());
  }
  // The text is 7 characters long, so the end of input is met at column 8.
  EXPECT_EQ(parse_strict("{\"a\": 1").error(),
            "parse error at line 1, column 8: syntax error while parsing object - unexpected "
            "end of input; expected '}'");
}

TEST(JsonParseTest, RefusesNestingBeyondTheRecursionLimit) {
  // Wraps a `0` in the given number of openings and closings: 2 levels of `[` and `]` give
  // `[[0]]`.
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += '0';
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  std::string objects_cut_short;
  for (int i = 0; i < 100'000; ++i) objects_cut_short += R"({"a":)";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // With the limit at 128, 127 levels parse and 128 do not. The mixed row repeats an array and an
  // object 65 times, which is 130 levels. The unclosed rows must fail with the nesting text rather
  // than a syntax error, so the depth has to be noticed before the end of input is.
  const Case cases[] = {
      {"arrays one level short of the limit", nested(MAX_NESTING - 1, "[", "]"), true},
      {"objects one level short of the limit", nested(MAX_NESTING - 1, R"({"a":)", "}"), true},
      {"arrays at the limit", nested(MAX_NESTING, "[", "]"), false},
      {"objects at the limit", nested(MAX_NESTING, R"({"a":)", "}"), false},
      {"mixed, one level past the limit", nested(MAX_NESTING / 2 + 1, R"([{"a":)", "}]"), false},
      {"a member of a shallow document", R"({"ok":1,"deep":)" + nested(200, "[", "]") + "}", false},
      // A hostile peer's document must not take the process down.
      {"a million open arrays", std::string(1'000'000, '['), false},
      {"100,000 open objects", objects_cut_short, false},
      {"100,000 closed arrays", nested(100'000, "[", "]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view text = c.text;
    const std::string expected = c.parses ? "" : std::string(NESTING_REFUSED);
    // Generic because the parsers return results of two types, for `Json` and `OrderedJson`.
    // Success becomes an empty string, matching `expected` above.
    const auto failure = [](const auto& result) { return result ? std::string() : result.error(); };
    EXPECT_EQ(failure(parse(text)), expected);
    EXPECT_EQ(failure(parse_strict(text)), expected);
    EXPECT_EQ(failure(parse_strict_ordered(text)), expected);
    EXPECT_EQ(failure(parse_strict_except_at_depth(text, 1)), expected);
  }
  // The rows compare against the constant, so only this line would notice a change in its wording.
  EXPECT_EQ(NESTING_REFUSED, "recursion limit exceeded");
}

// `bytes` and `expected` are std::string so that a row can hold a NUL byte, given with an explicit
// length.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// A macro, not a constant, so that it joins neighbouring string literals at compile time, as in
// `"a" FFFD "z"`.
#define FFFD "\xEF\xBF\xBD"

// A truncated but so far valid prefix becomes one replacement, and a byte that cannot continue the
// sequence is looked at afresh. E2 82 before `z` gives one U+FFFD and keeps the `z`. ED A0 80
// gives three: A0 may not follow ED, so ED stands alone, and neither A0 nor 80 can start a
// sequence. In F0 9F E2 82 AC the prefix F0 9F gives one, and the euro sign after it survives.
const LossyCase LOSSY_CASES[] = {
    {"ascii", "plain", "plain"},
    {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80z", "a" FFFD "z"},
    {"two continuations", "\x80\xBF", FFFD FFFD},
    {"truncated two-byte at end", "a\xC3", "a" FFFD},
    {"truncated three-byte", "\xE2\x82z", FFFD "z"},
    {"truncated four-byte then ascii", "\xF0\x9F\x98z", FFFD "z"},
    {"truncated four-byte at end", "\xF0\x9F\x98", FFFD},
    {"overlong two-byte lead", "\xC0\xAF", FFFD FFFD},
    {"overlong C1 lead", "\xC1\xBF", FFFD FFFD},
    {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"F5 and above", "\xF5\xFF\xFE", FFFD FFFD FFFD},
    {"broken sequence followed by valid one", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
    {"lead byte interrupting a sequence", "\xF0\x9F\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
    {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(JsonUtf8Test, ReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : LOSSY_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.expected);
  }
}

TEST(JsonDebugQuotedTest, QuotesAndEscapesLikeADebugLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The row of named controls passes a length of 4 because its last character is a NUL, which
  // would otherwise end the string early.
  const Case cases[] = {
      {"plain", "plain", R"("plain")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", std::string("\r\n\t\0", 4), R"("\r\n\t\0")"},
      {"other controls", "\x01\x7f", R"("\u{1}\u{7f}")"},
      {"invisible code points", "\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},
      {"visible non-ascii kept", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid utf-8 replaced", "a\x80", "\"a" FFFD "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.text), c.expected);
  }
}

TEST(JsonUtf8Test, WritersReplaceInvalidTextInsteadOfThrowing) {
  for (const auto& c : LOSSY_CASES) {
    SCOPED_TRACE(c.name);
    // The bytes are used both as a value and as a key, since the writer has to repair both.
    Json value = {{"text", c.bytes}, {c.bytes, 1}};
    Json replaced = {{"text", c.expected}, {c.expected, 1}};
    // The library's own `dump()` throws on invalid UTF-8 by default, so it is called only on the
    // already replaced twin. The comparison also needs both keys to sort on the same side of
    // `text`, as they do in these rows: a lone 80 byte and U+FFFD both come after it.
    EXPECT_EQ(dump_compact(value), replaced.dump());
    // The written text reads back as the replaced text, keys included.
    auto back = parse(dump_compact(value));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)["text"], c.expected);
    EXPECT_TRUE(back->contains(c.expected));
    OrderedJson ordered = {{"text", c.bytes}};
    EXPECT_EQ(parse(dump_pretty(ordered)).value()["text"], c.expected);
  }
}

TEST(JsonDumpTest, PrettyOutputUsesTwoSpaces) {
  // The members are given as b, a, e, d and must come out by name, as a, b, d, e. Empty containers
  // stay on one line even in indented text.
  auto value = parse(R"({"b": [1, {"c": null}], "a": {}, "e": [], "d": "x"})").value();
  EXPECT_EQ(dump_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  EXPECT_EQ(dump_compact(value), R"({"a":{},"b":[1,{"c":null}],"d":"x","e":[]})");
}

TEST(JsonDumpTest, NonFiniteNumbersAreWrittenAsNull) {
  Json value = {{"nan", std::nan("")},
                {"inf", std::numeric_limits<double>::infinity()},
                {"minus_inf", -std::numeric_limits<double>::infinity()},
                {"half", 0.5}};
  EXPECT_EQ(dump_compact(value), R"({"half":0.5,"inf":null,"minus_inf":null,"nan":null})");
  // The ordered type has its own overload of the writers, so the null rule is checked there too.
  OrderedJson ordered = {{"nan", std::nan("")}};
  EXPECT_EQ(dump_pretty(ordered), "{\n  \"nan\": null\n}");
}

TEST(JsonDumpTest, NonAsciiTextIsWrittenAsIs) {
  // The two bytes of the accented letter pass through unescaped, while the newline still becomes
  // `\n`.
  EXPECT_EQ(dump_compact(Json("caf\xC3\xA9\n")), "\"caf\xC3\xA9\\n\"");
}

// One mark as the first bytes is skipped by every parser; anywhere else it is text.
TEST(JsonByteOrderMarkTest, OnlyOneLeadingMarkIsSkipped) {
  const std::string mark(BYTE_ORDER_MARK);
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // The broken mark has only the first two of the three bytes, so it does not count as a mark and
  // the document is refused.
  const Case cases[] = {
      {"none", R"({"a":1})", true},
      {"one leading mark", mark + R"({"a":1})", true},
      {"two marks", mark + mark + R"({"a":1})", false},
      {"a broken mark", "\xEF\xBB" + std::string(R"({"a":1})"), false},
      {"blank before the mark", " " + mark + R"({"a":1})", false},
      {"a mark after the document", R"({"a":1})" + mark, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_strict(c.text).has_value(), c.parses);
    EXPECT_EQ(parse_strict_ordered(c.text).has_value(), c.parses);
    EXPECT_EQ(parse(c.text).has_value(), c.parses);
    EXPECT_EQ(parse_strict_except_at_depth(c.text, 1).has_value(), c.parses);
  }
  // Stripping happens once, not in a loop: the second mark stays and is what makes such a document
  // malformed for the parsers.
  EXPECT_EQ(without_byte_order_mark(mark + mark + "x"), mark + "x");
  EXPECT_EQ(without_byte_order_mark(" " + mark), " " + mark);
}

}  // namespace
}  // namespace framewell::json
