// What another process could put where the agent keeps a file of its own: a FIFO, whose
// plain open waits for a writer for ever, and a link to /dev/zero, which never ends. The
// agent must take each for an unreadable file, at once. Tests run every place the agent
// reads through this one table.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace framewell::support {

struct OddFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
};

inline std::vector<OddFile> odd_files() {
  return {
      {"FIFO",
       [](const std::filesystem::path& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
       }},
      {"link to /dev/zero",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink("/dev/zero", path);
       }},
      {"folder",
       [](const std::filesystem::path& path) { std::filesystem::create_directories(path); }},
  };
}

// Keeps a test that regresses from hanging: whenever `patience` passes while it lives, it
// opens each FIFO among `paths` from the other end, which lets code blocked in the FIFO's
// open go on (a reader then reads an empty file). `releases()` counts the blocked openers
// it found; code that never blocks leaves it at 0.
class FifoWatch {
 public:
  explicit FifoWatch(std::vector<std::filesystem::path> paths,
                     std::chrono::milliseconds patience = std::chrono::seconds(10))
      : fifos_(std::move(paths)),
        patience_(patience),
        thread_([this](std::stop_token stop) { run(std::move(stop)); }) {
    // A writer it lets go writes into a FIFO nobody reads any more: that must fail the
    // write, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  int releases() const { return releases_.load(); }

 private:
  void run(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, patience_, [] { return false; })) {
      if (stop.stop_requested()) return;
      for (const auto& fifo : fifos_) {
        struct stat info {};
        if (::lstat(fifo.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) continue;
        // A non-blocking open for writing succeeds only while a reader has the FIFO open.
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
          ++releases_;
          ::close(fd);
        }
        // An empty FIFO read without blocking says "try again" only while a writer has it
        // open; with none it reads as ended.
        if (const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
          char byte = 0;
          if (::read(fd, &byte, 1) < 0 && errno == EAGAIN) ++releases_;
          ::close(fd);
        }
      }
    }
  }

  std::vector<std::filesystem::path> fifos_;
  std::chrono::milliseconds patience_;
  std::atomic<int> releases_{0};
  std::jthread thread_;
};

}  // namespace framewell::support
