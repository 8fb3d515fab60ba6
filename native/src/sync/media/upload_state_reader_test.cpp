// The reading of the media upload state's text: what it says about a text that is not
// JSON, and what any text costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "sync/media/upload_state.h"

namespace framewell::sync::media_state {
namespace {

// A text that is not JSON is refused naming what was found where, and what belongs there.
TEST(UploadStateText, TheReaderSaysWhatItFoundWhere) {
  const struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "unexpected end at byte 0 (expected a value)"},
      {R"({"a": x})", "unexpected character 'x' at byte 6 (expected a value)"},
      {R"({"a": 1)", "unexpected end at byte 7 (expected ',' or '}')"},
      {R"({"a" 1})", "unexpected character '1' at byte 5 (expected ':')"},
      {R"({"a": 1.})", "unexpected character '}' at byte 8 (expected a digit)"},
      {R"({"a": tru})", "unexpected character '}' at byte 9 (expected \"true\")"},
      {R"({"a": [1 2]})", "unexpected character '2' at byte 9 (expected ',' or ']')"},
      {R"({"a": [1,]})", "unexpected character ']' at byte 9 (expected a value)"},
      {R"({"a": {"b": 1,}})", "unexpected character '}' at byte 14 (expected a key)"},
      {"{\"a\": \"\xff\"}", "unexpected byte 0xff at byte 7 (not UTF-8)"},
      {"{\"a\": \"x\ty\"}", "unexpected byte 0x09 at byte 8 (a control character inside a string)"},
      {R"({"a": "\q"})", "unexpected character 'q' at byte 8 (expected an escape)"},
      {R"({"a": "\ud800"})", "a high surrogate without its low one at byte 7"},
      {R"({"a": "x)", "unexpected end at byte 8 (inside a string)"},
      {"{\"a\": \x01}", "unexpected byte 0x01 at byte 6 (expected a value)"},
      {"{} x", "unexpected character 'x' at byte 3 (after the document)"},
      // The 127th bracket is the 128th level, with the top-level object.
      {R"({"a": )" + std::string(200, '['), "nested too deep at byte 132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = RecordingUploadState::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, UnreadableStateText::Kind::DoesNotParse);
    EXPECT_EQ(parsed.error().reason, c.reason);
  }
}

// One object of many keys, then as many small objects as the text holds at the same depth:
// among the members of an unknown member, or as entries.
enum class WideThenSmall { InAMember, AsEntries };

std::string wide_then_small(WideThenSmall shape, std::size_t bytes) {
  std::string out = R"({"schema_version": 4, "uploads": {)";
  if (shape == WideThenSmall::InAMember) out += R"(}, "future": [)";
  out += shape == WideThenSmall::InAMember ? "{" : R"("video:0": {)";
  for (std::size_t i = 0; out.size() < bytes / 2; ++i)
    out += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i);
  out += "}";
  for (std::size_t i = 1; out.size() < bytes; ++i)
    out += shape == WideThenSmall::InAMember ? ", {}" : fmt::format(", \"video:{}\": {{}}", i);
  out += shape == WideThenSmall::InAMember ? "]}" : "}}";
  return out;
}

// The quickest of `runs` parses, per byte.
double seconds_per_byte(const std::string& text, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    const auto parsed = RecordingUploadState::parse(text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(parsed) << parsed.error().reason;
    best = std::min(best, took.count());
  }
  return best / static_cast<double>(text.size());
}

// Whatever the bytes, a text costs time linear in its size: an object of many keys costs
// once, not again for every object after it at its depth. A bound this loose only catches
// a cost that grows with the square of the size (where 4 MiB costs a hundred times per byte
// what 64 KiB does); the speed itself is measured by the bench target.
TEST(UploadStateText, WideThenSmallObjectsCostTimeLinearInTheFile) {
  constexpr double BOUND = 20;
  for (const auto shape : {WideThenSmall::InAMember, WideThenSmall::AsEntries}) {
    SCOPED_TRACE(shape == WideThenSmall::InAMember ? "in a member" : "as entries");
    const std::string small = wide_then_small(shape, 64 << 10);
    const std::string large = wide_then_small(shape, 4 << 20);
    const double small_cost = seconds_per_byte(small, 10);
    double ratio = seconds_per_byte(large, 1) / small_cost;
    // A near miss may be a busy machine; a square cost misses by far more.
    for (int retry = 0; retry < 2 && ratio > BOUND && ratio < 3 * BOUND; ++retry)
      ratio = std::min(ratio, seconds_per_byte(large, 1) / small_cost);
    EXPECT_LT(ratio, BOUND);
  }
}

}  // namespace
}  // namespace framewell::sync::media_state
