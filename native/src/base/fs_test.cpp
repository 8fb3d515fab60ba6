/*
 * Runs the folder lookups, folder creation, whole-file reads and writes and the regular-file open
 * on real files in a temporary home. The environment variables and the umask belong to the whole
 * process, so guards put them back when a scope ends: TempHome for the variables, ScopedUmask for
 * the mask. Many failures are compared as whole texts, because callers are promised both the path
 * and the cause. Some checks depend on who runs them: root passes permission checks, and giving a
 * file to another user normally takes root.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::fs {
namespace {

using std::filesystem::path;

// The mask 07777 keeps the set-id and sticky bits, so a stray one fails a comparison with 0700 or
// 0600. If stat fails, the zeroed info gives mode 0 and the caller's comparison fails as well.
mode_t mode_of(const path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// Sets the process umask for one test; the owner-only modes must not depend on it.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one in a single call, which is all the
  // destructor needs. An ASSERT that returns early from a test still runs the destructor.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FsTest : public support::TempHomeTest {};

TEST(TempHome, RestoresTheEnvironmentAndRemovesTheFolder) {
  support::TempHome outer;  // puts back whatever the process had once this test ends
  const char* before = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once the inner TempHome changes
  // HOME.
  const std::string old_home = before ? before : "";
  ::unsetenv("XDG_CONFIG_HOME");
  path made;
  {
    support::TempHome temp;
    made = temp.path();
    EXPECT_EQ(home_dir().value(), made);
    EXPECT_EQ(fs::config_dir().value(), made / ".config");
    ASSERT_TRUE(create_owner_only_dirs(made / "locked" / "inner").has_value());
    // Without any permission on "locked", a process other than root can neither list nor enter it,
    // so TempHome has to restore access before it can delete "inner".
    ASSERT_EQ(::chmod((made / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  // The variable was unset before the inner TempHome, so restoring it means unset again; an empty
  // string would not do.
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? after : "", old_home);
}

TEST_F(FsTest, HomeAndConfigFoldersFollowTheEnvironmentAtCallTime) {
  struct Case {
    const char* name;
    const char* home;         // nullptr = unset
    const char* config_home;  // nullptr = unset
    const char* want_home;    // nullptr = failure expected
    const char* want_config;  // nullptr = failure expected
  };
  // config_dir takes XDG_CONFIG_HOME only when it starts with '/', so "" and "rel/conf" both fall
  // back to /h/.config. With "/c" it never asks for HOME, which is why that row succeeds although
  // home_dir fails. The folders need not exist, as both functions only build paths.
  const Case cases[] = {
      {"both set", "/h", "/c", "/h", "/c"},
      {"config unset", "/h", nullptr, "/h", "/h/.config"},
      {"config empty", "/h", "", "/h", "/h/.config"},
      {"config relative", "/h", "rel/conf", "/h", "/h/.config"},
      {"config set without home", nullptr, "/c", nullptr, "/c"},
      {"home unset", nullptr, nullptr, nullptr, nullptr},
      {"home empty", "", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset in every round, so no row inherits a value from the one
    // before.
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.config_home ? ::setenv("XDG_CONFIG_HOME", c.config_home, 1) : ::unsetenv("XDG_CONFIG_HOME");

    auto home = home_dir();
    if (c.want_home) {
      ASSERT_TRUE(home.has_value()) << home.error();
      EXPECT_EQ(*home, path(c.want_home));
    } else {
      ASSERT_FALSE(home.has_value());
      EXPECT_EQ(home.error(), "Failed to find the home folder: HOME is not set");
    }
    auto config = fs::config_dir();
    if (c.want_config) {
      ASSERT_TRUE(config.has_value()) << config.error();
      EXPECT_EQ(*config, path(c.want_config));
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_NE(config.error().find("HOME is not set"), std::string::npos);
    }
  }
}

TEST_F(FsTest, TempHomeIsWhatTheFunctionsSee) {
  EXPECT_EQ(home_dir().value(), home());
  // Inside a fixture test the plain config_dir() is the fixture's member; the fs:: prefix selects
  // the function under test.
  EXPECT_EQ(fs::config_dir().value(), config_dir());
}

TEST_F(FsTest, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  // Mask 0 filters nothing, so a wider mode asked of mkdir would show. Mask 0777 turns 0700 into
  // 0, and without the chmod after each mkdir a user other than root could not create "a" inside
  // the top folder.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // The number is printed in decimal, giving umask0, umask18 and umask511, so each round works
    // on a fresh folder.
    const path top = home() / ("umask" + std::to_string(mask));
    ScopedUmask umask(mask);
    // A trailing slash must not matter.
    ASSERT_TRUE(create_owner_only_dirs(top.string() + "/a/b/").has_value());
    for (const path& made : {top, top / "a", top / "a" / "b"}) {
      EXPECT_EQ(mode_of(made), 0700u) << made;
    }
  }
}

TEST_F(FsTest, ExistingFoldersKeepTheirMode) {
  const path shared = home() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // mkdir's mode passes through the umask (under 077, 0755 would become 0700), so chmod fixes the
  // starting mode the test compares against.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(create_owner_only_dirs(shared / "private").has_value());
  // Each prefix that stat already finds as a folder is passed over without a chmod; only "private"
  // is created and set to 0700.
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "private"), 0700u);
  // Asking again for a folder that exists is fine.
  EXPECT_TRUE(create_owner_only_dirs(shared / "private").has_value());
  EXPECT_TRUE(create_owner_only_dirs(shared).has_value());
}

TEST_F(FsTest, CreateFoldersFailsWithPathAndCause) {
  const path file = home() / "file";
  ASSERT_TRUE(write_owner_only(file, "x").has_value());
  auto through_file = create_owner_only_dirs(file / "sub");
  ASSERT_FALSE(through_file.has_value());
  // The action names the whole path asked for, while the cause names the prefix that stopped it:
  // here the file itself, reached before "sub" is tried.
  EXPECT_EQ(through_file.error(), "Failed to create folder " + (file / "sub").string() + ": " +
                                      file.string() + " is not a folder");

  const path locked = home() / "locked";
  ASSERT_TRUE(create_owner_only_dirs(locked).has_value());
  // 0500 keeps search permission, so stat on "sub" reports that it is missing and the refusal
  // comes from mkdir. With mode 0, stat itself would be denied and another branch would be tested.
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root ignores the missing write permission
    auto denied = create_owner_only_dirs(locked / "sub");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Failed to create folder " + (locked / "sub").string() + ": " +
                                  (locked / "sub").string() + ": Permission denied");
  }
}

TEST_F(FsTest, WriteCreatesOwnerOnlyFilesWhateverTheUmask) {
  // Under mask 0777 the file is created with mode 0. The open descriptor can still write, since
  // access is checked at open, but read_file could not reopen the file as an ordinary user without
  // the fchmod to 0600.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const path file = home() / ("new" + std::to_string(mask));
    ScopedUmask umask(mask);
    ASSERT_TRUE(write_owner_only(file, "secret").has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file).value(), "secret");
  }
}

TEST_F(FsTest, WriteTruncatesAndTightensAnExistingFile) {
  const path file = home() / "token.json";
  // The stream is a temporary, flushed and closed at the end of this statement, so the bytes are
  // on file before the mode changes and the rewrite starts.
  std::ofstream(file) << "a much longer old content than the new one";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  ASSERT_TRUE(write_owner_only(file, "new").has_value());
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(FsTest, ReadReturnsEveryByte) {
  std::string content(200'000, '\0');  // several read buffers, with NUL bytes inside
  // Multiplying by an odd number runs through all 256 byte values before repeating. Byte 0 is
  // already NUL, so code that measured the content as a C string would return nothing.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const path file = home() / "blob";
  ASSERT_TRUE(write_owner_only(file, content).has_value());
  EXPECT_EQ(read_file(file).value(), content);

  // The write loop does not run for empty content; truncation at open is what removes the 200000
  // old bytes.
  ASSERT_TRUE(write_owner_only(file, "").has_value());
  EXPECT_EQ(read_file(file).value(), "");
}

TEST_F(FsTest, FileFailuresNameThePathAndCause) {
  const path missing = home() / "no-such-folder" / "file";
  auto write = write_owner_only(missing, "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "Failed to write " + missing.string() + ": No such file or directory");

  auto read = read_file(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Failed to read " + missing.string() + ": No such file or directory");

  // A folder can be opened read-only, so this failure comes from the first read rather than the
  // open, and must carry the same "Failed to read" text with the path.
  auto folder = read_file(home());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Failed to read " + home().string() + ": Is a directory");
}

// What the one safe open takes and refuses. Every kind of odd file is refused at once
// (none is waited on), and with Sharing::SoleAndOurs a file reachable under another name or
// owned by someone else is refused too.
TEST_F(FsTest, OpenRegularFileTakesOnlyARegularFileAndNeverWaits) {
  const path regular = home() / "regular";
  ASSERT_TRUE(write_owner_only(regular, "content").has_value());
  const path linked = home() / "linked";
  ASSERT_TRUE(write_owner_only(linked, "").has_value());
  // Both names now lead to one file with a link count of 2, which Sharing::Any accepts and
  // Sharing::SoleAndOurs refuses.
  ASSERT_EQ(::link(linked.c_str(), (home() / "second-name").c_str()), 0);
  const path foreign = home() / "foreign";
  ASSERT_TRUE(write_owner_only(foreign, "").has_value());
  // The result of chown is checked too, because being root does not guarantee that it succeeds
  // everywhere.
  const bool can_give_away = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::string name;
    path file;
    int flags;
    Sharing sharing;
    std::optional<std::string> refusal;  // nothing when the file opens
  };
  std::vector<Case> cases = {
      {"regular, read", regular, O_RDONLY, Sharing::Any, std::nullopt},
      {"regular, append", regular, O_WRONLY | O_APPEND, Sharing::SoleAndOurs, std::nullopt},
      {"created", home() / "new", O_WRONLY | O_CREAT, Sharing::SoleAndOurs, std::nullopt},
      {"missing", home() / "missing", O_RDONLY, Sharing::Any, "No such file or directory"},
      {"second link, any", linked, O_RDONLY, Sharing::Any, std::nullopt},
      {"second link, sole", linked, O_WRONLY | O_APPEND, Sharing::SoleAndOurs, "has 2 links"},
  };
  // These rows need root twice: to give the file away, and then to open a 0600 file it no longer
  // owns, so that the refusal comes from the owner check and not from the open.
  if (can_give_away) {
    cases.push_back({"another user's, any", foreign, O_RDONLY, Sharing::Any, std::nullopt});
    cases.push_back({"another user's, ours", foreign, O_RDONLY, Sharing::SoleAndOurs,
                     "belongs to another user"});
  }
  int made = 0;
  for (const auto& odd : support::odd_files()) {
    const path file = home() / ("odd-" + std::to_string(++made));
    odd.make(file);
    const std::string name = odd.name;
    // Whatever is neither "FIFO" nor named "link..." is expected to be a folder, so a new kind in
    // odd_files needs its own branch here.
    const std::string refusal = name == "FIFO"             ? "is a FIFO"
                                : name.starts_with("link") ? "is a symbolic link"
                                                           : "is a folder";
    cases.push_back({name + ", read", file, O_RDONLY, Sharing::Any, refusal});
    // Opened for writing, a FIFO no one reads fails and a folder is refused by the system:
    // the refusal still says what is there.
    cases.push_back({name + ", append", file, O_WRONLY | O_APPEND, Sharing::Any, refusal});
  }
  std::vector<path> fifos;
  for (const Case& c : cases) fifos.push_back(c.file);
  // Set up before the first open, so that it covers every case in the loop below.
  support::FifoWatch watch(fifos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_regular_file(c.file, c.flags, c.sharing);
    if (!c.refusal) {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_TRUE(opened->valid());
      EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
      // Opened without waiting, handed over blocking.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text, *c.refusal);
      // Refused after it opened: no errno to report, so no caller mistakes it for one.
      const bool opened_first =
          !c.refusal->starts_with("No such") && *c.refusal != "is a symbolic link" &&
          !(c.flags != O_RDONLY && (*c.refusal == "is a FIFO" || *c.refusal == "is a folder"));
      // Read-only, a FIFO or folder opens and is refused after fstat with error 0; for writing,
      // the open itself fails with ENXIO or EISDIR. A link fails with ELOOP either way, as the
      // open does not follow it. "has 2 links" is only found on an open file, so its error is 0.
      EXPECT_EQ(opened.error().error == 0, opened_first);
    }
  }
  EXPECT_EQ(watch.releases(), 0) << "an open waited on a FIFO";
  // The "created" row passes no create mode, so this checks the default one.
  EXPECT_EQ(mode_of(home() / "new"), 0600u);
  // Skipping comes last, after all other cases have been checked; a failure recorded earlier still
  // fails the test.
  if (!can_give_away) GTEST_SKIP() << "not root: another user's file could not be made";
}

}  // namespace
}  // namespace framewell::fs
