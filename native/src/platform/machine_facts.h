// What the telemetry snapshot reports about the machine: the operating system's name and
// version (/etc/os-release), the processor list (/proc/cpuinfo), the physical memory
// (/proc/meminfo) and the mounted disks with their sizes (/proc/self/mountinfo and
// statvfs). Every read is fresh; a value that cannot be read is left out, and the caller
// chooses its fallback.
//
// The parsers take the files' text so they can be tested on fixed input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace framewell::platform {

struct OsRelease {
  // NAME and VERSION_ID, unquoted.
  std::optional<std::string> name;
  std::optional<std::string> version;
};

struct MountedDisk {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct MachineFacts {
  OsRelease os;
  // The brand of each logical processor, in the kernel's order; empty when a processor
  // names none.
  std::vector<std::string> cpu_brands;
  std::optional<std::uint64_t> total_memory_bytes;
};

OsRelease parse_os_release(std::string_view content);
std::vector<std::string> parse_cpu_brands(std::string_view cpuinfo);
// The /proc/meminfo line `key` (such as "MemAvailable"), which the kernel gives in KiB, in
// bytes.
std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key);
// MemTotal, which the kernel gives in KiB, in bytes.
std::optional<std::uint64_t> parse_mem_total_bytes(std::string_view meminfo);
// The mount points of /proc/self/mountinfo in order, octal escapes (\040 for a blank)
// decoded.
std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo);

// Physical memory now: used is total less what the kernel can hand out (MemAvailable); both
// 0 when /proc/meminfo cannot be read.
struct MemoryUse {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};

MachineFacts read_machine_facts();
MemoryUse read_memory_use();
// Every mount point whose sizes statvfs can read, in the kernel's order; only those read
// before `stop` was requested (a hung mount holds up only its own read).
std::vector<MountedDisk> mounted_disks(std::stop_token stop = {});

}  // namespace framewell::platform
