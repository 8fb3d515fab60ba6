/*
 * Serves the page's files from tables built into the program. A request path is first resolved to
 * the table's form, then looked up by binary search and decompressed with Brotli; the content type
 * comes from the path's ending, and the hashes for a page's content security policy come from a
 * second table searched the same way. Both tables must be sorted by path. Bad paths, unknown files
 * and corrupt data all come back as no value.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace framewell::platform::shell {

namespace {

// Entries must be in ascending byte order of path, or the binary search misses some that exist.
// The result points into the table.
template <typename Entry>
const Entry* find_by_path(std::span<const Entry> entries, std::string_view path) {
  auto found =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const Entry& entry, std::string_view key) { return entry.path < key; });
  // lower_bound gives the first entry not below the path, which may be a different one, so
  // equality is checked as well.
  if (found == entries.end() || found->path != path) return nullptr;
  return &*found;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "ab%4" is refused, "%41" is accepted.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoding happens once, so "%2520" becomes "%20".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding so that an encoded %00 is refused too.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find_by_path(assets, path);
  if (entry == nullptr) return std::nullopt;
  // The decoded size is known, so one allocation holds the file and a stream that would
  // write more (or less) than that is refused as corrupt.
  std::string decoded(entry->decoded_size, '\0');
  // Holds the buffer's capacity going in and the number of bytes produced coming out.
  std::size_t written = decoded.size();
  auto result = BrotliDecoderDecompress(entry->stored.size(),
                                        reinterpret_cast<const uint8_t*>(entry->stored.data()),
                                        &written, reinterpret_cast<uint8_t*>(decoded.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != entry->decoded_size) {
    return std::nullopt;
  }
  return decoded;
}

std::vector<CspHash> EmbeddedAssetTable::csp_hashes(std::string_view html_path) const {
  // The global hashes apply to every page; a page without its own entry gets just these.
  std::vector<CspHash> hashes(global_hashes.begin(), global_hashes.end());
  if (const PageHashes* page = find_by_path(page_hashes, html_path)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

std::optional<std::string> resolve_request_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/" || request_path == "index.html" ||
      request_path == "/index.html") {
    return std::string("/index.html");
  }
  auto decoded = percent_decode(request_path);
  if (!decoded) return std::nullopt;
  // One trailing slash is dropped and a missing leading one added, so "docs/" becomes "/docs".
  if (decoded->ends_with('/')) decoded->pop_back();
  if (!decoded->starts_with('/')) decoded->insert(0, 1, '/');
  return decoded;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // The dot is part of each ending, so ".js" does not match "x.mjs". Case counts: ".PNG" falls
  // through to the general type.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace framewell::platform::shell
