/*
 * Turns the kernel's per-core tick counters into a CPU load percentage and looks up the network
 * interface names and the host name. The stat text is cut into lines, each usable core line
 * becomes a busy/total pair, and two such readings are compared core by core. The object keeps its
 * last non-empty reading as the baseline, so a refresh result depends on when the previous one
 * ran. Failed lookups come back as NaN, an empty list or nullopt.
 */
#include "platform/system_info.h"

#include <ifaddrs.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/files/fs.h"

namespace framewell::platform {

namespace {

bool is_core_line(std::string_view line) {
  return line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9';
}

// The counters after the label: user nice system idle iowait irq softirq steal [guest
// guest_nice]. Lines with fewer than four counters are not usable.
std::optional<CoreTicks> parse_core_line(std::string_view line) {
  std::vector<std::uint64_t> fields;
  std::size_t position = line.find(' ');
  while (position != std::string_view::npos && position < line.size()) {
    while (position < line.size() && line[position] == ' ') ++position;
    if (position >= line.size()) break;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(line.data() + position, line.data() + line.size(), value);
    // A field that is not a number, or does not fit 64 bits, ends the scan; the counters read
    // before it still count if there are at least four.
    if (error != std::errc()) break;
    fields.push_back(value);
    position = static_cast<std::size_t>(end - line.data());
  }
  if (fields.size() < 4) return std::nullopt;
  // Guest time is already counted inside user and nice time.
  const std::size_t counted = std::min<std::size_t>(fields.size(), 8);
  CoreTicks ticks;
  for (std::size_t i = 0; i < counted; ++i) ticks.total += fields[i];
  // For "10 2 8 70 10 0 0 0 5 0" the first eight counters sum to 100 and idle is 70 + 10 = 80,
  // which leaves 20 busy.
  const std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  ticks.busy = ticks.total - idle;
  return ticks;
}

}  // namespace

std::vector<CoreTicks> parse_proc_stat(std::string_view content) {
  std::vector<CoreTicks> cores;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (!is_core_line(line)) continue;
    // A dropped line leaves no gap, so an index is the rank among accepted lines, not the number
    // in the label.
    if (auto ticks = parse_core_line(line)) cores.push_back(*ticks);
  }
  return cores;
}

float cpu_usage_between(const std::vector<CoreTicks>& previous,
                        const std::vector<CoreTicks>& current) {
  const std::size_t cores = std::min(previous.size(), current.size());
  if (cores == 0) return std::numeric_limits<float>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t i = 0; i < cores; ++i) {
    // Tested before subtracting, because the counters are unsigned and a backward step would wrap
    // to a huge value. A skipped core adds 0 but stays in the divisor below.
    if (current[i].total <= previous[i].total || current[i].busy < previous[i].busy) continue;
    const double total = static_cast<double>(current[i].total - previous[i].total);
    const double busy = static_cast<double>(current[i].busy - previous[i].busy);
    // Busy can grow by more than the total when idle or iowait shrinks, hence the clamp.
    sum += std::clamp(busy / total, 0.0, 1.0) * 100.0;
  }
  return static_cast<float>(sum / static_cast<double>(cores));
}

// read_ticks() uses proc_stat_path_, so that member must stay declared before previous_.
LinuxSystemInfo::LinuxSystemInfo(std::filesystem::path proc_stat_path)
    : proc_stat_path_(std::move(proc_stat_path)), previous_(read_ticks()) {}

std::vector<CoreTicks> LinuxSystemInfo::read_ticks() const {
  auto content = fs::read_file(proc_stat_path_);
  if (!content) return {};
  return parse_proc_stat(*content);
}

float LinuxSystemInfo::refresh_cpu_usage() {
  auto current = read_ticks();
  const float usage = cpu_usage_between(previous_, current);
  // After a failed read the old baseline stays, and the next good refresh covers the longer span.
  if (!current.empty()) previous_ = std::move(current);
  return usage;
}

std::vector<std::string> LinuxSystemInfo::network_interface_names() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string name(entry->ifa_name);
    // getifaddrs lists an interface once per address family.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  freeifaddrs(list);
  return names;
}

std::optional<std::string> LinuxSystemInfo::host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  // gethostname may leave a truncated name without a terminator.
  buffer[HOST_NAME_MAX] = '\0';
  std::string name(buffer);
  if (name.empty()) return std::nullopt;
  return name;
}

std::unique_ptr<SystemInfo> make_system_info() {
  return std::make_unique<LinuxSystemInfo>();
}

}  // namespace framewell::platform
