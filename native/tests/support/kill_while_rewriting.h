// Crash-safety harness: a child process rewrites one file in an endless loop and is killed
// with SIGKILL at a random moment, many times over; after each kill the file must hold one
// whole version. Shared by the tests of every writer that promises crash safety.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace framewell::support {

namespace stdfs = std::filesystem;

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned permissions_of(const stdfs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return 0;
  return metadata.st_mode & 07777;
}

inline std::vector<std::string> names_in(const stdfs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ".tmp" + six letters or digits + "." + the target's name.
inline bool is_temporary_name(const std::string& name) {
  if (name.size() < 12 || !name.starts_with(".tmp") || name[10] != '.') return false;
  return std::all_of(name.begin() + 4, name.begin() + 10,
                     [](char c) { return std::isalnum(c) != 0; });
}

struct CrashOutcome {
  int kills_during_writes = 0;
  int leftover_temporary_files = 0;
};

// `rewrite(version)` runs in the child for versions start+1, start+2, ... until the kill;
// `whole_version` says which whole version the file holds after it. A fresh child is slow
// to finish its first write (tens of milliseconds here), so most kills wait until the child
// reports that one and then strike a few milliseconds into the loop; every eighth kill
// strikes at once, before any write can have finished.
template <typename Rewrite, typename WholeVersion>
CrashOutcome kill_while_rewriting(int kills, const stdfs::path& file, Rewrite rewrite,
                                  WholeVersion whole_version) {
  CrashOutcome outcome;
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    auto before = whole_version(read_text(file));
    EXPECT_TRUE(before.has_value());
    if (!before) return outcome;
    const std::uint64_t start = *before;

    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t version = start + 1;; ++version) {
        if (!rewrite(version)) ::_exit(3);
        if (version == start + 1) {
          char byte = 1;
          (void)!::write(ready[1], &byte, 1);
        }
      }
    }
    ::close(ready[1]);
    EXPECT_GT(child, 0);
    if (child <= 0) return outcome;
    if (kill % 8 != 0) {
      pollfd wait_for_first_write{ready[0], POLLIN, 0};
      // The child closes the pipe when it ends, so this waits no longer than it lives; the
      // deadline is only for a child that hangs.
      ::poll(&wait_for_first_write, 1, 300'000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child's write failed, status " << status;

    auto after = whole_version(read_text(file));
    EXPECT_TRUE(after.has_value()) << "the file is neither the old nor a new whole content";
    if (!after) return outcome;
    EXPECT_GE(*after, start);
    if (*after > start) ++outcome.kills_during_writes;
    EXPECT_EQ(permissions_of(file), 0600u);
  }
  for (const auto& name : names_in(file.parent_path())) {
    if (name == file.filename().string()) continue;
    // The file's lock, left by a save killed while it held it; the next one takes it over.
    if (name == file.filename().string() + ".lock") continue;
    EXPECT_TRUE(is_temporary_name(name)) << name;
    ++outcome.leftover_temporary_files;
  }
  return outcome;
}

}  // namespace framewell::support
