/*
 * Serves the page's store operations from JSON objects kept in memory. A request enters through
 * call, which finds a store by file name or by rid and then works on the object in memory; once a
 * store is loaded, reload and save are what touch its file. The registry maps each path to one
 * store, so the page and native readers meet in the same object, and unsaved changes outlive a
 * closed handle. Inside a store one lock guards the memory and another orders the saves, so disk
 * work does not block readers.
 */
#include "platform/components/store.h"

#include <map>
#include <system_error>
#include <utility>

#include "base/arguments.h"
#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"

namespace framewell::platform::components::store {

namespace {

using arguments::read_argument;
using arguments::read_argument_as;
using arguments::read_string_argument;

// The explicit length 3 puts the NUL byte among the refused characters; without it the set would
// end at that byte, and a name with a NUL inside would pass here and be cut short by the system
// calls. "a/b.json" is refused for its slash.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Every store loaded in this process, by file path.
struct Registry {
  // Held for the whole of a load, file read included, so two threads asking for the same new file
  // cannot build two stores.
  std::mutex mutex;
  // Entries are not erased: the pointer here keeps a store and its unsaved changes alive after the
  // page closes its rid.
  std::map<std::filesystem::path, LoadedStore> stores;
};

Registry& registry() {
  static Registry* stores = new Registry();  // never destroyed, like the resource table
  return *stores;
}

// A rid that belongs to another type of resource fails with the same message as an unknown one.
// The returned pointer keeps the store alive if the rid is closed while the operation runs.
Result<std::shared_ptr<KeyValueStore>> store_argument(const json::Json& arguments,
                                                      std::string_view operation) {
  auto rid = read_argument_as<std::uint32_t>(arguments, "rid", operation, json::read_u32);
  if (!rid) return fail(std::move(rid.error()));
  return resources().get<KeyValueStore>(*rid);
}

Result<json::Json> null_or_error(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  return json::Json();
}

// Finds the first integer that does not fit in 64 bits: the JSON reader takes such a number
// as a double, and the next save would write it back rounded ("1.8446744073709552e+19").
class WideIntegerFinder final : public nlohmann::json_sax<json::Json> {
 public:
  // Returning true lets the parse go on; integers that reach these two integer callbacks did fit
  // in 64 bits.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // The parser also reports an integer too wide for 64 bits here, along with its source text.
  // "18446744073709551616" has no point or exponent, so it is kept and false ends the parse;
  // "1.5e3" was written as a fraction or power and passes.
  bool number_float(number_float_t, const string_t& text) override {
    if (text.find_first_of(".eE") != string_t::npos) return true;
    found_ = text;
    return false;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  const std::optional<std::string>& found() const { return found_; }

 private:
  std::optional<std::string> found_;
};

}  // namespace

KeyValueStore::KeyValueStore(std::string name, std::filesystem::path path, json::Json entries)
    : name_(std::move(name)), path_(std::move(path)), entries_(std::move(entries)) {}

// An absent key gives nullopt, while a key stored with null gives a JSON null. The value is copied
// under the lock, so later changes do not reach the caller.
std::optional<json::Json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

void KeyValueStore::set(std::string key, json::Json value) {
  std::lock_guard lock(mutex_);
  entries_[std::move(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

bool KeyValueStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

json::Json KeyValueStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Emptying the memory does not lift a hold left by a failed reload; a save is still refused
// afterwards.
void KeyValueStore::clear() {
  std::lock_guard lock(mutex_);
  // A default-made value would be null, not an object, and a file saved from it would be refused
  // at the next load.
  entries_ = json::Json::object();
}

// On failure the entries stay as they were, so reads and writes in memory go on. A file that no
// longer exists counts as an empty store and empties the memory.
Result<void> KeyValueStore::reload() {
  // Read before the lock is taken, so users of the memory do not wait for the disk.
  auto entries = read_store_file(path_);
  std::lock_guard lock(mutex_);
  if (!entries) {
    // The file is held as it is: no save may replace it until it reads again.
    held_ = entries.error();
    return fail("Failed to reload store {}: {}", name_, entries.error());
  }
  // The hold is lifted under the same lock that replaces the entries, so no save can pair the
  // lifted hold with the old entries.
  held_.reset();
  entries_ = std::move(*entries);
  return {};
}

Result<void> KeyValueStore::save() const {
  // Taken before mutex_; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard saving(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the dump, so the text comes from a store that was not held at
    // that moment.
    if (held_) {
      return fail("Failed to save store {}: {} could not be reloaded and is kept as it is: {}",
                  name_, path_.string(), *held_);
    }
    text = json::dump_pretty(entries_);
  }
  // Readers and writers of the memory need not wait for the fsync.
  if (auto created = fs::create_owner_only_dirs(path_.parent_path()); !created) {
    return fail("Failed to save store {}: {}", name_, created.error());
  }
  if (auto written = sync::write_durably(path_, text); !written) {
    return fail("Failed to save store {}: {}", name_, written.error());
  }
  return {};
}

Result<std::filesystem::path> store_path(std::string_view name) {
  if (!is_plain_file_name(name)) {
    return fail("Store path must be a file name in the application data folder: {}",
                json::debug_quoted(name));
  }
  auto config = fs::config_dir();
  if (!config) return fail(std::move(config.error()));
  // This path is also the registry's key: if the config folder changes, the same name leads to
  // another store.
  return *config / APP_DATA_FOLDER / name;
}

Result<json::Json> read_store_file(const std::filesystem::path& path) {
  auto text = fs::read_state_file_if_present(path);
  if (!text) return fail("Failed to read {}: {}", path.string(), text.error());
  // The outer result says whether reading worked, the inner optional whether there was a file.
  if (!*text) return json::Json::object();
  // Held, as every store file that cannot be used, is a file whose values this version
  // could not write back as they are: a key given twice (the next save would keep one of
  // the two), or an integer past 64 bits (it would come back rounded).
  auto document = json::parse_strict(**text);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) return fail(json::invalid_type(*document, "a map"));
  WideIntegerFinder wide;
  // A second pass over the text is needed because the parsed document already holds such an
  // integer as a rounded double. The return value is ignored: a find stops the parse early, and
  // found() tells the outcome.
  json::Json::sax_parse(**text, &wide);
  if (wide.found()) {
    return fail("the integer {} does not fit in 64 bits and could not be saved as it is",
                *wide.found());
  }
  return std::move(*document);
}

Result<LoadedStore> load(std::string_view name) {
  auto path = store_path(name);
  if (!path) return fail(std::move(path.error()));
  Registry& stores = registry();
  std::lock_guard lock(stores.mutex);
  auto known = stores.stores.find(*path);
  if (known != stores.stores.end()) {
    // The page closed its handle: the same store (with any unsaved changes) gets a new one.
    if (!resources().contains(known->second.rid)) {
      // Written through the iterator into the registry, so later load and get_store calls answer
      // with the new rid.
      known->second.rid = resources().add(known->second.store);
    }
    return known->second;
  }
  auto entries = read_store_file(*path);
  // A failed load registers nothing, so the next call reads the file again and succeeds once it is
  // repaired.
  if (!entries) return fail("Failed to load store {}: {}", name, entries.error());
  auto store = std::make_shared<KeyValueStore>(std::string(name), *path, std::move(*entries));
  LoadedStore loaded{resources().add(store), store};
  stores.stores.emplace(*path, loaded);
  return loaded;
}

// Goes through load, so a native read can be what first loads and registers the store; a later
// load by the page gets that same object.
Result<std::optional<json::Json>> read_value(std::string_view name, std::string_view key) {
  auto loaded = load(name);
  if (!loaded) return fail(std::move(loaded.error()));
  return loaded->store->get(key);
}

Result<json::Json> call(std::string_view operation, const json::Json& arguments) {
  if (operation == "load") {
    auto name = read_string_argument(arguments, "path", operation);
    if (!name) return fail(std::move(name.error()));
    auto loaded = load(*name);
    if (!loaded) return fail(std::move(loaded.error()));
    return loaded->rid;
  }
  // Unlike load, this neither reads the file nor makes a rid: a store not yet loaded, or whose
  // handle was closed, gives null.
  if (operation == "get_store") {
    auto name = read_string_argument(arguments, "path", operation);
    if (!name) return fail(std::move(name.error()));
    auto path = store_path(*name);
    if (!path) return fail(std::move(path.error()));
    Registry& stores = registry();
    std::lock_guard lock(stores.mutex);
    auto known = stores.stores.find(*path);
    if (known == stores.stores.end() || !resources().contains(known->second.rid)) {
      return json::Json();
    }
    return known->second.rid;
  }

  // The operations below need a valid rid, which is checked before the operation's name: an
  // unknown operation with a bad rid reports the rid.
  auto store = store_argument(arguments, operation);
  if (!store) return fail(std::move(store.error()));
  KeyValueStore& kv = **store;
  if (operation == "get" || operation == "has" || operation == "set" || operation == "delete") {
    auto key = read_string_argument(arguments, "key", operation);
    if (!key) return fail(std::move(key.error()));
    if (operation == "get") {
      auto value = kv.get(*key);
      // The second element tells a stored null, [null, true], from an absent key, [null, false].
      return json::Json::array({value.value_or(json::Json()), value.has_value()});
    }
    if (operation == "has") return kv.has(*key);
    if (operation == "delete") return kv.remove(*key);
    // Read before the store is touched: a missing value fails and leaves the old one, while an
    // explicit null is stored.
    auto value = read_argument(arguments, "value", operation);
    if (!value) return fail(std::move(value.error()));
    kv.set(std::move(*key), std::move(*value));
    return json::Json();
  }
  if (operation == "keys" || operation == "values" || operation == "entries") {
    // A named copy, because items() refers to the object it is called on, which must outlive the
    // loop. The store's lock is already released here.
    const json::Json entries = kv.entries();
    json::Json list = json::Json::array();
    for (const auto& [key, value] : entries.items()) {
      if (operation == "keys") list.push_back(key);
      if (operation == "values") list.push_back(value);
      if (operation == "entries") list.push_back(json::Json::array({key, value}));
    }
    return list;
  }
  if (operation == "length") return kv.entries().size();
  // The page's stores have no defaults, so a reset empties the store like a clear.
  if (operation == "clear" || operation == "reset") {
    kv.clear();
    return json::Json();
  }
  if (operation == "reload") return null_or_error(kv.reload());
  if (operation == "save") return null_or_error(kv.save());
  return fail("Unknown store operation {}", operation);
}

}  // namespace framewell::platform::components::store
