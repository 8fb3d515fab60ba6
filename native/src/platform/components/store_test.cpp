/*
 * Runs the page's operations through call against files in a temporary home, then checks the
 * replies, the error texts and what is left on disk. A typical test loads a store by name, passes
 * the rid to later operations and compares memory with the file. The registry outlives a single
 * test, so a test starts with a fresh store only while its config folder has a path that no
 * earlier test loaded from.
 */
#include "platform/components/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/files/fs.h"
#include "support/captured_logs.h"
#include "support/temp_home.h"

namespace framewell::platform::components::store {
namespace {

class StoreTest : public support::TempHomeTest {
 protected:
  // The folder name is spelled out here, so a change to APP_DATA_FOLDER shows up as failing tests.
  std::filesystem::path file(std::string_view name) const {
    return config_dir() / "velto-framewell" / name;
  }
  Result<json::Json> op(std::string_view operation, json::Json arguments) {
    return call(operation, arguments);
  }
  std::uint32_t open(std::string_view name) {
    auto rid = op("load", {{"path", name}});
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(rid) << rid.error();
    return rid->get<std::uint32_t>();
  }
};

// Follows a store from its first load without a file, through changes in memory, to the saved file
// and a native read.
TEST_F(StoreTest, SetAndSaveWriteAnOwnerOnlyFileThatLoadsAgain) {
  const auto rid = open("settings.json");
  EXPECT_EQ(open("settings.json"), rid);  // same handle for the same file
  EXPECT_EQ(op("get", {{"rid", rid}, {"key", "hdCaptureFps"}}),
            json::Json::array({nullptr, false}));
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "hdCaptureFps"}, {"value", 15}}));
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "onboardingComplete"}, {"value", true}}));
  // A stored null must count as present: the reply below is [null, true], where the absent key
  // above gave [null, false].
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "nothing"}, {"value", nullptr}}));
  EXPECT_EQ(op("get", {{"rid", rid}, {"key", "nothing"}}), json::Json::array({nullptr, true}));
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));  // nothing before save
  ASSERT_EQ(op("save", {{"rid", rid}}), json::Json());

  struct stat info {};
  ASSERT_EQ(::stat(file("settings.json").c_str(), &info), 0);
  // The mask leaves the nine permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file("settings.json").parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Compared as parsed JSON, so the check does not depend on how the save lays out its text.
  EXPECT_EQ(read_store_file(file("settings.json")),
            json::Json({{"hdCaptureFps", 15}, {"nothing", nullptr}, {"onboardingComplete", true}}));
  // A native reader sees the page's value.
  auto fps = read_value("settings.json", "hdCaptureFps");
  // This checks that the store loaded; whether the key was there is the inner optional, compared
  // on the next line.
  ASSERT_TRUE(fps);
  EXPECT_EQ(*fps, std::optional<json::Json>(15));
}

TEST_F(StoreTest, DeleteHasKeysAndLength) {
  const auto rid = open("auth.json");
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "workspace_session"}, {"value", {{"a", 1}}}}));
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "b"}, {"value", "x"}}));
  EXPECT_EQ(op("has", {{"rid", rid}, {"key", "b"}}), json::Json(true));
  // Key order, not the order of the calls: "workspace_session" was set first but comes last.
  EXPECT_EQ(op("keys", {{"rid", rid}}), json::Json({"b", "workspace_session"}));
  EXPECT_EQ(op("values", {{"rid", rid}}), json::Json({"x", {{"a", 1}}}));
  // The explicit array matters: a plain braced list of pairs that start with a string would become
  // an object, as it does on purpose in the comparison after the save.
  EXPECT_EQ(op("entries", {{"rid", rid}}),
            json::Json::array({{"b", "x"}, {"workspace_session", {{"a", 1}}}}));
  EXPECT_EQ(op("length", {{"rid", rid}}), json::Json(2));
  EXPECT_EQ(op("delete", {{"rid", rid}, {"key", "workspace_session"}}), json::Json(true));
  EXPECT_EQ(op("delete", {{"rid", rid}, {"key", "workspace_session"}}), json::Json(false));
  ASSERT_TRUE(op("save", {{"rid", rid}}));
  EXPECT_EQ(read_store_file(file("auth.json")), json::Json({{"b", "x"}}));
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "c"}, {"value", 1}}));
  // The file holds {"b": "x"} from the save above and "c" was set after it, so the reload leaves
  // "b" alone.
  ASSERT_TRUE(op("reload", {{"rid", rid}}));  // unsaved change dropped
  EXPECT_EQ(op("keys", {{"rid", rid}}), json::Json({"b"}));
  ASSERT_TRUE(op("clear", {{"rid", rid}}));
  EXPECT_EQ(op("length", {{"rid", rid}}), json::Json(0));
}

TEST_F(StoreTest, AnExistingFileIsReadOnceAndABrokenOneIsLeftAlone) {
  // file("") ends in a separator, so its parent path is the data folder itself, which must exist
  // before files are put there.
  ASSERT_TRUE(fs::create_owner_only_dirs(file("").parent_path()));
  ASSERT_TRUE(fs::write_owner_only(file("settings.json"), R"({"hdCaptureFps": 20})"));
  ASSERT_TRUE(fs::write_owner_only(file("broken.json"), "{not json"));
  // Valid JSON, but not an object, so it fails after the parse rather than in it.
  ASSERT_TRUE(fs::write_owner_only(file("list.json"), "[1]"));
  const auto rid = open("settings.json");
  EXPECT_EQ(op("get", {{"rid", rid}, {"key", "hdCaptureFps"}}), json::Json::array({20, true}));

  for (const char* name : {"broken.json", "list.json"}) {
    SCOPED_TRACE(name);
    auto loaded = op("load", {{"path", name}});
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(std::string("Failed to load store ") + name + ": "))
        << loaded.error();
  }
  // The failed load must leave the bytes as they were, neither repaired nor replaced by an empty
  // store.
  EXPECT_EQ(fs::read_file(file("broken.json")), std::string("{not json"));

  // A link in a store's place, even to nothing, is not a store not written yet.
  std::filesystem::create_symlink(file("nothing.json"), file("linked.json"));
  auto linked = op("load", {{"path", "linked.json"}});
  ASSERT_FALSE(linked);
  // "Failed to read" shows that the link was reported as an error; taken for a missing file, it
  // would have loaded as an empty store.
  EXPECT_TRUE(linked.error().starts_with("Failed to load store linked.json: Failed to read "))
      << linked.error();
  EXPECT_TRUE(std::filesystem::is_symlink(file("linked.json")));
}

// The stores hold a file they cannot use: the load fails with the reason, and nothing is
// written over the file, neither then nor by a save after a reload that could not read it.
TEST_F(StoreTest, AnUnusableStoreFileIsHeldAndNeverWrittenOver) {
  struct Case {
    const char* name;
    std::string content;
    // The expected outcome of the load, and equally of the reload and save further down.
    bool loads;
  };
  // The integers sit on both sides of the limits: 18446744073709551615 is the largest unsigned
  // 64-bit value and loads, one more is refused; -9223372036854775808 is the smallest signed one
  // and loads, one less is refused. 1.5e3 loads because it was written as a fraction, while 1e999
  // is beyond a double. The byte 0xff never occurs in UTF-8.
  const Case cases[] = {
      {"truncated", R"({"hdCaptureFps": 2)", false},
      {"not UTF-8", "{\"name\": \"\xff\"}", false},
      {"one unknown value", R"(["hdCaptureFps", 20])", false},
      {"one number out of range", R"({"hdCaptureFps": 1e999})", false},
      {"a key given twice", R"({"hdCaptureFps": 2, "hdCaptureFps": 20})", false},
      {"a key given twice inside a value", R"({"window": {"x": 1, "x": 2}})", false},
      {"an integer past 64 bits", R"({"uploaded": 18446744073709551616})", false},
      {"a negative integer past 64 bits", R"({"offset": [-9223372036854775809]})", false},
      {"valid", R"({"hdCaptureFps": 20})", true},
      {"valid at the edges of 64 bits",
       R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 1.5e3})", true},
  };
  ASSERT_TRUE(fs::create_owner_only_dirs(file("").parent_path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".json";
    ASSERT_TRUE(fs::write_owner_only(file(name), c.content));
    auto loaded = op("load", {{"path", name}});
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (!loaded) {
      EXPECT_TRUE(loaded.error().starts_with("Failed to load store " + name + ": "))
          << loaded.error();
    }
    // Holds for the valid cases too, since loading writes nothing.
    EXPECT_EQ(fs::read_file(file(name)), c.content);

    // A store loaded before its file went bad: the reload fails and the save refuses.
    const std::string later = "later-" + name;
    // Starts as a valid empty store so that it gets a rid; the case's content then replaces the
    // file behind it, which the store notices at the reload.
    ASSERT_TRUE(fs::write_owner_only(file(later), "{}"));
    const auto rid = open(later);
    ASSERT_TRUE(fs::write_owner_only(file(later), c.content));
    auto reloaded = op("reload", {{"rid", rid}});
    // Must succeed even after a failed reload: a hold blocks saves, not changes in memory.
    ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "hdCaptureFps"}, {"value", 5}}));
    auto saved = op("save", {{"rid", rid}});
    EXPECT_EQ(reloaded.has_value(), c.loads);
    EXPECT_EQ(saved.has_value(), c.loads);
    // In the valid cases the save has rightly replaced the file, now with hdCaptureFps 5, so its
    // content is compared only where the save was refused.
    if (!c.loads) {
      EXPECT_EQ(fs::read_file(file(later)), c.content);
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().starts_with("Failed to save store " + later + ": "))
          << saved.error();
      // Once the file reads again, the store may be saved again.
      ASSERT_TRUE(fs::write_owner_only(file(later), "{}"));
      // Reads "{}", which drops the unsaved 5 and lifts the hold, so the save below goes through.
      ASSERT_TRUE(op("reload", {{"rid", rid}}));
      EXPECT_TRUE(op("save", {{"rid", rid}}));
    }
  }
}

// The session file holds the access and refresh tokens: after a save it is owner-only, even
// when an earlier copy was readable by others, and no log record carries a token.
TEST_F(StoreTest, TheSessionFileIsOwnerOnlyAndItsTokensAreNeverLogged) {
  ASSERT_TRUE(fs::create_owner_only_dirs(file("").parent_path()));
  { std::ofstream(file("auth.json")) << "{}"; }
  // Set outright, because the mode the stream gives a new file depends on the umask.
  ASSERT_EQ(::chmod(file("auth.json").c_str(), 0644), 0);
  // Made before the first operation, so that log records from the load, the set and the save are
  // all captured.
  support::CapturedLogs logs;
  const auto rid = open("auth.json");
  const json::Json session{{"access_token", "access-token-secret-value"},
                           {"refresh_token", "refresh-token-secret-value"}};
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "workspace_session"}, {"value", session}}));
  ASSERT_TRUE(op("save", {{"rid", rid}}));
  // The key is a number, so the call fails while it carries the tokens; this covers the failing
  // path in the log check below.
  EXPECT_FALSE(op("set", {{"rid", rid}, {"key", 5}, {"value", session}}));

  struct stat info {};
  ASSERT_EQ(::stat(file("auth.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_store_file(file("auth.json")).value()["workspace_session"], session);
  // Both token values end in "secret-value", so one search finds either of them.
  EXPECT_EQ(logs.all_text().find("secret-value"), std::string::npos) << logs.all_text();
}

TEST_F(StoreTest, OnlyFileNamesInTheDataFolder) {
  // The absolute path matters by itself: joining a folder with "/etc/passwd" yields "/etc/passwd"
  // and drops the folder.
  for (const char* name : {"", ".", "..", "../settings.json", "/etc/passwd", "a/b.json"}) {
    SCOPED_TRACE(name);
    auto loaded = op("load", {{"path", name}});
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(
        "Store path must be a file name in the application data folder: "))
        << loaded.error();
  }
}

TEST_F(StoreTest, HandlesAndArgumentsAreChecked) {
  // Rids count up from 1, so this test run does not get near 999999.
  EXPECT_EQ(op("get", {{"rid", 999999}, {"key", "k"}}).error(), "Unknown resource id 999999");
  // A number given as text is refused, not converted.
  EXPECT_EQ(op("get", {{"rid", "1"}, {"key", "k"}}).error(),
            "invalid args `rid` for command `get`: invalid type: string \"1\", expected u32");
  const auto rid = open("settings.json");
  EXPECT_EQ(op("set", {{"rid", rid}, {"key", "k"}}).error(),
            "command set missing required key value");
  EXPECT_EQ(op("load", json::Json::object()).error(), "command load missing required key path");

  // A closed handle is gone; loading again gives a new one for the same store.
  EXPECT_EQ(op("get_store", {{"path", "settings.json"}}), json::Json(rid));
  ASSERT_TRUE(op("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}));
  // Drops the resource table's hold; the registry still has the store, with the unsaved value 1.
  ASSERT_TRUE(resources().close(rid));
  EXPECT_EQ(op("get_store", {{"path", "settings.json"}}), json::Json());
  EXPECT_FALSE(op("get", {{"rid", rid}, {"key", "k"}}));
  const auto again = open("settings.json");
  EXPECT_NE(again, rid);
  // The value was never saved, so finding it shows that the new rid leads to the same object and
  // not to a fresh read of the file.
  EXPECT_EQ(op("get", {{"rid", again}, {"key", "k"}}), json::Json::array({1, true}));
}

}  // namespace
}  // namespace framewell::platform::components::store
