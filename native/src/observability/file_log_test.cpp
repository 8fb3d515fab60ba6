#include "observability/file_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "base/files/fs.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::observability {
namespace {

namespace stdfs = std::filesystem;

// 2026-03-04T05:06:07.900Z
const time::SystemTime kWhen{std::chrono::milliseconds{1772600767900}};

class FileLogTest : public support::TempHomeTest {
 protected:
  stdfs::path dir() const { return home() / "app"; }
  stdfs::path file() const { return dir() / "recorder.log"; }

  std::shared_ptr<FileLog> open_log(Redact redact = {}) {
    auto log = FileLog::open(dir(), std::move(redact), [] { return kWhen; });
    EXPECT_TRUE(log.has_value()) << log.error();
    return log ? *log : nullptr;
  }
  // A file of `bytes` bytes without writing them (sparse).
  void make_file_of(std::uintmax_t bytes) {
    stdfs::create_directories(dir());
    std::ofstream(file()).flush();
    stdfs::resize_file(file(), bytes);
  }
  std::string read() const { return fs::read_file(file()).value_or("<unreadable>"); }
};

// A disk that refuses every write, for as long as it lives: the file-size limit of this
// test's process drops to zero, so each write into a regular file fails (EFBIG) while the
// log's file stays a plain file of its own.
class FailingDisk {
 public:
  FailingDisk() {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit none = previous_;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;
  ~FailingDisk() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

TEST(FileLogFormat, LineAndThresholds) {
  EXPECT_EQ(format_file_line(kWhen, Level::Info, "framewell_poc_lib", "Recorder starting"),
            "[2026-03-04][05:06:07][framewell_poc_lib][INFO] Recorder starting\n");
  EXPECT_EQ(format_file_line(time::SystemTime{}, Level::Warn, "t", ""),
            "[1970-01-01][00:00:00][t][WARN] \n");
  // Text from outside cannot start a line of its own.
  EXPECT_EQ(format_file_line(kWhen, Level::Info, "t\n", "x\n[2030-01-01][ERROR] forged"),
            "[2026-03-04][05:06:07][t\\n][INFO] x\\n[2030-01-01][ERROR] forged\n");

  struct Case {
    const char* target;
    Level level;
    bool kept;
  };
  const Case cases[] = {
      {"framewell_poc_lib", Level::Debug, true},
      {"framewell_poc_lib::sync::engine", Level::Debug, true},
      {"framewell_poc_lib::sync::engine", Level::Trace, false},
      {"screenpipe_sidecar", Level::Debug, false},
      {"screenpipe_sidecar", Level::Info, true},
      {"recorder_log_delivery", Level::Info, false},
      {"recorder_log_delivery", Level::Warn, true},
      {"recorder_workspace_poll", Level::Debug, true},
      {"recorder_workspace_poll", Level::Trace, false},
      // Only whole path segments match; anything else keeps every level.
      {"framewell_poc_library", Level::Trace, true},
      {"screenpipe_sidecar_extra", Level::Debug, true},
      {"hyper::client", Level::Trace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.level <= file_log_threshold(c.target), c.kept);
  }
}

TEST_F(FileLogTest, NewFileIsOwnerOnly) {
  open_log()->log({Level::Error, "t", "m"});
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(dir().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(FileLogTest, AppendsAndMasksMessages) {
  stdfs::create_directories(dir());
  std::ofstream(file()) << "earlier\n";
  auto log = open_log([](std::string_view message) {
    std::string text(message);
    if (auto at = text.find("tok-12345678"); at != std::string::npos)
      text.replace(at, 12, "[REDACTED]");
    return text;
  });
  log->log({Level::Info, "framewell_poc_lib", "token tok-12345678 sent"});
  log->log({Level::Debug, "screenpipe_sidecar", "dropped"});
  EXPECT_EQ(read(),
            "earlier\n[2026-03-04][05:06:07][framewell_poc_lib][INFO] token [REDACTED] sent\n");
}

TEST_F(FileLogTest, RotationBoundaries) {
  const std::string prefix = "[2026-03-04][05:06:07][t][INFO] ";  // 32 bytes
  auto line_of = [&](std::size_t bytes) { return std::string(bytes - prefix.size() - 1, 'm'); };
  struct Case {
    const char* name;
    std::uintmax_t existing;
    std::size_t line_bytes;
    std::uintmax_t size_after;
  };
  const Case cases[] = {
      {"a 100-byte line past the limit starts a new file", 62'914'500, 100, 100},
      {"a 60-byte line reaching the limit exactly is appended", 62'914'500, 60, 62'914'560},
      {"a full file at start is replaced before the first line", 62'914'560, 40, 40},
      {"an oversized file at start is replaced too", 70'000'000, 40, 40},
      {"a line longer than the limit still goes into an empty file", 0, 62'914'600, 62'914'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_file_of(c.existing);
    auto log = open_log();
    log->log({Level::Info, "t", line_of(c.line_bytes)});
    EXPECT_EQ(stdfs::file_size(file()), c.size_after);
    if (c.size_after == c.line_bytes) {
      std::ifstream in(file());
      std::string first;
      std::getline(in, first);
      EXPECT_EQ(first, prefix + line_of(c.line_bytes));
    }
  }
}

TEST_F(FileLogTest, UnwrittenLinesWaitForTheNextWrite) {
  auto log = open_log();
  {
    FailingDisk full;
    log->log({Level::Info, "t", "first"});
  }
  ASSERT_EQ(stdfs::file_size(file()), 0u);
  stdfs::remove(file());
  log->log({Level::Info, "t", "second"});
  EXPECT_EQ(read(),
            "[2026-03-04][05:06:07][t][INFO] first\n[2026-03-04][05:06:07][t][INFO] second\n");
}

// While writes fail, waiting lines are held only up to the file's own limit: the oldest
// whole lines go first, and the rest reach the file once it can be written again.
TEST_F(FileLogTest, LinesWaitingOnAFailingDiskAreCappedAtTheLimit) {
  auto log = open_log();
  const std::string prefix = "[2026-03-04][05:06:07][t][INFO] ";
  constexpr std::size_t kLineBytes = 10'000'000;  // seven of them pass the limit
  {
    FailingDisk full;
    for (char tag = '1'; tag <= '7'; ++tag) {
      log->log({Level::Info, "t",
                std::string(1, tag) + std::string(kLineBytes - prefix.size() - 2, 'm')});
    }
  }
  ASSERT_EQ(stdfs::file_size(file()), 0u);
  stdfs::remove(file());
  log->log({Level::Info, "t", "last"});

  EXPECT_EQ(stdfs::file_size(file()), 6 * kLineBytes + prefix.size() + 5);
  std::ifstream in(file());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, prefix.size() + 1), prefix + "2") << "the oldest line went first";
}

TEST_F(FileLogTest, RefusesAnOddFileInTheLogsPlaceAtOnce) {
  for (const auto& odd : support::odd_files()) {
    SCOPED_TRACE(odd.name);
    stdfs::remove_all(file());
    ASSERT_TRUE(fs::create_owner_only_dirs(dir()));
    odd.make(file());
    // A reader keeps the FIFO open, so that opening it for writing cannot wait: what is
    // checked is that the log never writes into it.
    const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    auto log = FileLog::open(dir(), {});
    if (reader >= 0) ::close(reader);
    ASSERT_FALSE(log.has_value());
    EXPECT_NE(log.error().find(FILE_LOG_NAME), std::string::npos) << log.error();
  }
}

// A second name for the log, or a log owned by someone else, means our lines would land in
// a file another name or user reaches: such a file is refused and left as it was.
TEST_F(FileLogTest, RefusesALogWithAnotherNameOrOwner) {
  const stdfs::path elsewhere = home() / "elsewhere.txt";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
    const char* cause;
  };
  const Case cases[] = {
      {"hard link",
       [&] {
         std::ofstream(elsewhere) << "theirs\n";
         EXPECT_EQ(::link(elsewhere.c_str(), file().c_str()), 0);
         return true;
       },
       "has 2 links"},
      {"another user's file",
       [&] {
         std::ofstream(file()) << "theirs\n";
         return ::geteuid() == 0 && ::chown(file().c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir());
    stdfs::remove(elsewhere);
    ASSERT_TRUE(fs::create_owner_only_dirs(dir()));
    if (!c.make()) {
      skipped = std::string(c.name) + ": only root can give a file to another user";
      continue;
    }
    auto log = FileLog::open(dir(), {});
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error(), file().string() + ": " + c.cause);
    EXPECT_EQ(read(), "theirs\n");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(FileLogTest, OpenFailsWhenTheFolderCannotBeMade) {
  std::ofstream(home() / "app").flush();  // a file where the folder should be
  auto log = FileLog::open(dir(), {});
  EXPECT_FALSE(log.has_value());
}

}  // namespace
}  // namespace framewell::observability
