// The page's key-value store: named JSON files ("settings.json", "auth.json") in the
// application data folder, each one JSON object. A file is read once, when first loaded,
// and is then kept in memory; changes reach the disk only with an explicit save, which
// replaces the file crash-safely and owner-only (0600): auth.json holds the worker's tokens.
//
// The page and the native side share one in-memory store per file, so a value the page set
// is what a native reader sees, saved or not.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/components/resources.h"

namespace framewell::platform::components::store {

inline constexpr std::string_view APP_DATA_FOLDER = "velto-framewell";

class KeyValueStore final : public Resource {
 public:
  KeyValueStore(std::string name, std::filesystem::path path, json::Json entries);

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

  std::optional<json::Json> get(std::string_view key) const;
  void set(std::string key, json::Json value);
  // True when the key was there.
  bool remove(std::string_view key);
  bool has(std::string_view key) const;
  // Copies, in key order.
  json::Json entries() const;
  void clear();

  // Replaces the memory with the file's content (unsaved changes are lost). A file that is
  // there but unusable fails the reload and is held: save refuses until a reload reads it.
  Result<void> reload();
  // Writes the whole store to its file.
  Result<void> save() const;

 private:
  const std::string name_;
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  json::Json entries_;               // always an object
  std::optional<std::string> held_;  // why the last reload could not read the file
  // Saves run one at a time, so the file never ends with an older copy than the last save.
  mutable std::mutex save_mutex_;
};

// <config dir>/velto-framewell/<name>, resolved now. Only a plain file name is accepted:
// the page must not reach files outside the application data folder.
Result<std::filesystem::path> store_path(std::string_view name);

// A file that does not exist is an empty store. One that cannot be read, is not UTF-8,
// does not parse, is not a JSON object or holds what a save could not write back as it is
// (a key given twice anywhere, an integer past 64 bits) fails the load and is left untouched: the
// stores hold such a file rather than keep it aside, because they carry the user's session and
// settings, and starting them afresh would sign the user out or reset choices without a word.
Result<json::Json> read_store_file(const std::filesystem::path& path);

struct LoadedStore {
  ResourceId rid = 0;
  std::shared_ptr<KeyValueStore> store;
};

// The store of that file: loaded from disk the first time, the same object and the same
// rid afterwards (a new rid only after the page closed the old one).
Result<LoadedStore> load(std::string_view name);

// One value of a store for native readers ("hdCaptureFps" of "settings.json"): nothing
// when the key is absent, or why the store could not be loaded.
Result<std::optional<json::Json>> read_value(std::string_view name, std::string_view key);

// The page's operations: load, get_store, get, set, has, delete, keys, values, entries,
// length, clear, reset, reload, save. Arguments and replies:
//   load {path} -> rid;  get_store {path} -> rid or null;  get {rid, key} -> [value, exists];
//   set {rid, key, value} -> null;  delete {rid, key} -> bool;  has {rid, key} -> bool;
//   keys / values / entries / length {rid};  clear / reset / reload / save {rid} -> null.
Result<json::Json> call(std::string_view operation, const json::Json& arguments);

}  // namespace framewell::platform::components::store
