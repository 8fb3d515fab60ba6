// What the agent reads about the machine it runs on: the host name that names this device
// to the workspace server, the system-wide CPU load, and the names of the network
// interfaces (to notice a mobile or metered connection).
//
// `SystemInfo` is the seam: the sync engine holds one for its whole life and asks it for a
// fresh CPU figure before every run; tests give it a scripted one instead of the machine's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framewell::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Busy share of the CPU since the previous call, in percent (0 to 100): the mean over all
  // logical cores of each core's busy ticks over its ticks. Not a number when nothing could
  // be measured, so a caller that compares it with a limit is never blocked by a failure.
  virtual float refresh_cpu_usage() = 0;

  // Names of the interfaces present right now, each once, in the order the system lists
  // them. Empty when the list cannot be read.
  virtual std::vector<std::string> network_interface_names() = 0;

  // The host name, or nothing when the system reports none.
  virtual std::optional<std::string> host_name() = 0;
};

// Tick counters of one logical core, from a "cpuN" line of /proc/stat.
struct CoreTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;

  friend bool operator==(const CoreTicks&, const CoreTicks&) = default;
};

// The per-core lines ("cpu0", "cpu1", ...) of /proc/stat content, in order; the aggregate
// "cpu" line is skipped. Idle and iowait count as not busy; guest time is already part of
// user time and is not counted twice.
std::vector<CoreTicks> parse_proc_stat(std::string_view content);

// Mean busy share in percent between two readings. Cores are matched by position; a core
// whose counters did not move (or went backwards) counts as idle. Not a number when there
// are no cores to compare.
float cpu_usage_between(const std::vector<CoreTicks>& previous,
                        const std::vector<CoreTicks>& current);

// The machine's own information: /proc/stat, getifaddrs, gethostname. Builds with the CPU
// counters read once, so the first refresh measures the load since construction.
class LinuxSystemInfo final : public SystemInfo {
 public:
  explicit LinuxSystemInfo(std::filesystem::path proc_stat_path = "/proc/stat");

  float refresh_cpu_usage() override;
  std::vector<std::string> network_interface_names() override;
  std::optional<std::string> host_name() override;

 private:
  std::vector<CoreTicks> read_ticks() const;

  std::filesystem::path proc_stat_path_;
  std::vector<CoreTicks> previous_;
};

std::unique_ptr<SystemInfo> make_system_info();

}  // namespace framewell::platform
