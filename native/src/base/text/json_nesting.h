// The one nesting limit of every reader of outside bytes (a reply, a file of ours another
// version or a damaged disk wrote, a page message, a link), and the depth count that the
// streamed (SAX) readers keep to hold to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace framewell::json {

// Arrays and objects nested this deep or deeper are refused, as the server's reader does:
// the writers, comparisons and conversions of a parsed value recurse, so an unbounded depth
// from a peer, a damaged file or the page would end in a stack overflow instead of a
// failure text. Every reader of outside bytes stops at this depth, the streamed ones too.
inline constexpr std::size_t MAX_NESTING = 128;
// The failure text of a document nested too deep.
inline constexpr std::string_view NESTING_REFUSED = "recursion limit exceeded";

// The open arrays and objects of a streamed read: `enter` when one opens, `leave` when it
// closes. `enter` is false once the nesting reaches MAX_NESTING; the reader then stops and
// refuses the document.
class Nesting {
 public:
  [[nodiscard]] bool enter() { return ++depth_ < MAX_NESTING; }
  void leave() { --depth_; }
  // 0 outside the document, 1 inside its outermost array or object.
  std::size_t depth() const { return depth_; }

 private:
  std::size_t depth_ = 0;
};

}  // namespace framewell::json
