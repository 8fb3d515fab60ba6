/*
 * Walks JSON text with one byte position, checking its form and handing out slices of the text
 * instead of building a tree. A caller steps through the outer levels with the key and punctuation
 * calls and passes over each value whole, while explicit stacks of closers and keys stand in for
 * recursion. Repeated keys and excess depth are reported with the value, so the caller decides
 * what they mean, unless it asked for depth to be refused. Errors of form throw Malformed with a
 * byte offset. The slices point into the caller's text, which must outlive them.
 */
#include "sync/media/upload_state_scanner.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/json.h"
#include "base/text/json_byte_order_mark.h"
#include "base/text/utf8.h"

namespace framewell::sync::media_state::detail {

namespace {

// JSON allows just these four; std::isspace would also accept a vertical tab or form feed.
bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// The token must still have both quotes, or the length below wraps around. Without a backslash the
// inner bytes already are the value, so the parser runs only for escapes.
std::string decoded(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // The scanner let only well-formed escapes through.
  return json::Json::parse(token).get<std::string>();
}

void Scanner::skip_byte_order_mark() {
  // The position moves past the mark instead of the text being cut, so reported offsets still
  // count from the file's first byte.
  if (at_ == 0) at_ = text_.size() - json::without_byte_order_mark(text_).size();
}

bool Scanner::at_end() {
  skip_space();
  return at_ == text_.size();
}

void Scanner::expect_end() {
  if (!at_end()) unexpected("after the document");
}

char Scanner::peek() {
  skip_space();
  if (at_ == text_.size()) unexpected("expected a value");
  return text_[at_];
}

// A zero byte in the text looks the same as the end here, so code that must tell them apart
// compares at_ with the size.
char Scanner::next_byte() {
  skip_space();
  return at_ == text_.size() ? '\0' : text_[at_];
}

void Scanner::expect(char c) {
  if (next_byte() != c) unexpected(fmt::format("expected '{}'", c));
  ++at_;
}

// On a mismatch the byte stays unread for the next call, though the space before it has been
// skipped.
bool Scanner::take(char c) {
  if (next_byte() != c) return false;
  ++at_;
  return true;
}

void Scanner::expect_closer(char closer) {
  if (next_byte() != closer) unexpected(fmt::format("expected ',' or '{}'", closer));
  ++at_;
}

std::string_view Scanner::key() {
  if (next_byte() != '"') unexpected("expected a key");
  return string_token();
}

void Scanner::fail(std::string_view what) const {
  throw Malformed{fmt::format("{} at byte {}", what, at_)};
}

// Call this while at_ is still on the offending byte, since that position goes into the message.
void Scanner::unexpected(std::string_view expected) const {
  std::string found;
  // A byte that is not printable is named by its value, so that the reason stays one line
  // of plain text whatever the file holds.
  if (at_ >= text_.size()) {
    found = "unexpected end";
  } else if (const auto c = static_cast<unsigned char>(text_[at_]); c >= 0x20 && c < 0x7F) {
    found = fmt::format("unexpected character '{}'", static_cast<char>(c));
  } else {
    found = fmt::format("unexpected byte 0x{:02x}", c);
  }
  throw Malformed{fmt::format("{} at byte {} ({})", found, at_, expected)};
}

void Scanner::skip_space() {
  while (at_ < text_.size() && is_space(text_[at_])) ++at_;
}

void Scanner::open(char bracket, std::size_t level, bool refuse_deep, Scanned& found) {
  // The caller's level, the brackets open here and this one. At level 1 the 127th nested bracket
  // gives 1 + 126 + 1 = 128.
  const std::size_t depth = level + closers_.size() + 1;
  const bool within = depth < MAX_NESTING;
  if (!within) {
    if (refuse_deep) fail("nested too deep");
    // Scanning goes on to find where the value ends, so one deep entry does not stop the reading
    // of those after it.
    found.too_deep = true;
  }
  ++at_;
  if (bracket == '[') {
    closers_.push_back(']');
    return;
  }
  closers_.push_back('}');
  // Every object pushes a mark so that the stacks stay paired, but one too deep gets NO_KEYS and
  // its keys are neither stored nor compared.
  first_keys_.push_back(within ? keys_.size() : NO_KEYS);
}

// The object's keys are compared once, when it closes, and then leave the stack: what one
// object costs never depends on the objects before it.
bool Scanner::close() {
  ++at_;
  const char closer = closers_.back();
  closers_.pop_back();
  if (closer == ']') return false;
  const std::size_t first = first_keys_.back();
  first_keys_.pop_back();
  if (first == NO_KEYS) return false;
  // Inner objects have already removed their keys, so the tail from first holds exactly this
  // object's. Sorting puts equal keys side by side: b, a, b becomes a, b, b.
  const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(begin, keys_.end());
  const bool twice = std::adjacent_find(begin, keys_.end()) != keys_.end();
  keys_.erase(begin, keys_.end());
  return twice;
}

// Steps over one value and returns its text without the space around it. The level is the number
// of containers the caller already has open around it.
Scanned Scanner::value(std::size_t level, bool refuse_deep) {
  Scanned found;
  const char first = peek();
  const std::size_t begin = at_;
  if (first != '{' && first != '[') {
    scalar();
    found.text = text_.substr(begin, at_ - begin);
    return found;
  }
  closers_.clear();
  first_keys_.clear();
  keys_.clear();
  decoded_keys_.clear();
  open(first, level, refuse_deep, found);
  // True only between an opening bracket and its first element, where no comma is due. After a
  // comma a closer is refused, so [1,] fails.
  bool just_opened = true;
  while (!closers_.empty()) {
    const char closer = closers_.back();
    const char next = next_byte();
    if (next == closer) {
      if (close()) found.key_twice = true;
      just_opened = false;
      continue;
    }
    if (!just_opened) {
      if (next != ',') unexpected(fmt::format("expected ',' or '{}'", closer));
      ++at_;
    }
    if (closer == '}') {
      const std::string_view name = key();
      if (first_keys_.back() != NO_KEYS) {
        const std::string_view inner = name.substr(1, name.size() - 2);
        if (inner.find('\\') == std::string_view::npos) {
          keys_.push_back(inner);
        } else {
          keys_.push_back(decoded_keys_.emplace_front(decoded(name)));
        }
      }
      expect(':');
    }
    const char inner = next_byte();
    if (inner == '{' || inner == '[') {
      open(inner, level, refuse_deep, found);
      just_opened = true;
    } else if (inner == closer || inner == ',' || at_ == text_.size()) {
      // The end must be caught here, because scalar() reads its first byte without a bounds check.
      unexpected("expected a value");
    } else {
      scalar();
      just_opened = false;
    }
  }
  found.text = text_.substr(begin, at_ - begin);
  return found;
}

void Scanner::scalar() {
  const char c = text_[at_];
  switch (c) {
    case '"':
      string_token();
      return;
    case 't':
      return word("true");
    case 'f':
      return word("false");
    case 'n':
      return word("null");
    default:
      if (c == '-' || is_digit(c)) return number();
      unexpected("expected a value");
  }
}

// Text that runs on, such as truex, passes here and fails at the caller's next check for a
// separator or the end.
void Scanner::word(std::string_view expected) {
  for (const char c : expected) {
    if (at_ == text_.size() || text_[at_] != c)
      unexpected(fmt::format("expected \"{}\"", expected));
    ++at_;
  }
}

void Scanner::digits() {
  if (at_ == text_.size() || !is_digit(text_[at_])) unexpected("expected a digit");
  while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
}

// The form JSON allows, whatever the value: whether this version can take it is for the
// reader of the field to say.
void Scanner::number() {
  if (text_[at_] == '-') ++at_;
  // A leading zero stands alone: in 012 the number ends after the 0, and the 1 is then refused as
  // a missing separator.
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else {
    digits();
  }
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    digits();
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    digits();
  }
}

// Each digit shifts the earlier ones up four bits, so 00e9 gives 0xE9. The end is checked before
// every digit.
unsigned Scanner::hex_unit() {
  unsigned unit = 0;
  for (int i = 0; i < 4; ++i, ++at_) {
    if (at_ == text_.size()) unexpected("inside a string");
    const char c = text_[at_];
    unit <<= 4;
    if (is_digit(c)) {
      unit |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      unexpected("expected a hexadecimal digit of a \\u escape");
    }
  }
  return unit;
}

void Scanner::escape() {
  ++at_;
  if (at_ == text_.size()) unexpected("inside a string");
  switch (text_[at_]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++at_;
      return;
    case 'u':
      ++at_;
      break;
    default:
      unexpected("expected an escape");
  }
  // The offset of the backslash, so a surrogate error names the start of the escape and not its
  // end.
  const std::size_t start = at_ - 2;
  const unsigned unit = hex_unit();
  const auto lone = [&](std::string_view what) {
    throw Malformed{fmt::format("{} at byte {}", what, start)};
  };
  if (unit >= 0xDC00 && unit <= 0xDFFF) lone("a low surrogate without its high one");
  if (unit < 0xD800 || unit > 0xDBFF) return;
  if (text_.substr(at_, 2) != "\\u") lone("a high surrogate without its low one");
  at_ += 2;
  // The low half is consumed together with the high one; left to the next round, it would be
  // refused as lone.
  const unsigned low = hex_unit();
  if (low < 0xDC00 || low > 0xDFFF) lone("a high surrogate without its low one");
}

// Quotes included; UTF-8 inside, no control character.
std::string_view Scanner::string_token() {
  // Callers have already seen the opening quote at at_. Escaped quotes are consumed by escape(),
  // so the loop breaks only at the closing one.
  const std::size_t begin = at_++;
  for (;;) {
    if (at_ == text_.size()) unexpected("inside a string");
    // With a signed char, bytes from 0x80 up would be negative and taken for control characters.
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') break;
    if (c < 0x20) unexpected("a control character inside a string");
    if (c == '\\') {
      escape();
    } else if (c < 0x80) {
      ++at_;
    } else {
      const utf8::Sequence sequence = utf8::decode_at(text_, at_);
      if (!sequence.valid) unexpected("not UTF-8");
      at_ += sequence.length;
    }
  }
  ++at_;
  return text_.substr(begin, at_ - begin);
}

// Expects an object already scanned whole, so it does not check the closing brace or report depth
// and repeated keys. Repeated names stay in the list in text order.
Members members_of(std::string_view object) {
  Scanner scanner(object);
  Members members;
  scanner.expect('{');
  if (scanner.take('}')) return members;
  do {
    const std::string_view key = scanner.key();
    scanner.expect(':');
    members.push_back({decoded(key), key, scanner.value(0, /*refuse_deep=*/false).text});
  } while (scanner.take(','));
  return members;
}

// The first match wins. Null means the name is absent; a member holding a JSON null is still
// found.
const Member* find(const Members& members, std::string_view name) {
  for (const Member& member : members)
    if (member.name == name) return &member;
  return nullptr;
}

}  // namespace framewell::sync::media_state::detail
