#include "base/files/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "base/files/state_file.h"
#include "base/files/write_durably.h"

#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::fs {
namespace {

using std::filesystem::path;

mode_t mode_of(const path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// Sets the process umask for one test; the owner-only modes must not depend on it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FsTest : public support::TempHomeTest {};

TEST(TempHome, RestoresTheEnvironmentAndRemovesTheFolder) {
  support::TempHome outer;  // puts back whatever the process had once this test ends
  const char* before = std::getenv("HOME");
  const std::string old_home = before ? before : "";
  ::unsetenv("XDG_CONFIG_HOME");
  path made;
  {
    support::TempHome temp;
    made = temp.path();
    EXPECT_EQ(home_dir().value(), made);
    EXPECT_EQ(fs::config_dir().value(), made / ".config");
    ASSERT_TRUE(create_owner_only_dirs(made / "locked" / "inner").has_value());
    ASSERT_EQ(::chmod((made / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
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
  EXPECT_EQ(fs::config_dir().value(), config_dir());
}

TEST_F(FsTest, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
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
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(create_owner_only_dirs(shared / "private").has_value());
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
  EXPECT_EQ(through_file.error(), "Failed to create folder " + (file / "sub").string() + ": " +
                                      file.string() + " is not a folder");

  const path locked = home() / "locked";
  ASSERT_TRUE(create_owner_only_dirs(locked).has_value());
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root ignores the missing write permission
    auto denied = create_owner_only_dirs(locked / "sub");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Failed to create folder " + (locked / "sub").string() + ": " +
                                  (locked / "sub").string() + ": Permission denied");
  }
}

TEST_F(FsTest, WriteCreatesOwnerOnlyFilesWhateverTheUmask) {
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
  std::ofstream(file) << "a much longer old content than the new one";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  ASSERT_TRUE(write_owner_only(file, "new").has_value());
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(FsTest, ReadReturnsEveryByte) {
  std::string content(200'000, '\0');  // several read buffers, with NUL bytes inside
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const path file = home() / "blob";
  ASSERT_TRUE(write_owner_only(file, content).has_value());
  EXPECT_EQ(read_file(file).value(), content);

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
  ASSERT_EQ(::link(linked.c_str(), (home() / "second-name").c_str()), 0);
  const path foreign = home() / "foreign";
  ASSERT_TRUE(write_owner_only(foreign, "").has_value());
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
      EXPECT_EQ(opened.error().error == 0, opened_first);
    }
  }
  EXPECT_EQ(watch.releases(), 0) << "an open waited on a FIFO";
  EXPECT_EQ(mode_of(home() / "new"), 0600u);
  if (!can_give_away) GTEST_SKIP() << "not root: another user's file could not be made";
}

// The edges of keeping a file aside: what else may carry the kept name form, what a crash
// leaves behind, and other processes of ours acting on the same file.
class KeepAsideTest : public support::TempHomeTest {
 protected:
  path state() const { return home() / "state.json"; }
  // A name of the kept form for state.json.
  path kept_name(std::string_view stamp, std::uint64_t sequence) const {
    return home() / ("state.json.kept-" + std::string(stamp) + "-" + std::to_string(sequence) +
                     ".unparsable");
  }
  // Writes `content` as the state file and keeps it aside, answering the kept file.
  path keep(const std::string& content) {
    EXPECT_TRUE(write_owner_only(state(), content));
    auto kept = keep_aside(state(), "unparsable");
    EXPECT_TRUE(kept.has_value()) << kept.error();
    return kept.value_or(path());
  }
  // The contents of the kept files, oldest first.
  std::vector<std::string> kept_contents() const {
    std::vector<std::string> contents;
    for (const path& file : kept_aside(state())) contents.push_back(read_file(file).value());
    return contents;
  }
};

// Only regular files of ours count towards the bound and are removed by it: a link (which is
// never followed), a folder, a FIFO and another user's file that carry the kept name form
// stay as they were, and the bound still keeps the newest files of ours.
TEST_F(KeepAsideTest, TheBoundRemovesOnlyRegularFilesOfOurs) {
  const path outside = home() / "outside.txt";
  ASSERT_TRUE(write_owner_only(outside, "not ours to remove"));
  const path link = kept_name("20260101T101010.123Z", 1);
  const path folder = kept_name("20260101T101010.123Z", 2);
  const path fifo = kept_name("20260101T101010.123Z", 3);
  const path foreign = kept_name("20260101T101010.123Z", 4);
  std::filesystem::create_symlink(outside, link);
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(write_owner_only(foreign, "another user's"));
  const bool can_give_away = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  if (!can_give_away) std::filesystem::remove(foreign);

  std::vector<std::string> contents;
  for (std::size_t i = 0; i < KEPT_ASIDE_MAX + 3; ++i) {
    contents.push_back("broken " + std::to_string(i));
    keep(contents.back());
  }
  EXPECT_EQ(kept_contents(),
            std::vector<std::string>(contents.end() - KEPT_ASIDE_MAX, contents.end()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(outside).value(), "not ours to remove");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
  if (can_give_away) {
    EXPECT_EQ(read_file(foreign).value(), "another user's");
  }
  for (const path& listed : kept_aside(state())) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(listed)));
  }
}

// A file of ours named with a sequence at or near the largest one (which counting never
// reaches) stops no later keep-aside: each one keeps its file, the bound still holds, and
// the files kept last stay.
TEST_F(KeepAsideTest, ASequenceAtItsLargestDoesNotStopKeeping) {
  constexpr std::uint64_t LARGEST = 999'999'999'999'999'999;
  struct Case {
    const char* name;
    std::string_view stamp;
    std::uint64_t sequence;
  };
  const Case cases[] = {
      {"the largest", "20260101T101010.123Z", LARGEST},
      {"one below", "20260101T101010.123Z", LARGEST - 1},
      {"a few below", "20260101T101010.123Z", LARGEST - 3},
      {"the largest, its time far ahead", "20991231T235959.999Z", LARGEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const path& file : kept_aside(state())) std::filesystem::remove(file);
    const path planted = kept_name(c.stamp, c.sequence);
    ASSERT_TRUE(write_owner_only(planted, "planted"));
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < KEPT_ASIDE_MAX + 2; ++i) {
      contents.push_back(std::string(c.name) + " " + std::to_string(i));
      const path kept = keep(contents.back());
      ASSERT_FALSE(kept.empty());
      EXPECT_TRUE(is_kept_aside_name(kept.filename().string())) << kept;
      const std::vector<path> listed = kept_aside(state());
      EXPECT_LE(listed.size(), KEPT_ASIDE_MAX);
      EXPECT_NE(std::find(listed.begin(), listed.end(), kept), listed.end())
          << "the file kept now went at once";
    }
    // The newest files of ours stay, whatever the planted name says.
    std::vector<std::string> left = kept_contents();
    for (std::size_t i = contents.size() - (KEPT_ASIDE_MAX - 1); i < contents.size(); ++i) {
      EXPECT_NE(std::find(left.begin(), left.end(), contents[i]), left.end()) << contents[i];
    }
  }
}

// A keep-aside killed between making its placeholder (where the filesystem can neither
// rename without replacing nor link) and renaming the file over it leaves an empty file
// under a kept name. That placeholder, told by its form (no permission bits, no bytes, ours),
// is not a kept file: it takes no place of a real one, and the next keep-aside removes it.
// An empty file that was really kept, or one of another user, is no placeholder.
TEST_F(KeepAsideTest, APlaceholderLeftByACrashIsNotAKeptFile) {
  const auto make = [](const path& file, mode_t mode, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    mode_t mode;
    std::string_view bytes;
    bool another_user;
    bool placeholder;
  };
  const Case cases[] = {
      {"left by a crash", 0, "", false, true},
      {"an empty file kept for real", 0600, "", false, false},
      {"no permission bits, with bytes", 0, "x", false, false},
      {"another user's empty file", 0, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<path> earlier;
    for (const auto& entry : std::filesystem::directory_iterator(home()))
      earlier.push_back(entry.path());
    for (const path& file : earlier) std::filesystem::remove(file);
    if (c.another_user && ::geteuid() != 0) continue;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < KEPT_ASIDE_MAX - 1; ++i) {
      contents.push_back("real " + std::to_string(i));
      keep(contents.back());
    }
    // The newest name, as the keep-aside that was killed had taken it.
    const path left = kept_name("20991231T235959.999Z", 100);
    make(left, c.mode, c.bytes);
    if (c.another_user) {
      ASSERT_EQ(::chown(left.c_str(), 65534, 65534), 0);
    }
    const std::vector<path> listed = kept_aside(state());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), left),
              c.placeholder || c.another_user ? 0 : 1);

    contents.push_back("real, after the crash");
    const path kept = keep(contents.back());
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(left)), !c.placeholder);
    if (c.placeholder) {
      // Every real kept copy stays: the placeholder took none's place.
      EXPECT_EQ(kept_contents(), contents);
    } else if (!c.another_user) {
      // A real kept file counts: the oldest of the others went instead.
      EXPECT_EQ(kept_aside(state()).size(), KEPT_ASIDE_MAX);
      EXPECT_EQ(kept_aside(state()).back(), kept);
    }
  }
}

// Two keep-asides of one file in two processes of ours and a save of it in a third, released
// at once, round after round, where rename cannot refuse to replace (the refusing filesystem
// runs, where the keep-asides are also slowed at each step so that the save lands inside
// them).
// Each keep-aside was given the file the test wrote and read: that one may be kept, once;
// the saved file is never removed nor moved. Checked on every round that ran.
TEST_F(KeepAsideTest, SavesAndKeepAsidesInOtherProcessesNeverRemoveAFileNotRead) {
  // What a round hands each process: its number and the file the test wrote and read.
  struct Round {
    int number = 0;
    FileIdentity was_read;
  };
  // Three processes that live through every round: two keep aside, one saves. Each waits for
  // its round, acts, and answers 0 (kept or saved), 1 (refused, as it may be) or 2.
  struct Child {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
  };
  std::vector<Child> children;
  for (int role = 0; role < 3; ++role) {
    int down[2];
    int up[2];
    ASSERT_EQ(::pipe(down), 0);
    ASSERT_EQ(::pipe(up), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const Child& earlier : children) {
        ::close(earlier.to);
        ::close(earlier.from);
      }
      ::close(down[1]);
      ::close(up[0]);
      const bool saver = role == 2;
      // Slowed by the refusing filesystem stand-in, when it is loaded.
      if (!saver) ::setenv("FRAMEWELL_REFUSING_FS_DELAY_US", "2000", 1);
      Round round;
      while (::read(down[0], &round, sizeof round) == static_cast<ssize_t>(sizeof round)) {
        // Each round starts the three a little apart, by its own spread, so that over the
        // rounds the save lands at every step of the keep-asides.
        ::usleep(static_cast<useconds_t>(round.number * (saver ? 1931 : 733 * role) % 9000));
        char answer = 0;
        if (saver) {
          answer = sync::write_durably(home() / "state.json",
                                       "saved in round " + std::to_string(round.number))
                       ? 0
                       : 2;
        } else {
          const auto kept = keep_aside(home() / "state.json", "unparsable", round.was_read);
          answer = kept ? 0 : kept.error().find("could not keep") != std::string::npos ? 1 : 2;
        }
        if (::write(up[1], &answer, 1) != 1) break;
      }
      _exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    children.push_back({pid, down[1], up[0]});
  }

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int number = 0; number < 500 && std::chrono::steady_clock::now() < give_up; ++number) {
    SCOPED_TRACE("round " + std::to_string(number));
    const std::string read = "read in round " + std::to_string(number);
    const std::string saved = "saved in round " + std::to_string(number);
    ASSERT_TRUE(write_owner_only(state(), read));
    Round round{number, {}};
    ASSERT_TRUE(read_state_file(state(), STATE_FILE_MAX_BYTES, &round.was_read));
    for (const Child& child : children)
      ASSERT_EQ(::write(child.to, &round, sizeof round), static_cast<ssize_t>(sizeof round));
    std::vector<int> answers;
    for (const Child& child : children) {
      char answer = 3;
      EXPECT_EQ(::read(child.from, &answer, 1), 1);
      answers.push_back(answer);
    }
    EXPECT_TRUE(answers[0] <= 1 && answers[1] <= 1) << "a keep-aside failed otherwise";
    EXPECT_EQ(answers[2], 0) << "the save failed";
    const int keeps = (answers[0] == 0) + (answers[1] == 0);

    EXPECT_EQ(read_file(state()).value_or("(removed)"), saved);
    const std::vector<path> kept = kept_aside(state());
    EXPECT_EQ(static_cast<int>(kept.size()), keeps);
    EXPECT_LE(kept.size(), 1u) << "the file read was kept twice";
    for (const path& file : kept) EXPECT_EQ(read_file(file).value(), read);
    // Nothing else is left beside the file: no lock, no second name, no placeholder.
    for (const auto& entry : std::filesystem::directory_iterator(home())) {
      const path& name = entry.path();
      EXPECT_TRUE(name == state() || std::count(kept.begin(), kept.end(), name) == 1) << name;
    }
    for (const path& file : kept) std::filesystem::remove(file);
    if (::testing::Test::HasFailure()) break;
  }
  for (const Child& child : children) {
    ::close(child.to);
    ::close(child.from);
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  }
}

// The lock of a file is one at a time across threads as across processes, and none is left
// beside the file once it is let go; a lock file that is a link is refused, not followed.
TEST_F(KeepAsideTest, TheLockOfAFileIsHeldByOneAtATimeAndLeavesNothingBehind) {
  const path file = home() / "state.json";
  {
    auto held = lock_file(file);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_file_path(file)));
    EXPECT_EQ(mode_of(lock_file_path(file)), 0600u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Another process cannot have it while this one does.
      const int fd = ::open(lock_file_path(file).c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      _exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "taken twice";
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_file_path(file))));

  // Threads of one process queue on it too; none is ever inside with another.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto held = lock_file(file);
          ASSERT_TRUE(held) << held.error();
          if (++inside > 1) ++overlaps;
          std::this_thread::yield();
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_file_path(file))));

  const path outside = home() / "outside";
  ASSERT_TRUE(write_owner_only(outside, "x"));
  std::filesystem::create_symlink(outside, lock_file_path(file));
  auto refused = lock_file(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is a symbolic link"), std::string::npos) << refused.error();
  ASSERT_TRUE(write_owner_only(file, "broken"));
  EXPECT_FALSE(keep_aside(file, "unparsable"));
  EXPECT_FALSE(sync::write_durably(file, "fresh"));
  EXPECT_EQ(read_file(file).value(), "broken");
  EXPECT_EQ(read_file(outside).value(), "x");
}

}  // namespace
}  // namespace framewell::fs
