// Swaps a path between the file there and a symbolic link to another file, again and again on
// a thread of its own, for as long as it lives: by exchanging the two names in one step
// (RENAME_EXCHANGE), so the path always names the one or the other and the file is never
// lost. When it goes, the file is back at the path and the link is gone.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

// How often each outcome of a race came up, indexed by outcome.
struct RaceCounts {
  std::vector<int> seen;
  int attempts = 0;
  // Every outcome came up at least once.
  bool each_seen() const {
    return std::all_of(seen.begin(), seen.end(), [](int count) { return count > 0; });
  }
};

// Runs `attempt` (which checks what must hold on every round itself and answers the index of
// the sought outcome it met, below `outcomes`, or nothing for a round none of them came up in) on
// `threads` threads over and over, until every outcome has come up at least once, or `deadline` has
// passed. How often each outcome comes up is the scheduler's business, so no count beyond one is
// asked for: on an idle machine this ends within milliseconds, on a loaded one it takes as long as
// it takes.
inline RaceCounts race_until_each_seen(int threads, std::size_t outcomes,
                                       std::chrono::steady_clock::duration deadline,
                                       const std::function<std::optional<std::size_t>()>& attempt) {
  std::vector<std::atomic<int>> seen(outcomes);
  std::atomic<int> attempts{0};
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  const auto all_seen = [&] {
    return std::all_of(seen.begin(), seen.end(), [](const auto& count) { return count > 0; });
  };
  {
    std::vector<std::jthread> runners;
    for (int i = 0; i < threads; ++i) {
      runners.emplace_back([&] {
        while (!all_seen() && std::chrono::steady_clock::now() < give_up) {
          const std::optional<std::size_t> outcome = attempt();
          ++attempts;
          if (!outcome) continue;
          if (*outcome >= outcomes) {
            ADD_FAILURE() << "no such outcome: " << *outcome;
            return;
          }
          ++seen[*outcome];
        }
      });
    }
  }
  RaceCounts counts;
  for (const auto& count : seen) counts.seen.push_back(count.load());
  counts.attempts = attempts.load();
  return counts;
}

}  // namespace framewell::support
