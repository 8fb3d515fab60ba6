/*
 * Checks how the runtime folder is chosen, how the engine's PATH is put together and what the
 * diagnostics record. Layouts are real folders under a temporary home, the application is a
 * made-up bundle, and environment variables are changed only within a scope, so results do not
 * hang on the machine's own set-up. The tables hold one situation a row and mostly compare the
 * resolved root with a folder relative to home. Some expected folders are never created, which
 * shows that resolving does not ask for them to exist.
 */
#include "runtime/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/odd_files.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::runtime {
namespace {

namespace stdfs = std::filesystem;
using support::ScopedEnv;

class RuntimePathsTest : public support::TempHomeTest {
 protected:
  // Creates missing parents too and accepts a folder that is already there, then answers the
  // absolute path.
  stdfs::path make_dir(const stdfs::path& relative) {
    stdfs::create_directories(home() / relative);
    return home() / relative;
  }

  // A bundle whose resources live in <home>/Resources and whose program is <home>/bin/app.
  RuntimeLocation bundle(std::optional<std::vector<std::string>> external = std::nullopt) {
    RuntimeLocation location;
    // The callbacks keep their own copies of the paths, so the location stays usable wherever it
    // is passed. Neither looks at the disk: they answer even when nothing exists there.
    location.resource_path = [resources = home() / "Resources"](const stdfs::path& relative) {
      return Result<stdfs::path>(resources / relative);
    };
    location.external_executables = std::move(external);
    location.current_executable = [program = home() / "bin" / "app"] {
      return Result<stdfs::path>(program);
    };
    return location;
  }
};

TEST_F(RuntimePathsTest, OverrideAndSubfolderRule) {
  make_dir("plain");
  make_dir("outer/screenpipe-runtime");
  // Nested twice on purpose: applying the subfolder rule to a folder that already has the name
  // would end one level too deep.
  make_dir("named/screenpipe-runtime/screenpipe-runtime");
  make_dir("target");
  make_dir("linked");
  // The expected root is the link's own path, so resolving must not replace it with the target.
  stdfs::create_directory_symlink(home() / "target", home() / "linked" / "screenpipe-runtime");

  struct Case {
    const char* name;
    std::optional<std::string> override_value;  // relative to home when set
    stdfs::path expected_root;                  // relative to home
  };
  const Case cases[] = {
      {"a folder without the runtime subfolder is used as it is", "plain", "plain"},
      {"a folder holding the runtime subfolder resolves to it", "outer",
       "outer/screenpipe-runtime"},
      {"a folder named screenpipe-runtime is used even when it holds another",
       "named/screenpipe-runtime", "named/screenpipe-runtime"},
      {"a trailing slash names the runtime folder itself", "named/screenpipe-runtime/",
       "named/screenpipe-runtime"},
      {"a trailing slash still finds the subfolder", "outer//", "outer/screenpipe-runtime"},
      {"a missing folder is accepted", "missing", "missing"},
      {"a symbolic link to a folder counts as the subfolder", "linked",
       "linked/screenpipe-runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joining keeps trailing slashes, so "outer//" reaches the resolver with both of them. Every
    // row sets a value, which the dereference relies on.
    ScopedEnv env(std::string(RUNTIME_OVERRIDE_VARIABLE), (home() / *c.override_value).string());
    // The bundle lists the engine and would lead to the bin folder, so each row also shows that
    // the override wins.
    auto paths = RecorderRuntimePaths::resolve(bundle({{"screenpipe-runtime/screenpipe"}}));
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(*paths, RecorderRuntimePaths::at_root(home() / c.expected_root));
    EXPECT_EQ(paths->screenpipe, home() / c.expected_root / "screenpipe");
    EXPECT_EQ(paths->ffmpeg, home() / c.expected_root / "ffmpeg");
    EXPECT_EQ(paths->ffprobe, home() / c.expected_root / "ffprobe");
  }
}

TEST_F(RuntimePathsTest, RelativeOverrideIsRefused) {
  ScopedEnv env(std::string(RUNTIME_OVERRIDE_VARIABLE), "runtime");
  // This bundle resolves without the variable, so the error shows that a bad override is not
  // quietly replaced by the packaged folder.
  auto paths = RecorderRuntimePaths::resolve(bundle());
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error(),
            "VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE must be an absolute path, got runtime");
}

TEST_F(RuntimePathsTest, PackagedRuntimeWithoutOverride) {
  // Needed because the candidate here is <home>/bin and the subfolder rule descends only into a
  // folder that exists. The resource candidate already ends in the runtime folder's name, so it is
  // accepted without being created.
  make_dir("bin/screenpipe-runtime");
  struct Case {
    const char* name;
    std::optional<std::string> override_value;
    std::optional<std::vector<std::string>> external;
    stdfs::path expected_root;
  };
  const Case cases[] = {
      {"shipped list: the executable's runtime subfolder", std::nullopt,
       std::vector<std::string>{"screenpipe-runtime/ffmpeg", "screenpipe-runtime/screenpipe"},
       "bin/screenpipe-runtime"},
      {"an empty override is ignored", "",
       std::vector<std::string>{"screenpipe-runtime/screenpipe"}, "bin/screenpipe-runtime"},
      {"no list: the resource folder", std::nullopt, std::nullopt, "Resources/screenpipe-runtime"},
      {"empty list: the resource folder", std::nullopt, std::vector<std::string>{},
       "Resources/screenpipe-runtime"},
      {"another letter case does not count", std::nullopt,
       std::vector<std::string>{"screenpipe-runtime/Screenpipe"}, "Resources/screenpipe-runtime"},
      {"an added character does not count", std::nullopt,
       std::vector<std::string>{"screenpipe-runtime/screenpipe2", "screenpipe.exe"},
       "Resources/screenpipe-runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a value needs the variable unset, whatever the test run inherited.
    ScopedEnv env(std::string(RUNTIME_OVERRIDE_VARIABLE), c.override_value);
    auto paths = RecorderRuntimePaths::resolve(bundle(c.external));
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(paths->root, home() / c.expected_root);
  }
}

TEST_F(RuntimePathsTest, ResolutionFailures) {
  ScopedEnv env(std::string(RUNTIME_OVERRIDE_VARIABLE), std::nullopt);
  // The engine is listed so that resolving goes on from the resource folder to the program's path,
  // where the second and third cases fail. In the first case the resource failure comes out
  // although the program's folder would have been used.
  const std::vector<std::string> shipped{"screenpipe-runtime/screenpipe"};

  RuntimeLocation no_resources = bundle(shipped);
  no_resources.resource_path = [](const stdfs::path&) {
    return Result<stdfs::path>(fail("unknown resource folder"));
  };
  RuntimeLocation no_program = bundle(shipped);
  no_program.current_executable = [] { return Result<stdfs::path>(fail("Permission denied")); };
  RuntimeLocation root_program = bundle(shipped);
  // The root folder is its own parent, so there is no folder to take from it.
  root_program.current_executable = [] { return Result<stdfs::path>(stdfs::path("/")); };

  const std::pair<const RuntimeLocation*, const char*> cases[] = {
      {&no_resources, "Failed to resolve packaged recorder runtime: unknown resource folder"},
      {&no_program, "Failed to resolve Recorder executable: Permission denied"},
      {&root_program, "Recorder executable has no parent directory"},
  };
  for (const auto& [location, expected] : cases) {
    auto paths = RecorderRuntimePaths::resolve(*location);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), expected);
  }
}

TEST(RuntimeSearchPath, RootComesFirst) {
  struct Case {
    std::optional<std::string_view> inherited;
    const char* expected;
  };
  // Nothing inherited and an empty value both give the root without a trailing colon. In the last
  // row the empty entries in the middle and at the end survive, as the inherited text is appended
  // untouched.
  const Case cases[] = {
      {std::nullopt, "/opt/rt"},
      {"", "/opt/rt"},
      {"/usr/bin:/bin", "/opt/rt:/usr/bin:/bin"},
      {"/usr/bin::/bin:", "/opt/rt:/usr/bin::/bin:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_search_path("/opt/rt", c.inherited), c.expected);
  }
}

TEST(RuntimeSearchPath, ConfiguresOnlyPathAndRefusesAColonInTheRoot) {
  // With PATH unset the result is the root alone, so the whole map can be compared exactly.
  ScopedEnv path("PATH", std::nullopt);
  Environment environment{{"RUVUZEPIPE_API_KEY", "key"}};
  ASSERT_TRUE(RecorderRuntimePaths::at_root("/opt/rt").configure_screenpipe_command(environment));
  EXPECT_EQ(environment, (Environment{{"PATH", "/opt/rt"}, {"RUVUZEPIPE_API_KEY", "key"}}));

  // A usable inherited value, so the failure below can only come from the colon in the root.
  ScopedEnv inherited("PATH", "/usr/bin");
  // Starts with a PATH entry so that a write made before the failure would show.
  Environment untouched{{"PATH", "/before"}};
  auto configured =
      RecorderRuntimePaths::at_root("/opt/a:b").configure_screenpipe_command(untouched);
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error(),
            "Failed to build PATH for recorder runtime: path segment contains separator `:`");
  EXPECT_EQ(untouched, (Environment{{"PATH", "/before"}}));
}

TEST_F(RuntimePathsTest, DiagnosticsDescribeFilesAndManifest) {
  const stdfs::path root = make_dir("rt");
  // The three executables cover three kinds of entry: the engine is missing, ffmpeg is a file of 5
  // bytes and ffprobe is a folder.
  std::ofstream(root / "ffmpeg") << "12345";
  stdfs::create_directory(root / "ffprobe");
  std::ofstream(root / "manifest.json") << R"({"version":"1"})";

  json::Json value = RecorderRuntimePaths::at_root(root).diagnostics();
  // Keys in alphabetical order, nested objects too.
  const std::string text = value.dump();
  EXPECT_LT(text.find("\"files\""), text.find("\"manifest\""));
  EXPECT_LT(text.find("\"manifest\""), text.find("\"root\""));

  EXPECT_EQ(value["root"], root.string());
  // The manifest is carried as text, not parsed into the surrounding JSON.
  EXPECT_EQ(value["manifest"], (json::Json{{"Ok", R"({"version":"1"})"}}));
  ASSERT_EQ(value["files"].size(), 3u);
  // Comparing the whole object shows that a missing file's entry holds the error and the path and
  // nothing else.
  EXPECT_EQ(value["files"][0], (json::Json{{"error", "No such file or directory"},
                                           {"path", (root / "screenpipe").string()}}));
  const json::Json& ffmpeg = value["files"][1];
  EXPECT_EQ(ffmpeg["is_file"], true);
  EXPECT_EQ(ffmpeg["size"], 5);
  EXPECT_EQ(ffmpeg["path"], (root / "ffmpeg").string());
  ASSERT_TRUE(ffmpeg["modified"].is_string());
  EXPECT_TRUE(ffmpeg["modified"].get<std::string>().ends_with("Z"));
  // A folder is no error: it is described like a file, with only this flag telling them apart.
  EXPECT_EQ(value["files"][2]["is_file"], false);

  stdfs::remove(root / "manifest.json");
  EXPECT_EQ(RecorderRuntimePaths::at_root(root).diagnostics()["manifest"]["Err"],
            "Failed to read " + (root / "manifest.json").string() + ": No such file or directory");
  // These two bytes cannot occur in UTF-8, so the file is read but its text is refused.
  std::ofstream(root / "manifest.json") << "\xff\xfe";
  EXPECT_TRUE(RecorderRuntimePaths::at_root(root).diagnostics()["manifest"].contains("Err"));
}

// The diagnostics describe the runtime folder on request: a FIFO as its manifest must not
// hang them, nor a device link fill memory.
TEST_F(RuntimePathsTest, AnOddManifestIsAnError) {
  const stdfs::path root = make_dir("rt");
  const stdfs::path manifest = root / "manifest.json";
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    // Clears the kind made in the round before, so the next one can be created at the same path.
    stdfs::remove_all(manifest);
    kind.make(manifest);
    // Set up once the odd file exists and before the diagnostics run, so that an opening of the
    // FIFO during the call is noticed.
    support::FifoWatch watch({manifest});
    const json::Json entry = RecorderRuntimePaths::at_root(root).diagnostics()["manifest"];
    EXPECT_EQ(watch.releases(), 0) << "the manifest was opened as a FIFO";
    ASSERT_TRUE(entry.contains("Err")) << entry.dump();
    // Only the start is compared, as the reason after it may differ from kind to kind.
    EXPECT_TRUE(entry["Err"].get<std::string>().starts_with("Failed to read " + manifest.string()))
        << entry.dump();
  }
}

}  // namespace
}  // namespace framewell::runtime
