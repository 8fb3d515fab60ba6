// The scanner the media upload state is read with: a small JSON reader of our own rather
// than a JSON library's parser, because what this version cannot take (an unknown member,
// an unknown key of an entry or of the retired totals, an entry it cannot read) is kept as
// the very bytes the file holds and written back unchanged, so a newer version that wrote
// them finds them again, numbers and all ("18446744073709551616", "1E1").
//
// It takes exactly the texts JSON allows. It walks them with a stack of its own, never
// recursing, and checks every object for a key named twice by sorting that object's keys
// when it closes, so any bytes cost time linear in their length (up to the logarithm of
// the widest object): an object of a million keys costs no more for the objects after it.
#pragma once

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json_nesting.h"

namespace framewell::sync::media_state::detail {

// Containers nested json::MAX_NESTING deep are not read, as every reader of outside bytes
// refuses them: the top-level object is at level 1. Writers and comparisons of other readers
// recurse; a file a damaged disk filled with brackets must not end in a stack overflow
// anywhere.
using json::MAX_NESTING;

// The text is not JSON: what was found where, e.g. "unexpected character 'x' at byte 12
// (expected a value)" or "unexpected end at byte 40 (expected ',' or '}')".
struct Malformed {
  std::string why;
};

// One value as the text holds it, and what the scan found inside it.
struct Scanned {
  std::string_view text;
  // A container nested at MAX_NESTING or deeper.
  bool too_deep = false;
  // An object (within the bound) naming one key twice.
  bool key_twice = false;
};

// The text of a string token (quotes included) without its escapes; the token is one the
// scanner let through.
std::string decoded(std::string_view token);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // A byte-order mark before the document, which JSON readers skip.
  void skip_byte_order_mark();
  // Whether only white space is left.
  bool at_end();
  // Throws Malformed unless only white space is left.
  void expect_end();
  // The next byte that is not white space, where a value belongs: Malformed at the end of
  // the text.
  char peek();
  void expect(char c);
  bool take(char c);
  // The closer of an object or array whose members the caller reads: what stands after a
  // member that is not ','.
  void expect_closer(char closer);
  // A member's key, quotes included.
  std::string_view key();

  // The next value, checked whole. `level` is the nesting level of the container holding
  // it. A container at MAX_NESTING or deeper throws Malformed when `refuse_deep`, else marks
  // the value too deep and the scan goes on to its end.
  Scanned value(std::size_t level, bool refuse_deep);

 private:
  // The first key of an object past the bound, whose keys are not compared.
  static constexpr std::size_t NO_KEYS = static_cast<std::size_t>(-1);

  [[noreturn]] void fail(std::string_view what) const;
  // "unexpected character 'x'", "unexpected byte 0xff" or "unexpected end" at the current
  // byte, with what belongs there (or what is wrong with it) in brackets.
  [[noreturn]] void unexpected(std::string_view expected) const;
  void skip_space();
  // The next byte that is not white space; '\0' at the end of the text.
  char next_byte();
  void scalar();
  void word(std::string_view expected);
  void digits();
  void number();
  unsigned hex_unit();
  void escape();
  std::string_view string_token();
  void open(char bracket, std::size_t level, bool refuse_deep, Scanned& found);
  // Closes the innermost container; whether it was an object that named a key twice.
  bool close();

  std::string_view text_;
  std::size_t at_ = 0;
  // The closing bracket of every open container of the value being scanned: one byte a
  // level, so a text of nothing but brackets costs no more memory than its own size.
  std::vector<char> closers_;
  // Where each open object's keys start in `keys_`, the innermost last.
  std::vector<std::size_t> first_keys_;
  // The keys of the open objects within the bound, each object's after its parent's: as
  // written when they hold no escape, else in `decoded_keys_`.
  std::vector<std::string_view> keys_;
  std::forward_list<std::string> decoded_keys_;
};

// One member of an object, each part as the text holds it.
struct Member {
  std::string name;
  std::string_view key;
  std::string_view value;
};
using Members = std::vector<Member>;

// The members of an object the scanner already checked whole.
Members members_of(std::string_view object);
const Member* find(const Members& members, std::string_view name);

}  // namespace framewell::sync::media_state::detail
