/*
 * Turns the override variable or the application's own layout into the runtime folder and its
 * three executables, then derives the engine's PATH and the diagnostics record from them. An
 * override skips the packaged lookup altogether; otherwise the resource folder or the running
 * program's folder becomes the candidate. The subfolder rule comes last and applies to either.
 * Failures travel up as Result text, except in the diagnostics, which fold them into the JSON.
 * Nothing is cached: each call reads the environment anew.
 */
#include "runtime/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files/state_file.h"
#include "base/text/utf8.h"
#include "base/time/time.h"

namespace framewell::runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr char kSearchPathSeparator = ':';

// The override is a folder of programs the agent executes at every start. A relative value
// would name a different folder depending on where the agent happened to be started from.
Result<std::optional<stdfs::path>> override_root() {
  // Copied into a string because getenv needs a terminated one, which a string_view does not
  // promise.
  const char* value = std::getenv(std::string(RUNTIME_OVERRIDE_VARIABLE).c_str());
  // Unset and empty both mean no override: a success holding nothing, which the caller keeps apart
  // from a refused value.
  if (value == nullptr || *value == '\0') return std::optional<stdfs::path>{};
  stdfs::path root(value);
  if (!root.is_absolute()) {
    return fail("{} must be an absolute path, got {}", RUNTIME_OVERRIDE_VARIABLE, value);
  }
  return std::optional<stdfs::path>{std::move(root)};
}

// Compares the last path component exactly: "screenpipe-runtime/screenpipe" counts,
// "screenpipe.exe" and "Screenpipe" do not. A missing list and an empty one both answer false.
bool ships_engine_as_external_executable(const std::optional<std::vector<std::string>>& list) {
  if (!list) return false;
  for (const std::string& entry : *list) {
    if (stdfs::path(entry).filename() == ENGINE_EXECUTABLE_NAME) return true;
  }
  return false;
}

// The resource folder is looked up before the list is read, so its failure ends the lookup even
// for a bundle that would go on to use the program's folder. A callback left empty is turned into
// a failure here, since calling it would throw.
Result<stdfs::path> packaged_candidate(const RuntimeLocation& location) {
  auto resource = location.resource_path ? location.resource_path(stdfs::path(RUNTIME_FOLDER_NAME))
                                         : Result<stdfs::path>(fail("no resource folder"));
  if (!resource) return fail("Failed to resolve packaged recorder runtime: {}", resource.error());
  if (!ships_engine_as_external_executable(location.external_executables)) return *resource;

  auto executable =
      location.current_executable ? location.current_executable() : current_executable();
  if (!executable) return fail("Failed to resolve Recorder executable: {}", executable.error());
  // A bare name such as "app" has no parent, while "/" is its own parent; each half of the test
  // catches one of them.
  if (!executable->has_parent_path() || executable->parent_path() == *executable) {
    return fail("Recorder executable has no parent directory");
  }
  return executable->parent_path();
}

// Applied once: a candidate that is not itself the runtime folder but holds one uses it.
stdfs::path apply_subfolder_rule(stdfs::path candidate) {
  // "…/screenpipe-runtime/" names the runtime folder too, but its last component is empty.
  while (candidate.has_relative_path() && candidate.filename().empty()) {
    // The relative-path condition ends the loop at "/", whose last component is also empty but
    // whose parent is itself; without it the loop would never end.
    candidate = candidate.parent_path();
  }
  // Tested before looking inside, so a runtime folder that happens to hold another of the same
  // name is not left for the inner one.
  if (candidate.filename() == RUNTIME_FOLDER_NAME) return candidate;
  stdfs::path inner = candidate / RUNTIME_FOLDER_NAME;
  // With an error code the test answers false instead of throwing, so a missing candidate is
  // passed on as it is. Links to folders count as folders.
  std::error_code error;
  if (stdfs::is_directory(inner, error)) return inner;
  return candidate;
}

// Metadata with symbolic links followed, as the diagnostics bundle describes each file.
json::Json file_entry(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Braced values are evaluated in written order, so errno is read before building the path
    // string could change it.
    return {{"error", std::error_code(errno, std::generic_category()).message()},
            {"path", path.string()}};
  }
  const auto modified = time::SystemTime{std::chrono::seconds{info.st_mtim.tv_sec} +
                                         std::chrono::nanoseconds{info.st_mtim.tv_nsec}};
  return {{"is_file", S_ISREG(info.st_mode)},
          {"modified", time::format_rfc3339_shortest(modified, time::UtcSuffix::Z)},
          {"path", path.string()},
          {"size", static_cast<std::uint64_t>(info.st_size)}};
}

json::Json manifest_entry(const stdfs::path& root) {
  // Read without following a link or waiting on a FIFO: the diagnostics must not hang on
  // what was put in the runtime folder.
  const stdfs::path manifest = root / "manifest.json";
  auto text = fs::read_state_file(manifest);
  if (!text)
    return {{"Err", fmt::format("Failed to read {}: {}", manifest.string(), text.error())}};
  // JSON text has to be UTF-8, so other bytes are reported as an error and not stored.
  if (!utf8::is_valid(*text)) return {{"Err", "manifest.json is not valid UTF-8"}};
  return {{"Ok", std::move(*text)}};
}

}  // namespace

Result<stdfs::path> current_executable() {
  std::error_code error;
  stdfs::path path = stdfs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

RecorderRuntimePaths RecorderRuntimePaths::at_root(stdfs::path root) {
  RecorderRuntimePaths paths;
  paths.screenpipe = root / ENGINE_EXECUTABLE_NAME;
  paths.ffmpeg = root / "ffmpeg";
  paths.ffprobe = root / "ffprobe";
  // Moved last, because the three joins above still read it.
  paths.root = std::move(root);
  return paths;
}

Result<RecorderRuntimePaths> RecorderRuntimePaths::resolve(const RuntimeLocation& location) {
  auto overridden = override_root();
  if (!overridden) return fail(std::move(overridden.error()));
  stdfs::path candidate;
  // The outer value tells a refused override from an accepted one, the inner whether there is one
  // at all.
  if (*overridden) {
    candidate = std::move(**overridden);
  } else {
    auto packaged = packaged_candidate(location);
    if (!packaged) return fail(std::move(packaged.error()));
    candidate = std::move(*packaged);
  }
  return at_root(apply_subfolder_rule(std::move(candidate)));
}

Result<std::string> build_search_path(const stdfs::path& root,
                                      std::optional<std::string_view> inherited) {
  const std::string root_text = root.string();
  // PATH has no way to escape its separator: "/opt/a:b" would be searched as "/opt/a" and "b".
  if (root_text.find(kSearchPathSeparator) != std::string::npos) {
    return fail("Failed to build PATH for recorder runtime: path segment contains separator `:`");
  }
  // No separator is added here, since a trailing one makes an empty entry, which a search takes as
  // the current folder.
  if (!inherited || inherited->empty()) return root_text;
  std::string joined = root_text;
  joined += kSearchPathSeparator;
  joined += *inherited;
  return joined;
}

Result<void> RecorderRuntimePaths::configure_screenpipe_command(Environment& environment) const {
  const char* inherited = std::getenv("PATH");
  // Built in full before the map is touched, so a failure leaves the caller's PATH entry alone.
  auto search_path = build_search_path(
      root, inherited ? std::optional<std::string_view>(inherited) : std::nullopt);
  if (!search_path) return fail(std::move(search_path.error()));
  environment.insert_or_assign("PATH", std::move(*search_path));
  return {};
}

json::Json RecorderRuntimePaths::diagnostics() const {
  json::Json files = json::Json::array();
  // The order is fixed, so a reader can find an entry by position.
  for (const stdfs::path* path : {&screenpipe, &ffmpeg, &ffprobe})
    files.push_back(file_entry(*path));
  return {{"files", std::move(files)}, {"manifest", manifest_entry(root)}, {"root", root.string()}};
}

}  // namespace framewell::runtime
