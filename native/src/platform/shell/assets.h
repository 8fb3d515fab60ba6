// The page's files as the program carries them: compiled into the executable as raw brotli
// streams (the build's embed-page step writes the table), decoded per request, never read
// from disk. Lookups are by exact path ("/index.html", "/assets/..."); the table is constant
// data sorted by path, so nothing is built or copied at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framewell::platform::shell {

struct AssetEntry {
  std::string_view path;
  // One raw brotli stream of the file, with no header around it.
  std::string_view stored;
  std::size_t decoded_size = 0;
};

enum class CspHashKind { script, style };

// A complete policy source, such as "'sha256-…'".
struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string_view source;
};

struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

struct EmbeddedAssetTable {
  // Sorted by path.
  std::span<const AssetEntry> assets;
  // Apply to every HTML page.
  std::span<const CspHash> global_hashes;
  // Sorted by path.
  std::span<const PageHashes> page_hashes;

  // The decoded file, freshly allocated; nothing when the path is not in the table or its
  // stream does not decode to the size recorded for it.
  std::optional<std::string> get(std::string_view path) const;
  // All entries, in path order.
  std::span<const AssetEntry> iter() const { return assets; }
  // The global hashes followed by the page's own (none when the page has no entry).
  std::vector<CspHash> csp_hashes(std::string_view html_path) const;
  // Nothing to prepare: the table is constant data.
  void setup() const {}
};

// The table path a request of the page names: the window's address "index.html" and the
// bare root are "/index.html"; any other path is percent-decoded, loses one trailing "/"
// and gets a leading "/". Nothing when the path does not decode (a bad escape or a NUL).
std::optional<std::string> resolve_request_path(std::string_view request_path);

// The MIME type the page's file is served with, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace framewell::platform::shell
