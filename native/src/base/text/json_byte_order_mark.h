// The one rule for the UTF-8 byte-order mark in front of a document we read: one mark, as
// the very first bytes, is skipped (some editors and tools write it); a mark anywhere else,
// a second one included, or blanks before it, is part of the text and makes it malformed.
// Every reader of a document, json::parse* and any that cuts a document by hand, skips it
// through this function, so a file one of them reads is never refused by another. (Beside
// json.h, as json_nesting.h is, so the readers that cut by hand need only this.)
#pragma once

#include <string_view>

namespace framewell::json {

inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// `text` without the one byte-order mark it may open with.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace framewell::json
