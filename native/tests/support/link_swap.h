// Swaps a path between the file there and a symbolic link to another file, again and again on
// a thread of its own, for as long as it lives: by exchanging the two names in one step
// (RENAME_EXCHANGE), so the path always names the one or the other and the file is never
// lost. When it goes, the file is back at the path and the link is gone.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace framewell::support {

class LinkSwap {
 public:
  LinkSwap(std::filesystem::path path, const std::filesystem::path& target)
      : path_(std::move(path)), spare_(path_.string() + ".swap") {
    std::filesystem::create_symlink(target, spare_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!exchange()) {
          ADD_FAILURE() << "could not exchange " << path_ << " and " << spare_;
          return;
        }
      }
    });
  }
  ~LinkSwap() {
    thread_.request_stop();
    thread_.join();
    if (swaps_.load() % 2 != 0) exchange();
    std::filesystem::remove(spare_);
  }
  LinkSwap(const LinkSwap&) = delete;
  LinkSwap& operator=(const LinkSwap&) = delete;

  int swaps() const { return swaps_.load(); }

 private:
  bool exchange() {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE) != 0)
      return false;
    ++swaps_;
    return true;
  }

  std::filesystem::path path_;
  std::filesystem::path spare_;
  std::atomic<int> swaps_{0};
  std::jthread thread_;
};

struct RaceCounts {
  int opened = 0;
  int refused = 0;
  int attempts = 0;
};

// Runs `attempt` (true: it opened, false: it was refused) on `threads` threads over and over,
// until each outcome has been seen `each` times, or `limit` attempts have been made in all.
inline RaceCounts race_opens(int threads, int each, int limit,
                             const std::function<bool()>& attempt) {
  std::atomic<int> opened{0};
  std::atomic<int> refused{0};
  std::atomic<int> attempts{0};
  {
    std::vector<std::jthread> runners;
    for (int i = 0; i < threads; ++i) {
      runners.emplace_back([&] {
        while ((opened.load() < each || refused.load() < each) && attempts++ < limit) {
          ++(attempt() ? opened : refused);
        }
      });
    }
  }
  return {opened.load(), refused.load(), std::min(attempts.load(), limit)};
}

}  // namespace framewell::support
