// Where the capture engine's runtime lives: the folder that travels with the application
// and the three executables in it. Resolved once at start-up and copied to every part that
// starts one of them; nothing changes a copy afterwards, so any thread may read it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::runtime {

// Names a runtime folder to use instead of the packaged one (development, tests).
inline constexpr std::string_view RUNTIME_OVERRIDE_VARIABLE = "VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE";
inline constexpr std::string_view RUNTIME_FOLDER_NAME = "screenpipe-runtime";
inline constexpr std::string_view ENGINE_EXECUTABLE_NAME = "screenpipe";

// What resolving needs from the application: the shell's lookup of bundle resources, the
// external executables the application context lists, and where the running program is.
struct RuntimeLocation {
  // A path relative to the application's resource folder, made absolute, or why not.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& relative)> resource_path;
  // The bundle's external executables ("screenpipe-runtime/screenpipe", ...); nullopt when
  // the configuration lists none.
  std::optional<std::vector<std::string>> external_executables;
  // The running executable's path; the system's answer when left empty.
  std::function<Result<std::filesystem::path>()> current_executable;
};

// The running program's path, as the system reports it, or the system's error text.
Result<std::filesystem::path> current_executable();

// A child's environment, name to value, as the engine's launcher prepares it.
using Environment = std::map<std::string, std::string, std::less<>>;

struct RecorderRuntimePaths {
  std::filesystem::path root;
  std::filesystem::path screenpipe;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;

  // The three executables are always the root joined with their fixed names.
  static RecorderRuntimePaths at_root(std::filesystem::path root);

  // Finds the runtime folder: the override variable when set (it must be an absolute path:
  // the agent runs the programs inside at every start), else the running executable's folder
  // when the bundle ships the engine as an external executable, else the packaged resource
  // folder; then its "screenpipe-runtime" subfolder when there is one. Nothing is checked for
  // existence here: the start-up dependency check does that.
  static Result<RecorderRuntimePaths> resolve(const RuntimeLocation& location);

  // Sets PATH in the engine's environment to the root followed by the agent's own search
  // path. Fails, leaving `environment` unchanged, when the root holds a ':'.
  Result<void> configure_screenpipe_command(Environment& environment) const;

  // The folder as the diagnostics bundle records it (runtime.json): the three files'
  // metadata, the text of manifest.json and the root. Never fails; problems are reported
  // inside the value.
  json::Json diagnostics() const;

  friend bool operator==(const RecorderRuntimePaths&, const RecorderRuntimePaths&) = default;
};

// The root followed by the inherited search path's entries (kept as they are, empty ones
// included); the root alone when nothing is inherited. Fails when the root holds a ':'.
Result<std::string> build_search_path(const std::filesystem::path& root,
                                      std::optional<std::string_view> inherited);

}  // namespace framewell::runtime
